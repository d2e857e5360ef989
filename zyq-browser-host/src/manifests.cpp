#include "zyq/browser_host/manifests.hpp"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <system_error>

#include <fmt/format.h>

#include "zyq/common/json_writer.hpp"
#include "zyq/common/program.hpp"
#include "zyq/common/text.hpp"
#include "zyq/platform/fd.hpp"
#include "zyq/platform/known_folders.hpp"
#include "zyq/platform/paths.hpp"
#include "zyq/platform/trusted_folder.hpp"

namespace zyq::browser_host {

using platform::IoError;

namespace {

std::string manifest(std::string_view allowed_key, std::string_view allowed_value, std::string_view exe_path) {
    std::string out;
    json::Writer w(out, json::Writer::Layout::Indented);
    w.begin_object();
    w.key(allowed_key).begin_array().string(allowed_value).end_array();
    w.key("description").string("Zyqora Native Messaging Host");
    w.key("name").string(NATIVE_HOST_NAME);
    w.key("path").string(exe_path);
    w.key("type").string("stdio");
    w.end_object();
    return out;
}

constexpr std::string_view kManifestFolderName = "native-messaging";

std::string chromium_file_name() { return std::string(NATIVE_HOST_NAME) + ".chromium.json"; }
std::string firefox_file_name() { return std::string(NATIVE_HOST_NAME) + ".firefox.json"; }

// A fresh name beside the manifest that nobody can guess and plant a link at beforehand.
Result<std::string, IoError> temporary_name(std::string_view name) {
    unsigned char bytes[8];
    if (::getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes)) return make_err(IoError::last());
    std::string temp = "." + std::string(name) + ".";
    for (unsigned char b : bytes) temp += fmt::format("{:02x}", b);
    return temp;
}

// The data folder that holds ours: $XDG_DATA_HOME or ~/.local/share, a relative value counting
// as none. Without it there is no place a browser would look for the manifests.
Result<std::filesystem::path, IoError> data_dir() {
    if (auto dir = platform::local_app_data_dir()) return *dir;
    return make_err(IoError::custom(platform::IoErrorKind::NotFound,
                                    "no folder for the manifests: neither XDG_DATA_HOME nor HOME is an absolute path"));
}

// The manifest folder, opened down from the data folder one folder at a time and checked
// through its own descriptor, opened from the one above it: a browser starts whatever program a
// manifest there names, so anyone else who owns a folder on the way or may write to it could
// swap in one of their own, and a link on the way could lead removal into someone else's
// folder. A link on the way is refused. With FolderCreate::IfMissing each folder is made when
// missing (never writable by group or others, whatever the umask); with FolderCreate::No a
// folder that is not there, or cannot be looked at, means there is no manifest folder: none.
// The data folder itself and its parents are the user's own choice: made when missing (with
// IfMissing), and followed wherever a link leads.
Result<std::optional<platform::OpenFolder>, IoError> open_manifest_dir(platform::FolderCreate create) {
    const bool make = create == platform::FolderCreate::IfMissing;
    // Without making, a folder on the way that is missing or cannot be opened is taken as
    // absent, as a manifest that cannot be looked at is. Only the system's errors count so: a
    // folder that was opened and failed its check is a refusal.
    auto absent = [make](const IoError& e) { return !make && e.code().has_value(); };
    auto data = data_dir();
    if (!data) return make_err(std::move(data).error());
    if (make) {
        std::error_code ec;
        std::filesystem::create_directories(*data, ec);
        if (ec) return make_err(IoError::from_errno(ec.value()));
    }
    auto fd = platform::open_fd(*data, O_PATH | O_DIRECTORY);
    if (!fd) {
        if (absent(fd.error())) return std::optional<platform::OpenFolder>();
        return make_err(std::move(fd).error());
    }
    platform::OpenFolder folder{*data, std::move(fd).value()};
    for (std::string_view name : {platform::kAppFolderName, kManifestFolderName}) {
        auto next = platform::open_trusted_folder_at(folder, name, platform::FolderAccess::OwnerWrites, create);
        if (!next) {
            if (absent(next.error())) return std::optional<platform::OpenFolder>();
            return make_err(std::move(next).error());
        }
        folder = std::move(next).value();
    }
    return std::optional<platform::OpenFolder>(std::move(folder));
}

// Whatever stands at the manifest's name is never opened: the text goes into a new file of our
// own, created exclusively and never through a link, which then replaces the name by a rename
// once it is seen to be still the file written. All of it inside the folder that was checked.
Result<void, IoError> write_manifest(const platform::OpenFolder& folder, const std::string& name,
                                     std::string_view text) {
    const int dir = folder.fd.get();
    for (int attempt = 1;; ++attempt) {
        auto temp = temporary_name(name);
        if (!temp) return make_err(std::move(temp.error()));
        auto fd = platform::open_fd_at(dir, *temp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0644);
        if (!fd) {
            if (fd.error().code() == EEXIST && attempt < 3) continue;
            return make_err(std::move(fd.error()));
        }
        struct stat written {}, there {};
        Result<void, IoError> done = platform::write_all(fd->get(), text);
        if (done && ::fstat(fd->get(), &written) != 0) done = make_err(IoError::last());
        if (done) done = fd->close();
        if (done && ::fstatat(dir, temp->c_str(), &there, AT_SYMLINK_NOFOLLOW) != 0) done = make_err(IoError::last());
        if (done && (there.st_dev != written.st_dev || there.st_ino != written.st_ino))
            done = make_err(IoError::custom(platform::IoErrorKind::Other,
                                            platform::join(folder.path, *temp).string() +
                                                " was replaced before it was renamed into place"));
        if (done && ::renameat(dir, temp->c_str(), dir, name.c_str()) != 0) done = make_err(IoError::last());
        if (!done) ::unlinkat(dir, temp->c_str(), 0);
        return done;
    }
}

}  // namespace

