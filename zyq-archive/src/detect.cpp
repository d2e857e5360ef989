#include "zyq/archive/archive.hpp"

#include "zyq/common/text.hpp"

namespace zyq::archive {
namespace {

bool ends_with(std::string_view s, std::string_view suffix) {
    return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// The bare extension itself ("zip") or a name ending with ".zip".
bool is_or_ends_with_ext(std::string_view name, std::string_view ext) {
    if (name == ext) return true;
    return name.size() > ext.size() && ends_with(name, ext) && name[name.size() - ext.size() - 1] == '.';
}

}  // namespace

std::optional<ArchiveFormat> detect_archive_format(std::string_view file_name) {
    const std::string name = text::ascii_lowercase(file_name);
    // "tar.gz" needs no dot before it: "backuptar.gz" is a tar.gz too.
    if (ends_with(name, "tar.gz")) return ArchiveFormat::TarGz;
    if (is_or_ends_with_ext(name, "tgz")) return ArchiveFormat::TarGz;
    if (is_or_ends_with_ext(name, "tar")) return ArchiveFormat::Tar;
    if (is_or_ends_with_ext(name, "zip")) return ArchiveFormat::Zip;
    if (is_or_ends_with_ext(name, "7z")) return ArchiveFormat::SevenZip;
    if (is_or_ends_with_ext(name, "rar")) return ArchiveFormat::Rar;
    return std::nullopt;
}

}  // namespace zyq::archive
