#pragma once
// Shared pieces of the extractors: error helpers, the destination guard and the way an entry
// reaches its name.
#include "zyq/archive/archive.hpp"
#include "zyq/platform/fd.hpp"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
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
    // The destination with its links resolved.
    const fs::path& real_path() const { return real_; }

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

// Every entry is written under a fresh name of its own in its folder and renamed onto its name
// only once complete, so that no reader ever finds part of an entry under its name, and two
// extractions into one folder never write into one file: each writes its own and the last
// rename wins. A fresh name is the entry's name (cut to fit the name-length limit) followed by
// kFreshMark and six random letters and digits, as in "big.bin.zyq-extract.k3Xq9Z". A failed
// entry's fresh file is removed; a run killed mid-entry leaves its one fresh file, which no
// later run removes (it cannot tell it from a running extraction's).
inline constexpr std::string_view kFreshMark = ".zyq-extract.";

// A fresh name beside `name` (a last component) in `dir`.
fs::path fresh_name(const fs::path& dir, std::string_view name);

// Fails with EISDIR when a folder stands at `file`: an entry cannot replace it, and it is
// refused before any of the entry is written.
Result<void, ArchiveError> refuse_folder_at(const fs::path& file);

// A file entry on its way to `target`: a new file under a fresh name beside it, removed again
// unless place() renames it onto `target`.
class EntryFile {
public:
    static Result<EntryFile, ArchiveError> create(const Destination::Placement& at);
    EntryFile(EntryFile&& o) noexcept;
    EntryFile& operator=(EntryFile&&) = delete;
    EntryFile(const EntryFile&) = delete;
    ~EntryFile();

    int fd() const { return fd_.get(); }
    // Closes the file (reporting a late write error) and renames it onto the target, replacing
    // what stands there (a file or a link, never followed).
    Result<void, ArchiveError> place();

private:
    EntryFile(platform::UniqueFd fd, fs::path fresh, fs::path target)
        : fd_(std::move(fd)), fresh_(std::move(fresh)), target_(std::move(target)) {}
    platform::UniqueFd fd_;
    fs::path fresh_;  // empty once placed or moved from
    fs::path target_;
};

// Makes a link entry: `make` creates the link at the fresh path it is given (returning 0, or -1
// with errno set), which is then renamed onto the target.
Result<void, ArchiveError> place_link(const Destination::Placement& at, const std::function<int(const char*)>& make);

// Test seams of the extraction; empty outside tests. `mid_entry` runs after each piece of a
// file entry's data is written, with the path the entry will take; `after_entry` runs once an
// entry is done, with its listed path.
struct ExtractSeams {
    std::function<void(const fs::path&)> mid_entry;
    std::function<void(const fs::path&)> after_entry;
};
void set_extract_seams(ExtractSeams seams);
const ExtractSeams& extract_seams();

// Refuses an entry of `declared` bytes before anything of it is written when the folder that
// would hold it has less free space: a small archive must not fill the disk.
Result<void, ArchiveError> ensure_room(const fs::path& dir, std::uint64_t declared);

// The I/O error for an entry whose data runs past the size its header declared.
ArchiveError grows_past_declared_size();

Result<Paths, ArchiveError> extract_zip(const fs::path& archive, const Destination& dest);
Result<Paths, ArchiveError> extract_tar(const fs::path& archive, bool gzip, const Destination& dest);
Result<Paths, ArchiveError> extract_with_7z(const fs::path& archive, const Destination& dest);

}  // namespace zyq::archive::detail
