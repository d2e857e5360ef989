#pragma once
// Shared pieces of the extractors: error helpers and the destination guard.
#include "zyq/archive/archive.hpp"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zyq::archive::detail {

namespace fs = std::filesystem;
using Paths = std::vector<fs::path>;

inline ArchiveError io(platform::IoError e) { return ArchiveError(ArchiveError::Io{std::move(e)}); }
inline ArchiveError io_errno(int code) { return ArchiveError(ArchiveError::Io{platform::IoError::from_errno(code)}); }
inline ArchiveError io_text(std::string text) {
    return ArchiveError(ArchiveError::Io{platform::IoError::custom(std::move(text))});
}
inline ArchiveError unsafe(std::string path) { return ArchiveError(ArchiveError::UnsafePath{std::move(path)}); }

// Splits an entry path at '/' (the only separator on this system), dropping empty parts.
std::vector<std::string> split_path(std::string_view path);

// The destination folder, resolved once. Every folder an entry reaches is tracked by its
// resolved path, so a symbolic link (from this archive or one before it) can never carry a
// write outside the folder.
class Destination {
public:
    // Creates `dest` with its parents and resolves its links.
    static Result<Destination, ArchiveError> open(const fs::path& dest);

    const fs::path& path() const { return dest_; }

    // Walks `dirs` (names, "." and "..") from the destination and returns the resolved folder.
    // Existing links are followed and must stay inside; ".." may not climb above the
    // destination. Nothing is created in a first pass; only when the whole walk is known to be
    // safe are missing folders created. Unsafe: UnsafePath carrying `entry`.
    Result<fs::path, ArchiveError> make_dirs(const std::vector<std::string>& dirs, const std::string& entry) const;

    // The same walk without creating anything; nullopt when a folder on the way is missing.
    Result<std::optional<fs::path>, ArchiveError> find_dir(const std::vector<std::string>& dirs,
                                                           const std::string& entry) const;

    bool contains(const fs::path& resolved) const;

private:
    Result<std::optional<fs::path>, ArchiveError> walk(const std::vector<std::string>& dirs, bool create,
                                                       const std::string& entry) const;
    fs::path dest_;
    fs::path real_;
};

// Removes what stands at `file` so a new file can take its place: a symbolic link always, any
// other non-folder when `any_file`. A missing file is fine.
Result<void, ArchiveError> clear_output(const fs::path& file, bool any_file);

// `dir` / `name` for the last component of an entry; "", "." and ".." name a folder, not a file.
Result<fs::path, ArchiveError> output_in(const fs::path& dir, const std::string& name);

// Refuses an entry of `declared` bytes before anything of it is written when the folder that
// would hold it has less free space: a small archive must not fill the disk.
Result<void, ArchiveError> ensure_room(const fs::path& dir, std::uint64_t declared);

// The I/O error for an entry whose data runs past the size its header declared.
ArchiveError grows_past_declared_size();

Result<Paths, ArchiveError> extract_zip(const fs::path& archive, const Destination& dest);
Result<Paths, ArchiveError> extract_tar(const fs::path& archive, bool gzip, const Destination& dest);
Result<Paths, ArchiveError> extract_with_7z(const fs::path& archive, const Destination& dest);

}  // namespace zyq::archive::detail
