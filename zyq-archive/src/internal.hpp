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
// The same error naming the file it was met on, when it wraps an OS error (one of our own texts
// stays as it is).
inline ArchiveError at(ArchiveError e, const fs::path& path) {
    if (const auto* failed = e.get<ArchiveError::Io>()) return io(platform::IoError(failed->error).at(path));
    return e;
}
inline ArchiveError unsafe(std::string path) { return ArchiveError(ArchiveError::UnsafePath{std::move(path)}); }

// The destination folder, resolved once. Every folder an entry reaches is tracked by its
// resolved path, so a symbolic link (from this archive or one before it) can never carry a
// write outside the folder.
class Destination {
public:
    // Creates `dest` with its parents and resolves its links.
    static Result<Destination, ArchiveError> open(const fs::path& dest);

    const fs::path& path() const { return dest_; }

    // Where a file entry goes: the resolved folder that holds it, and its path there.
    struct Placement {
        fs::path dir;
        fs::path file;
    };
    // Places the entry at `path` (split at '/'): a folder entry's folders are made and nothing is
    // returned; for any other entry the folders above it are made and its placement returned.
    // Existing links are followed and must stay inside; ".." may not climb above the
    // destination; nothing is created until the whole walk is known to be safe. Unsafe:
    // UnsafePath carrying `path`; a last name of "", "." or "..": EISDIR.
    Result<std::optional<Placement>, ArchiveError> place_entry(const std::string& path, bool is_dir) const;

    // The path of an entry already extracted (a hard link's source), reached by the same walk
    // without creating anything. A folder missing on the way: ENOENT.
    Result<fs::path, ArchiveError> find_entry(const std::string& path) const;

    bool contains(const fs::path& resolved) const;

private:
    Result<fs::path, ArchiveError> make_dirs(const std::vector<std::string>& dirs, const std::string& entry) const;
    Result<std::optional<fs::path>, ArchiveError> walk(const std::vector<std::string>& dirs, bool create,
                                                       const std::string& entry) const;
    fs::path dest_;
    fs::path real_;
};

// Removes what stands at `file` so a new file can take its place: a symbolic link always, any
// other non-folder when `any_file`. A missing file is fine.
Result<void, ArchiveError> clear_output(const fs::path& file, bool any_file);

// Refuses an entry of `declared` bytes before anything of it is written when the folder that
// would hold it has less free space: a small archive must not fill the disk.
Result<void, ArchiveError> ensure_room(const fs::path& dir, std::uint64_t declared);

// The I/O error for an entry whose data runs past the size its header declared.
ArchiveError grows_past_declared_size();

Result<Paths, ArchiveError> extract_zip(const fs::path& archive, const Destination& dest);
Result<Paths, ArchiveError> extract_tar(const fs::path& archive, bool gzip, const Destination& dest);
Result<Paths, ArchiveError> extract_with_7z(const fs::path& archive, const Destination& dest);

}  // namespace zyq::archive::detail