Result<std::filesystem::path, IoError> manifest_dir() {
    auto data = data_dir();
    if (!data) return make_err(std::move(data).error());
    return platform::join(platform::join(*data, platform::kAppFolderName), kManifestFolderName);
}

std::string chromium_manifest(std::string_view extension_id, std::string_view exe_path) {
    return manifest("allowed_origins", "chrome-extension://" + std::string(extension_id) + "/", exe_path);
}

std::string firefox_manifest(std::string_view exe_path) {
    return manifest("allowed_extensions", FIREFOX_EXTENSION_ID, exe_path);
}

Result<void, IoError> register_manifests(std::string_view extension_id) {
    auto opened = open_manifest_dir(platform::FolderCreate::IfMissing);
    if (!opened) return make_err(std::move(opened).error());
    const platform::OpenFolder& folder = **opened;  // made when missing: always there

    auto exe = platform::current_exe();
    if (!exe) return make_err(std::move(exe.error()));
    // A manifest is JSON text: a path that is not UTF-8 cannot be written into it.
    const std::string& exe_path = exe->native();
    if (!text::is_valid_utf8(exe_path))
        return make_err(IoError::custom(platform::IoErrorKind::InvalidData,
                                        "executable path is not valid UTF-8: " + text::from_utf8_lossy(exe_path)));

    if (auto w = write_manifest(folder, chromium_file_name(), chromium_manifest(extension_id, exe_path)); !w)
        return w;
    if (auto w = write_manifest(folder, firefox_file_name(), firefox_manifest(exe_path)); !w) return w;
    print_or_die("Registered native messaging host '" + std::string(NATIVE_HOST_NAME) + "'.\n");
    return {};
}

Result<void, IoError> unregister_manifests() {
    auto folder = open_manifest_dir(platform::FolderCreate::No);
    if (!folder) return make_err(std::move(folder).error());
    if (*folder) {
        const int dir = (*folder)->fd.get();
        for (const std::string& name : {chromium_file_name(), firefox_file_name()}) {
            struct stat st;
            // A manifest that cannot even be looked at is taken as absent.
            if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
            // unlink, not remove: a folder in a manifest's place is an error, not something to delete.
            if (::unlinkat(dir, name.c_str(), 0) != 0) return make_err(IoError::last());
        }
    }
    print_or_die("Unregistered native messaging host '" + std::string(NATIVE_HOST_NAME) + "'.\n");
    return {};
}

}  // namespace zyq::browser_host
