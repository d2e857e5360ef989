#include "zyq/browser_host/manifests.hpp"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include <fmt/format.h>

#include "zyq/common/json_writer.hpp"
#include "zyq/common/program.hpp"
#include "zyq/common/text.hpp"
#include "zyq/platform/fd.hpp"
#include "zyq/platform/known_folders.hpp"
#include "zyq/platform/paths.hpp"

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

// A fresh name beside the manifest that nobody can guess and plant a link at beforehand.
Result<std::filesystem::path, IoError> temporary_name(const std::filesystem::path& path) {
    unsigned char bytes[8];
    if (::getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes)) return make_err(IoError::last());
    std::string name = "." + path.filename().string() + ".";
    for (unsigned char b : bytes) name += fmt::format("{:02x}", b);
    return path.parent_path() / name;
}

// The folder may be shared with other users (XDG_DATA_HOME can point anywhere), so whatever
// stands at the manifest's path is never opened: the text goes into a new file of our own,
// created exclusively and never through a link, which then replaces the path by a rename.
Result<void, IoError> write_manifest(const std::filesystem::path& path, std::string_view text) {
    for (int attempt = 1;; ++attempt) {
        auto temp = temporary_name(path);
        if (!temp) return make_err(std::move(temp.error()));
        auto fd = platform::open_fd(*temp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
        if (!fd) {
            if (fd.error().code() == EEXIST && attempt < 3) continue;
            return make_err(std::move(fd.error()));
        }
        auto written = platform::write_all(fd->get(), text);
        if (written) written = fd->close();
        if (written && ::rename(temp->c_str(), path.c_str()) != 0) written = make_err(IoError::last());
        if (!written) ::unlink(temp->c_str());
        return written;
    }
}

}  // namespace

std::filesystem::path manifest_dir() { return platform::join(platform::app_dir(), "native-messaging"); }

std::filesystem::path chromium_manifest_path() {
    return platform::join(manifest_dir(), std::string(NATIVE_HOST_NAME) + ".chromium.json");
}

std::filesystem::path firefox_manifest_path() {
    return platform::join(manifest_dir(), std::string(NATIVE_HOST_NAME) + ".firefox.json");
}

std::string chromium_manifest(std::string_view extension_id, std::string_view exe_path) {
    return manifest("allowed_origins", "chrome-extension://" + std::string(extension_id) + "/", exe_path);
}

std::string firefox_manifest(std::string_view exe_path) {
    return manifest("allowed_extensions", FIREFOX_EXTENSION_ID, exe_path);
}

Result<void, IoError> register_manifests(std::string_view extension_id) {
    const auto dir = manifest_dir();
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) return make_err(IoError::from_errno(ec.value()));

    auto exe = platform::current_exe();
    if (!exe) return make_err(std::move(exe.error()));
    // A manifest is JSON text: a path that is not UTF-8 cannot be written into it.
    const std::string& exe_path = exe->native();
    if (!text::is_valid_utf8(exe_path))
        return make_err(IoError::custom(platform::IoErrorKind::InvalidData,
                                        "executable path is not valid UTF-8: " + text::from_utf8_lossy(exe_path)));

    if (auto w = write_manifest(chromium_manifest_path(), chromium_manifest(extension_id, exe_path)); !w) return w;
    if (auto w = write_manifest(firefox_manifest_path(), firefox_manifest(exe_path)); !w) return w;
    print_or_die("Registered native messaging host '" + std::string(NATIVE_HOST_NAME) + "'.\n");
    return {};
}

Result<void, IoError> unregister_manifests() {
    for (const auto& path : {chromium_manifest_path(), firefox_manifest_path()}) {
        struct stat st;
        // A manifest that cannot even be looked at is taken as absent.
        if (::lstat(path.c_str(), &st) != 0) continue;
        // unlink, not remove: a folder in a manifest's place is an error, not something to delete.
        if (::unlink(path.c_str()) != 0) return make_err(IoError::last());
    }
    print_or_die("Unregistered native messaging host '" + std::string(NATIVE_HOST_NAME) + "'.\n");
    return {};
}

}  // namespace zyq::browser_host
