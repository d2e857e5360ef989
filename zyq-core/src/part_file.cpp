#include "part_file.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <random>
#include <string>
#include <system_error>
#include <vector>
#include <sys/stat.h>
#include <unistd.h>

#include "zyq/common/text.hpp"
#include "zyq/crypto/checksum.hpp"
#include "zyq/platform/fd.hpp"
#include "zyq/platform/output_file.hpp"
#include "zyq/platform/volumes.hpp"

namespace zyq::core {

using platform::IoError;

Result<PartFile, IoError> PartFile::open(const std::filesystem::path& path, Mode) {
    // Never through a link, and never into a FIFO or device that stands at the path.
    auto fd = platform::open_output_file(path, O_RDWR, 0666);
    if (!fd) return make_err(std::move(fd).error());
    return PartFile(std::move(*fd));
}

Result<struct stat, IoError> PartFile::status() const {
    struct stat st{};
    if (::fstat(fd_.get(), &st) != 0) return make_err(IoError::last());
    return st;
}

Result<void, IoError> PartFile::set_len(std::uint64_t length) const {
    if (length > static_cast<std::uint64_t>(INT64_MAX)) return make_err(IoError::from_errno(EFBIG));
    while (::ftruncate(fd_.get(), static_cast<off_t>(length)) != 0) {
        if (errno != EINTR) return make_err(IoError::last());
    }
    return {};
}

namespace {

std::uint64_t allocated_bytes(int fd) {
    struct stat st{};
    if (::fstat(fd, &st) != 0 || st.st_blocks < 0) return 0;
    return static_cast<std::uint64_t>(st.st_blocks) * 512;
}

}  // namespace

Result<void, DownloadError> PartFile::reserve(std::uint64_t length) const {
    if (length == 0) return {};
    if (length > static_cast<std::uint64_t>(INT64_MAX)) return make_err(DownloadError::io(IoError::from_errno(EFBIG)));
    const std::uint64_t before = allocated_bytes(fd_.get());
    // Mode 0 never changes bytes that are there; posix_fallocate is not used because where the
    // file system cannot allocate ahead, the C library emulates it by writing every block.
    while (::fallocate(fd_.get(), 0, 0, static_cast<off_t>(length)) != 0) {
        const int e = errno;
        if (e == EINTR) continue;
        if (e == EOPNOTSUPP || e == ENOSYS) return {};
        if (e != ENOSPC) return make_err(DownloadError::io(IoError::from_errno(e)));
        // A failed call may keep the blocks it got: they count as free for the figures.
        const std::uint64_t after = allocated_bytes(fd_.get());
        const std::uint64_t gained = after > before ? after - before : 0;
        const std::uint64_t required = length > before ? length - before : 0;
        return make_err(DownloadError::insufficient_disk_space(required, platform::free_bytes(fd_.get()) + gained));
    }
    return {};
}

Result<void, IoError> PartFile::write_at(std::uint64_t offset, std::span<const char> data) const {
    if (offset > static_cast<std::uint64_t>(INT64_MAX) || data.size() > static_cast<std::uint64_t>(INT64_MAX) - offset)
        return make_err(IoError::from_errno(EFBIG));
    return platform::pwrite_all(fd_.get(), data.data(), data.size(), offset);
}

Result<PartFile, IoError> PartFile::duplicate() const {
    const int fd = ::fcntl(fd_.get(), F_DUPFD_CLOEXEC, 0);
    if (fd < 0) return make_err(IoError::last());
    return PartFile(platform::UniqueFd(fd));
}

namespace {

PlacementSeams& seams() {
    static PlacementSeams s;
    return s;
}

// Succeeds when `name` inside `dir` is the file `ours`; `path` names it in the text.
Result<void, IoError> check_named(int dir, const std::filesystem::path& name, platform::FileId ours,
                                  const std::filesystem::path& path) {
    auto named = platform::file_id_at(dir, name);
    if (!named) return make_err(std::move(named).error());
    if (!*named)
        return make_err(IoError::from_errno(ENOENT).with_context(
            "the part file " + text::from_utf8_lossy(path.native()) + " was removed by another process"));
    if (**named == ours) return {};
    return make_err(IoError::custom("the part file " + text::from_utf8_lossy(path.native()) +
                                    " was replaced by another file"));
}

// Attempts at a fresh name: with 36^4 of them, one taken is rare and sixteen in a row no chance.
constexpr unsigned kFreshNameTries = 16;

// A name beside the part file for the file on its way to the target: the part name with its last
// four bytes in random letters and digits, as long as the part name, so it fits wherever that
// name does.
std::string fresh_name(const std::string& part_name) {
    static constexpr char kChars[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    thread_local std::mt19937 random{std::random_device{}()};
    std::uniform_int_distribution<std::size_t> pick(0, sizeof kChars - 2);
    std::string name = part_name.substr(0, part_name.size() - std::min<std::size_t>(4, part_name.size()));
    for (int i = 0; i < 4; ++i) name += kChars[pick(random)];
    return name;
}

// Whether `name` has the form fresh_name gives `part_name` (it is not the part name itself).
bool is_fresh_name(const std::string& name, const std::string& part_name) {
    const std::size_t kept = part_name.size() - std::min<std::size_t>(4, part_name.size());
    if (name.size() != part_name.size() || name == part_name || name.compare(0, kept, part_name, 0, kept) != 0)
        return false;
    return std::all_of(name.begin() + static_cast<std::ptrdiff_t>(kept), name.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    });
}

// Renames `from` to `to` inside `dir` without replacing anything at `to` (EEXIST). Where the file
// system cannot promise that (EINVAL), a `to` seen free just before is renamed onto. 0 or errno.
int rename_no_replace(int dir, const std::string& from, const std::string& to) {
    if (::renameat2(dir, from.c_str(), dir, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
    if (errno != EINVAL) return errno;
    struct stat st{};
    if (::fstatat(dir, to.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return EEXIST;
    if (errno != ENOENT) return errno;
    return ::renameat(dir, from.c_str(), dir, to.c_str()) == 0 ? 0 : errno;
}

// Moves `name` inside `dir` to a fresh name beside it, which no other process knows, and sets
// `fresh` to it: 0, or errno (ENOENT: nothing at `name`).
int move_to_fresh_name(int dir, const std::string& name, std::string& fresh) {
    for (unsigned tries = 1;; ++tries) {
        fresh = fresh_name(name);
        const int e = rename_no_replace(dir, name, fresh);
        if (e != EEXIST || tries >= kFreshNameTries) return e;
    }
}

// The placement where the file cannot be given a second name: the part name itself moves to a
// fresh name, which no other process knows, and goes on to the target only if it is this file.
Result<void, IoError> place_by_moving(int dir, const std::string& part_name, platform::FileId ours,
                                      const std::filesystem::path& part_path, const std::filesystem::path& target) {
    std::string fresh;
    if (const int e = move_to_fresh_name(dir, part_name, fresh); e != 0) {
        if (e == ENOENT) return check_named(dir, part_name, ours, part_path);
        return make_err(IoError::from_errno(e));
    }
    if (auto moved = check_named(dir, fresh, ours, part_path); !moved) {
        // Another file took the part name after the check: it goes back there. Should yet
        // another have taken the name meanwhile, it is not replaced, and the moved one keeps
        // the fresh name.
        (void)rename_no_replace(dir, fresh, part_name);
        return moved;
    }
    if (::renameat(dir, fresh.c_str(), AT_FDCWD, target.c_str()) != 0) {
        IoError failed = IoError::last();
        // Back under the part name, where the next run resumes it.
        if (rename_no_replace(dir, fresh, part_name) != 0) (void)platform::unlink_if_same(dir, fresh, ours);
        return make_err(std::move(failed));
    }
    return {};
}

// Removes the part name once the file is at the target, but only as this file: the name is
// first moved to a fresh name, so that a file another process puts at the part name from then
// on stays where it was put, and what was moved is removed only when it is this file. Another's
// goes back; should yet another have taken the part name meanwhile, it keeps the fresh name.
void remove_part_name(int dir, const std::string& part_name, platform::FileId ours) {
    if (seams().before_removing) seams().before_removing();
    std::string aside;
    // Nothing there any more, or nothing that can be moved: left as it is.
    if (move_to_fresh_name(dir, part_name, aside) != 0) return;
    auto moved = platform::file_id_at(dir, aside);
    if (moved && *moved == ours) {
        (void)::unlinkat(dir, aside.c_str(), 0);
        return;
    }
    (void)rename_no_replace(dir, aside, part_name);
}

// Holds `fd` for this process alone, without waiting: 0, or errno (EAGAIN: another holds it).
int lock_exclusive(int fd) {
    // An open-file-description lock: unlike a process-wide POSIX lock, closing another
    // descriptor of the file in this process does not drop it.
    struct flock lock{};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    while (::fcntl(fd, F_OFD_SETLK, &lock) != 0) {
        if (errno == EINTR) continue;
        return errno == EACCES ? EAGAIN : errno;
    }
    return 0;
}

// Attempts at claiming a part path that keeps naming another file by the time it is locked.
constexpr unsigned kClaimTries = 16;

}  // namespace

void set_placement_seams(PlacementSeams s) { seams() = std::move(s); }

Result<PartFile, IoError> PartFile::claim(const std::filesystem::path& path, const std::filesystem::path& target) {
    for (unsigned tries = 1;; ++tries) {
        auto opened = open(path, Mode::Keep);
        if (!opened) return opened;
        PartFile part = std::move(opened).value();
        if (const int e = lock_exclusive(part.fd_.get()); e == EAGAIN) {
            return make_err(IoError::custom(platform::IoErrorKind::WouldBlock,
                                            "the part file " + text::from_utf8_lossy(path.native()) +
                                                " is held by another run"));
        } else if (e != 0) {
            return make_err(IoError::from_errno(e));
        }
        // Opened before the run that held it placed it (or another process replaced it): the
        // file locked is not the one at the path, and is let go untouched.
        auto still = part.check_still_at(path);
        if (!still) {
            if (tries < kClaimTries) continue;
            return make_err(std::move(still).error());
        }
        part.remove_fresh_names(path);
        if (part.placed_at(target)) {
            auto ours = platform::file_id(part.fd_.get());
            const std::filesystem::path folder = path.has_parent_path() ? path.parent_path() : ".";
            auto dir = platform::open_fd(folder, O_PATH | O_DIRECTORY);
            if (!ours || !dir) return make_err(IoError::from_errno(EIO));
            remove_part_name(dir->get(), path.filename().string(), *ours);
            if (tries < kClaimTries) continue;
            return make_err(IoError::custom("the part file " + text::from_utf8_lossy(path.native()) +
                                            " is the file placed at the target"));
        }
        return part;
    }
}

bool PartFile::placed_at(const std::filesystem::path& target) const {
    auto st = status();
    // Only a file with another name can be at the target as well.
    if (!st || st->st_nlink < 2) return false;
    auto at_target = platform::file_id_at(AT_FDCWD, target);
    return at_target && *at_target && **at_target == platform::FileId{st->st_dev, st->st_ino};
}

void PartFile::remove_fresh_names(const std::filesystem::path& part_path) const {
    auto st = status();
    // Only a file with another name can have one left by a placement.
    if (!st || st->st_nlink < 2) return;
    const platform::FileId ours{st->st_dev, st->st_ino};
    const std::string part_name = part_path.filename().string();
    const std::filesystem::path folder = part_path.has_parent_path() ? part_path.parent_path() : ".";
    auto dir = platform::open_fd(folder, O_RDONLY | O_DIRECTORY);
    if (!dir) return;
    std::error_code ec;
    std::vector<std::string> found;
    for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        std::string name = it->path().filename().string();
        if (is_fresh_name(name, part_name)) found.push_back(std::move(name));
    }
    for (const std::string& name : found) (void)platform::unlink_if_same(dir->get(), name, ours);
}

Result<void, IoError> PartFile::check_still_at(const std::filesystem::path& path) const {
    auto ours = platform::file_id(fd_.get());
    if (!ours) return make_err(std::move(ours).error());
    return check_named(AT_FDCWD, path, *ours, path);
}

Result<void, ChecksumError> PartFile::verify_checksum(std::string_view expected, ChecksumAlgorithm algorithm) const {
    return crypto::verify_checksum_fd(fd_.get(), expected, algorithm);
}

Result<void, IoError> PartFile::place(const std::filesystem::path& part_path,
                                      const std::filesystem::path& target) const {
    auto ours = platform::file_id(fd_.get());
    if (!ours) return make_err(std::move(ours).error());
    // Every name beside the part file is taken inside its folder, held open.
    const std::filesystem::path folder_path = part_path.has_parent_path() ? part_path.parent_path() : ".";
    auto folder = platform::open_fd(folder_path, O_PATH | O_DIRECTORY);
    if (!folder) return make_err(std::move(folder).error());
    const int dir = folder->get();
    const std::string part_name = part_path.filename().string();
    if (auto same = check_named(dir, part_name, *ours, part_path); !same) return same;
    if (seams().before_placing) seams().before_placing();

    std::string fresh;
    for (unsigned tries = 1;; ++tries) {
        fresh = fresh_name(part_name);
        auto linked = seams().without_links ? Result<void, IoError>(make_err(IoError::from_errno(EPERM)))
                                            : platform::link_fd_at(fd_.get(), dir, fresh);
        if (linked) break;
        if (linked.error().code() == EEXIST && tries < kFreshNameTries) continue;
        if (linked.error().code() == EEXIST) return make_err(std::move(linked).error());
        struct stat st{};
        if (::fstat(fd_.get(), &st) != 0) return make_err(IoError::last());
        // No name left: whatever stands at the part path now came after the check.
        if (st.st_nlink == 0) {
            if (auto same = check_named(dir, part_name, *ours, part_path); !same) return same;
            return make_err(std::move(linked).error());
        }
        return place_by_moving(dir, part_name, *ours, part_path, target);
    }
    if (::renameat(dir, fresh.c_str(), AT_FDCWD, target.c_str()) != 0) {
        IoError failed = IoError::last();
        (void)platform::unlink_if_same(dir, fresh, *ours);
        return make_err(std::move(failed));
    }
    // A rename onto another name of the same file does nothing and leaves the fresh name: so it
    // goes when a run killed between its rename and the removal below left the part name and
    // the target naming one file.
    (void)platform::unlink_if_same(dir, fresh, *ours);
    // Another file put at the part path since the check is not ours to remove.
    remove_part_name(dir, part_name, *ours);
    return {};
}

}  // namespace zyq::core
