#include "internal.hpp"

#include "zyq/common/text.hpp"
#include "zyq/platform/process.hpp"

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

Result<Paths, ArchiveError> extract_with_7z(const fs::path& archive, const Destination& dest) {
    // "--" ends the options, so an archive path can never be read as one.
    std::vector<std::string> args{"x", "-y", "-o" + dest.path().string(), "--", archive.string()};
    auto run = platform::run_process("7z", args);
    if (!run) return make_err(ArchiveError(ArchiveError::Io{std::move(run).error()}));
    if (!run->success()) return make_err(ArchiveError(ArchiveError::ExternalTool{text::from_utf8_lossy(run->stderr_text)}));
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
