#pragma once
// Archive kinds taken from file names, and extraction into a destination folder that no
// entry may leave.
#include "zyq/common/error_base.hpp"
#include "zyq/common/result.hpp"
#include "zyq/platform/io_error.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace zyq::archive {

enum class ArchiveFormat { Zip, TarGz, Tar, SevenZip, Rar };

// The archive kind named by a file name's ending (ASCII case ignored), or none.
std::optional<ArchiveFormat> detect_archive_format(std::string_view file_name);

// An error of the ZIP reader.
class ZipError {
public:
    enum class Kind {
        Io,           // "i/o error"
        Invalid,      // "invalid Zip archive: {}"
        Unsupported,  // "unsupported Zip archive: {}"
    };
    ZipError(Kind kind, std::string detail = {}) : kind_(kind), detail_(std::move(detail)) {}
    Kind kind() const { return kind_; }
    const std::string& detail() const { return detail_; }
    std::string message() const;

private:
    Kind kind_;
    std::string detail_;
};

// The alternatives of ArchiveError.
struct ArchiveErrorCases {
    struct Io { platform::IoError error; };
    struct Zip { ZipError error; };
    struct UnsupportedFormat { std::filesystem::path path; };
    struct UnsafePath { std::string path; };
    struct ExternalTool { std::string stderr_text; };
    using Variant = std::variant<Io, Zip, UnsupportedFormat, UnsafePath, ExternalTool>;
};

class ArchiveError : public ErrorBase<ArchiveError, ArchiveErrorCases> {
public:
    using ErrorBase::ErrorBase;

    // "I/O error: {}", "ZIP error: {}", "unsupported archive format for {}",
    // "unsafe archive entry path (traversal blocked): {}", "external tool failed: {}".
    std::string message() const;
    // The text with its cause: Io and Zip expose the wrapped error.
    ErrorChain chain() const;
};

// True when every component of a tar entry path is "." or a plain name: no root, no drive
// or network prefix, no "..".
bool is_safe_entry_path(std::string_view path);

// Unpacks `archive` into `dest` (created with its parents). Returns the paths written, in
// archive order, each `dest` joined with the entry's name; directories are not listed, and
// 7z and rar archives (unpacked by the external `7z` program) list nothing.
Result<std::vector<std::filesystem::path>, ArchiveError> extract_archive(
    const std::filesystem::path& archive, const std::filesystem::path& dest);

}  // namespace zyq::archive
