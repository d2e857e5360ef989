#include "internal.hpp"

#include "zyq/common/text.hpp"
#include "zyq/platform/process.hpp"

#include <cerrno>
#include <fcntl.h>
#include <optional>
#include <sys/stat.h>
#include <system_error>

namespace zyq::archive {

bool is_safe_entry_path(std::string_view path) {
    if (path.find('\0') != std::string_view::npos) return false;
    if (!path.empty() && (path[0] == '/' || path[0] == '\\')) return false;
    if (path.size() >= 2 && path[1] == ':' &&
        ((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z')))
        return false;
    // ".." is refused anywhere, also between backslashes (a separator where the archive
    // may have been made).
    std::size_t start = 0;
    while (start <= path.size()) {
        std::size_t end = path.find_first_of("/\\", start);
        if (end == std::string_view::npos) end = path.size();
        if (path.substr(start, end - start) == "..") return false;
        start = end + 1;
    }
    return true;
}

namespace detail {

namespace {

// A folder that an extraction by `7z` fills, removed with what is left in it when it goes.
class PrivateFolder {
public:
    explicit PrivateFolder(fs::path path) : path_(std::move(path)) {}
    ~PrivateFolder() {
        // What 7z made read-only must be opened up to be emptied.
        std::error_code ec;
        for (auto it = fs::recursive_directory_iterator(path_, ec); !ec && it != fs::recursive_directory_iterator();
             it.increment(ec)) {
            if (it->is_directory(ec) && !it->is_symlink(ec)) ::chmod(it->path().c_str(), 0700);
        }
        fs::remove_all(path_, ec);
    }
    PrivateFolder(const PrivateFolder&) = delete;
    PrivateFolder& operator=(const PrivateFolder&) = delete;
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

// Moves what `from` holds to the same places under the destination, `rel` being `from`'s own
// path there ("" for the top). Each file (or link) is renamed onto its name in one step;
// folders are made where missing (through the same guard as archive entries) and get the mode
// and times 7z gave them once their contents are in.
Result<void, ArchiveError> move_into_place(const fs::path& from, const std::string& rel, const Destination& dest) {
    std::error_code ec;
    fs::directory_iterator it(from, ec);
    if (ec) return make_err(io_errno(ec.value()));
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) return make_err(io_errno(ec.value()));
        const fs::path src = it->path();
        const std::string path = (rel.empty() ? std::string() : rel + "/") + src.filename().string();
        struct stat st {};
        if (::lstat(src.c_str(), &st) != 0) return make_err(io_errno(errno));
        if (S_ISDIR(st.st_mode)) {
            auto there = dest.find_entry(path);
            if (!there) return make_err(std::move(there).error());
            const bool existed = fs::exists(*there, ec);
            auto made = dest.place_entry(path, true);
            if (!made) return make_err(std::move(made).error());
            // Its entries are renamed out of it, which a read-only folder would refuse.
            if (::chmod(src.c_str(), 0700) != 0) return make_err(io_errno(errno));
            if (auto m = move_into_place(src, path, dest); !m) return make_err(std::move(m).error());
            // A folder that was there already keeps its own mode and times.
            if (existed) continue;
            const struct timespec times[2] = {st.st_atim, st.st_mtim};
            if (::chmod(there->c_str(), st.st_mode & 07777) != 0 || ::utimensat(AT_FDCWD, there->c_str(), times, 0) != 0)
                return make_err(io_errno(errno));
            continue;
        }
        auto placed = dest.place_entry(path, false);
        if (!placed) return make_err(std::move(placed).error());
        if (auto r = refuse_folder_at((*placed)->file); !r) return make_err(std::move(r).error());
        if (::rename(src.c_str(), (*placed)->file.c_str()) != 0) return make_err(io_errno(errno));
    }
    if (ec) return make_err(io_errno(ec.value()));
    return {};
}

}  // namespace

// 7z writes each entry under its own name as it goes, so it extracts into a private folder of
// ours inside the destination (a fresh name after the archive's), and only once it has ended
// well is every entry renamed into place. A failed run places nothing; a killed one leaves that
// folder.
Result<Paths, ArchiveError> extract_with_7z(const fs::path& archive, const Destination& dest) {
    const std::string name = archive.has_filename() ? archive.filename().string() : std::string("7z");
    std::optional<PrivateFolder> folder;
    for (int attempt = 0; !folder; ++attempt) {
        fs::path fresh = fresh_name(dest.real_path(), name);
        if (::mkdir(fresh.c_str(), 0700) == 0) {
            folder.emplace(std::move(fresh));
        } else if (errno != EEXIST || attempt == 100) {
            return make_err(io_errno(errno));
        }
    }
    // "--" ends the options, so an archive path can never be read as one.
    std::vector<std::string> args{"x", "-y", "-o" + folder->path().string(), "--", archive.string()};
    auto run = platform::run_process("7z", args);
    if (!run) return make_err(ArchiveError(ArchiveError::Io{std::move(run).error()}));
    if (!run->success()) return make_err(ArchiveError(ArchiveError::ExternalTool{text::from_utf8_lossy(run->stderr_text)}));
    if (auto m = move_into_place(folder->path(), "", dest); !m) return make_err(std::move(m).error());
    return Paths{};
}

}  // namespace detail

Result<std::vector<std::filesystem::path>, ArchiveError> extract_archive(const std::filesystem::path& archive,
                                                                         const std::filesystem::path& dest) {
    const std::string name = archive.has_filename() ? archive.filename().string() : std::string();
    auto format = detect_archive_format(text::is_valid_utf8(name) ? name : std::string());
    if (!format) return make_err(ArchiveError(ArchiveError::UnsupportedFormat{archive}));

    auto destination = detail::Destination::open(dest);
    if (!destination) return make_err(detail::at(std::move(destination).error(), dest));

    switch (*format) {
        case ArchiveFormat::Zip: return detail::extract_zip(archive, *destination);
        case ArchiveFormat::TarGz: return detail::extract_tar(archive, true, *destination);
        case ArchiveFormat::Tar: return detail::extract_tar(archive, false, *destination);
        case ArchiveFormat::SevenZip:
        case ArchiveFormat::Rar: return detail::extract_with_7z(archive, *destination);
    }
    return make_err(ArchiveError(ArchiveError::UnsupportedFormat{archive}));
}

}  // namespace zyq::archive
