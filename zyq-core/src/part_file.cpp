#include "part_file.hpp"

#include <algorithm>
#include <dirent.h>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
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

Result<PartFile, IoError> PartFile::open(const std::filesystem::path& path) {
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
    PartFile copy{platform::UniqueFd(fd)};
    copy.created_ = created_;
    copy.lock_refused_ = lock_refused_;
    return copy;
}


namespace {

using platform::FileId;

PartFileSeams& seams() {
    static PartFileSeams s;
    return s;
}

void seam_at(PlacementStep step) {
    if (seams().at) seams().at(step);
}

// The marks of what `name` names inside `dir` (AT_EMPTY_PATH and "" : the open file `dir`).
Result<PartMarks, IoError> marks_at(int dir, const char* name, int flags) {
    struct statx sx{};
    if (::statx(dir, name, flags | AT_SYMLINK_NOFOLLOW, STATX_INO | STATX_BTIME, &sx) != 0)
        return make_err(IoError::last());
    PartMarks marks{.inode = sx.stx_ino, .birth_ns = std::nullopt};
    // A birth time before the epoch, or one past what 64 bits of nanoseconds hold, is not kept:
    // the number alone tells the file then, as it does where no birth time is reported.
    constexpr std::int64_t kMaxSeconds = static_cast<std::int64_t>(UINT64_MAX / 1000000000u) - 1;
    if ((sx.stx_mask & STATX_BTIME) != 0 && sx.stx_btime.tv_sec >= 0 && sx.stx_btime.tv_sec < kMaxSeconds)
        marks.birth_ns = static_cast<std::uint64_t>(sx.stx_btime.tv_sec) * 1000000000u + sx.stx_btime.tv_nsec;
    if (seams().marks) seams().marks(marks);
    return marks;
}

// The folder that holds `path`, opened once for every name taken beside it. An O_PATH
// descriptor serves each *at call, and the listing too (through "." inside it), and needs no
// right to read the folder.
Result<platform::UniqueFd, IoError> open_folder(const std::filesystem::path& path) {
    const std::filesystem::path folder = path.has_parent_path() ? path.parent_path() : ".";
    return platform::open_fd(folder, O_PATH | O_DIRECTORY);
}

// Succeeds when `name` inside `dir` is the file `ours`; `path` names it in the text.
Result<void, IoError> check_named(int dir, const std::string& name, FileId ours, const std::filesystem::path& path) {
    auto named = platform::file_id_at(dir, name);
    if (!named) return make_err(std::move(named).error());
    if (!*named)
        return make_err(IoError::from_errno(ENOENT).with_context(
            "the part file " + text::from_utf8_lossy(path.native()) + " was removed by another process"));
    if (**named == ours) return {};
    return make_err(IoError::custom("the part file " + text::from_utf8_lossy(path.native()) +
                                    " was replaced by another file"));
}

// Fresh names a file can be given; sixteen taken in a row would take a folder made to block it.
constexpr unsigned kFreshNameTries = 16;
constexpr std::size_t kTagBytes = 4;
// The bytes of the part name that a fresh name replaces: "~" and the tag.
constexpr std::size_t kReplacedBytes = kTagBytes + 1;

std::uint64_t mix(std::uint64_t x) {
    x += 0x9e3779b97f4a7c15u;
    x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9u;
    x = (x ^ (x >> 27)) * 0x94d049bb133111ebu;
    return x ^ (x >> 31);
}

std::string name_base(const std::string& part_name) {
    return part_name.substr(0, part_name.size() - std::min(kReplacedBytes, part_name.size()));
}

// The `attempt`th fresh name of the file with `marks` beside `part_name`: the part name with its
// last five bytes replaced by "~" and four letters or digits that follow from the marks. As long
// as the part name, so it fits wherever that name does; and a name of this form whose file does
// not have the marks it was made from is not one of ours.
std::string fresh_name(const std::string& part_name, const PartMarks& marks, unsigned attempt) {
    static constexpr char kChars[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    std::uint64_t x = mix(marks.inode ^ mix(marks.birth_ns.value_or(0) ^ mix(attempt)));
    std::string name = name_base(part_name) + '~';
    for (std::size_t i = 0; i < kTagBytes; ++i) {
        name += kChars[x % 36];
        x /= 36;
    }
    return name;
}

// Whether `name` has the form of a fresh name beside `part_name`, whatever file it names.
bool has_fresh_form(const std::string& name, const std::string& part_name) {
    if (part_name.size() <= kReplacedBytes || name.size() != part_name.size()) return false;
    const std::size_t kept = part_name.size() - kReplacedBytes;
    if (name.compare(0, kept, part_name, 0, kept) != 0 || name[kept] != '~') return false;
    return std::all_of(name.begin() + static_cast<std::ptrdiff_t>(kept) + 1, name.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    });
}

// Whether `name` is a fresh name made for the file with `marks`.
bool made_for(const std::string& name, const std::string& part_name, const PartMarks& marks) {
    for (unsigned attempt = 0; attempt < kFreshNameTries; ++attempt)
        if (name == fresh_name(part_name, marks, attempt)) return true;
    return false;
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

// Moves `name` inside `dir` to a fresh name made for `marks`, which no other process uses, and
// sets `fresh` to it: 0, or errno (ENOENT: nothing at `name`).
int move_to_fresh_name(int dir, const std::string& name, const PartMarks& marks, std::string& fresh) {
    for (unsigned attempt = 0;; ++attempt) {
        fresh = fresh_name(name, marks, attempt);
        const int e = rename_no_replace(dir, name, fresh);
        if (e != EEXIST || attempt + 1 >= kFreshNameTries) return e;
    }
}

// `failed`, with the name under which the finished file is kept.
IoError kept_under(const IoError& failed, const std::filesystem::path& part_path, const std::string& fresh) {
    const std::filesystem::path kept = part_path.has_parent_path() ? part_path.parent_path() / fresh : std::filesystem::path(fresh);
    return IoError::custom(failed.kind(), failed.message() + "; the finished download is kept at " +
                                              text::from_utf8_lossy(kept.native()));
}

// The placement where the file cannot be given a second name: the part name itself moves to a
// fresh name, which no other process knows, and goes on to the target only if it is this file.
Result<void, IoError> place_by_moving(int dir, const std::string& part_name, FileId ours, const PartMarks& marks,
                                      const std::filesystem::path& part_path, const std::filesystem::path& target) {
    std::string fresh;
    if (const int e = move_to_fresh_name(dir, part_name, marks, fresh); e != 0) {
        if (e == ENOENT) return check_named(dir, part_name, ours, part_path);
        return make_err(IoError::from_errno(e));
    }
    seam_at(PlacementStep::Moved);
    if (auto moved = check_named(dir, fresh, ours, part_path); !moved) {
        // Another file took the part name after the check: it goes back there. Should yet
        // another have taken the name meanwhile, it is not replaced, and the moved one keeps
        // the fresh name, which is not made for it, so no run removes it.
        (void)rename_no_replace(dir, fresh, part_name);
        return moved;
    }
    if (::renameat(dir, fresh.c_str(), AT_FDCWD, target.c_str()) != 0) {
        const IoError failed = IoError::last();
        // Back under the part name, where the next run resumes it; where another file has taken
        // that name, the file stays under its fresh name, which the next run knows as ours.
        if (rename_no_replace(dir, fresh, part_name) != 0) return make_err(kept_under(failed, part_path, fresh));
        return make_err(failed);
    }
    return {};
}

// Removes the part name while it names `ours`: the name is first moved to a fresh name, so that a
// file another process puts at the part name from then on stays where it was put, and what was
// moved is removed only when it is this file. Another's goes back; should yet another have taken
// the part name meanwhile, it keeps the fresh name, which is not made for it.
void remove_part_name(int dir, const std::string& part_name, FileId ours, const PartMarks& marks) {
    std::string aside;
    // Nothing there any more, or nothing that can be moved: left as it is.
    if (move_to_fresh_name(dir, part_name, marks, aside) != 0) return;
    auto moved = platform::file_id_at(dir, aside);
    if (moved && *moved == ours) {
        seam_at(PlacementStep::PartNameChecked);
        (void)::unlinkat(dir, aside.c_str(), 0);
        return;
    }
    (void)rename_no_replace(dir, aside, part_name);
}

// Holds `fd` for this process alone, without waiting: 0, or errno (EAGAIN or EACCES: another
// holds it; anything else: the file system gives no lock).
int lock_exclusive(int fd) {
    if (seams().lock) return seams().lock(fd);
    // An open-file-description lock: unlike a process-wide POSIX lock, closing another
    // descriptor of the file in this process does not drop it.
    struct flock lock{};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    while (::fcntl(fd, F_OFD_SETLK, &lock) != 0) {
        if (errno == EINTR) continue;
        return errno;
    }
    return 0;
}

bool held_by_another(int e) { return e == EAGAIN || e == EACCES; }

// Whether another run holds the file `id` at `name` inside `dir` (a run in the middle of its
// placement). A file system without locks cannot tell: no.
bool in_use(int dir, const std::string& name, FileId id) {
    auto fd = platform::open_fd_at(dir, name, O_RDWR | O_NOFOLLOW | O_NONBLOCK);
    if (!fd) return false;
    auto opened = platform::file_id(fd->get());
    if (!opened || *opened != id) return false;
    return held_by_another(lock_exclusive(fd->get()));
}

// The names in `dir` of the fresh form beside `part_name`.
std::vector<std::string> fresh_form_names(int dir, const std::string& part_name) {
    std::vector<std::string> found;
    auto listing = platform::open_fd_at(dir, ".", O_RDONLY | O_DIRECTORY);
    if (!listing) return found;
    DIR* d = ::fdopendir(listing->get());
    if (d == nullptr) return found;
    (void)listing->release();
    while (const dirent* e = ::readdir(d)) {
        std::string name = e->d_name;
        if (has_fresh_form(name, part_name)) found.push_back(std::move(name));
    }
    ::closedir(d);
    return found;
}

// Attempts at claiming a part path that keeps naming another file by the time it is locked.
constexpr unsigned kClaimTries = 16;

// What the settling of a claimed part file's surroundings decided.
enum class Settled { Keep, Again, HeldElsewhere };

}  // namespace

void set_part_file_seams(PartFileSeams s) { seams() = std::move(s); }

Result<PartMarks, IoError> PartFile::marks() const { return marks_at(fd_.get(), "", AT_EMPTY_PATH); }

namespace {

// Settles what a placement killed or failed halfway left beside the claimed part file `part`
// (see PartFile::claim).
Settled settle(int dir, const std::string& part_name, const std::filesystem::path& target, int part_fd,
               const PartMarks& ours_marks) {
    struct stat held{};
    if (::fstat(part_fd, &held) != 0) return Settled::Keep;
    const FileId ours{held.st_dev, held.st_ino};
    std::optional<FileId> at_target;
    if (auto t = platform::file_id_at(AT_FDCWD, target); t && *t) at_target = **t;

    std::optional<std::string> copy;
    for (const std::string& name : fresh_form_names(dir, part_name)) {
        struct stat st{};
        if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
        auto marks = marks_at(dir, name.c_str(), 0);
        // A name we did not make for this very file is someone else's, whatever it looks like.
        if (!marks || !made_for(name, part_name, *marks)) continue;
        const FileId id{st.st_dev, st.st_ino};
        // A second name of the part file, or of the placed file: its bytes stay under the other.
        if (id == ours || id == at_target || st.st_nlink > 1) {
            if (id == ours || !in_use(dir, name, id)) (void)platform::unlink_if_same(dir, name, id);
            continue;
        }
        // A finished download under our name alone, which never reached the target.
        if (in_use(dir, name, id)) return Settled::HeldElsewhere;
        if (!copy) copy = name;
    }
    if (copy) {
        if (held.st_size == 0 && held.st_nlink == 1) {
            // The copy is the download: the empty part file gives it its name.
            remove_part_name(dir, part_name, ours, ours_marks);
            (void)rename_no_replace(dir, *copy, part_name);
            return Settled::Again;
        } else if (::renameat2(dir, copy->c_str(), dir, part_name.c_str(), RENAME_EXCHANGE) == 0) {
            // The part file, with bytes of its own, goes under the copy's name, which is not
            // made for it: nothing removes it.
            return Settled::Again;
        }
    }
    // The part file has another name still (the placed file, or one moved elsewhere since): it
    // is not written, it loses its part name and a new part file is made.
    if (::fstat(part_fd, &held) == 0 && held.st_nlink > 1) {
        remove_part_name(dir, part_name, ours, ours_marks);
        return Settled::Again;
    }
    return Settled::Keep;
}

}  // namespace

Result<PartFile, IoError> PartFile::claim(const std::filesystem::path& path, const std::filesystem::path& target) {
    auto folder = open_folder(path);
    if (!folder) return make_err(std::move(folder).error());
    const int dir = folder->get();
    const std::string part_name = path.filename().string();
    for (unsigned tries = 1;; ++tries) {
        // Made here, or found: only a file this claim made may be removed on a failure.
        bool created = true;
        auto fd = platform::open_output_file(path, O_RDWR | O_EXCL, 0666);
        if (!fd && fd.error().code() == EEXIST) {
            created = false;
            fd = platform::open_output_file(path, O_RDWR, 0666);
        }
        if (!fd) return make_err(std::move(fd).error());
        PartFile part(std::move(*fd));
        part.created_ = created;
        const auto held_text = [&] {
            return IoError::custom(platform::IoErrorKind::WouldBlock,
                                   "the part file " + text::from_utf8_lossy(path.native()) + " is held by another run");
        };
        if (const int e = lock_exclusive(part.fd_.get()); held_by_another(e)) {
            return make_err(held_text());
        } else if (e != 0) {
            part.lock_refused_ = IoError::from_errno(e);
        }
        auto ours = platform::file_id(part.fd_.get());
        if (!ours) return make_err(std::move(ours).error());
        // Opened before the run that held it placed it (or another process replaced it): the
        // file locked is not the one at the path, and is let go untouched.
        if (auto still = check_named(dir, part_name, *ours, path); !still) {
            if (tries < kClaimTries) continue;
            return make_err(std::move(still).error());
        }
        auto marks = part.marks();
        if (!marks) return make_err(std::move(marks).error());
        switch (settle(dir, part_name, target, part.fd_.get(), *marks)) {
            case Settled::Keep:
                return part;
            case Settled::HeldElsewhere:
                if (created) part.remove_name(path);
                return make_err(held_text());
            case Settled::Again:
                if (tries < kClaimTries) continue;
                return make_err(IoError::custom("the part file " + text::from_utf8_lossy(path.native()) +
                                                " keeps another name"));
        }
    }
}

Result<void, IoError> PartFile::check_still_at(const std::filesystem::path& path) const {
    auto ours = platform::file_id(fd_.get());
    if (!ours) return make_err(std::move(ours).error());
    return check_named(AT_FDCWD, path.string(), *ours, path);
}

void PartFile::remove_name(const std::filesystem::path& part_path) const {
    auto folder = open_folder(part_path);
    auto ours = platform::file_id(fd_.get());
    auto m = marks();
    if (!folder || !ours || !m) return;
    remove_part_name(folder->get(), part_path.filename().string(), *ours, *m);
}

Result<void, ChecksumError> PartFile::verify_checksum(std::string_view expected, ChecksumAlgorithm algorithm) const {
    return crypto::verify_checksum_fd(fd_.get(), expected, algorithm);
}

Result<void, IoError> PartFile::place(const std::filesystem::path& part_path,
                                      const std::filesystem::path& target) const {
    auto ours = platform::file_id(fd_.get());
    if (!ours) return make_err(std::move(ours).error());
    auto marks = this->marks();
    if (!marks) return make_err(std::move(marks).error());
    // Every name beside the part file is taken inside its folder, held open.
    auto folder = open_folder(part_path);
    if (!folder) return make_err(std::move(folder).error());
    const int dir = folder->get();
    const std::string part_name = part_path.filename().string();
    if (auto same = check_named(dir, part_name, *ours, part_path); !same) return same;
    seam_at(PlacementStep::BeforePlacing);

    std::string fresh;
    for (unsigned attempt = 0;; ++attempt) {
        fresh = fresh_name(part_name, *marks, attempt);
        auto linked = seams().without_links ? Result<void, IoError>(make_err(IoError::from_errno(EPERM)))
                                            : platform::link_fd_at(fd_.get(), dir, fresh);
        if (linked) break;
        if (linked.error().code() == EEXIST && attempt + 1 < kFreshNameTries) continue;
        if (linked.error().code() == EEXIST) return make_err(std::move(linked).error());
        struct stat st{};
        if (::fstat(fd_.get(), &st) != 0) return make_err(IoError::last());
        // No name left: whatever stands at the part path now came after the check.
        if (st.st_nlink == 0) {
            if (auto same = check_named(dir, part_name, *ours, part_path); !same) return same;
            return make_err(std::move(linked).error());
        }
        return place_by_moving(dir, part_name, *ours, *marks, part_path, target);
    }
    seam_at(PlacementStep::Linked);
    if (::renameat(dir, fresh.c_str(), AT_FDCWD, target.c_str()) != 0) {
        const IoError failed = IoError::last();
        // The part name keeps the file when it still names it; else the fresh name does.
        if (!check_named(dir, part_name, *ours, part_path)) return make_err(kept_under(failed, part_path, fresh));
        (void)platform::unlink_if_same(dir, fresh, *ours);
        return make_err(failed);
    }
    seam_at(PlacementStep::AtTarget);
    // A rename onto another name of the same file does nothing and leaves the fresh name: so it
    // goes when a run killed between its rename and the removal below left the part name and
    // the target naming one file.
    (void)platform::unlink_if_same(dir, fresh, *ours);
    // Another file put at the part path since the check is not ours to remove.
    remove_part_name(dir, part_name, *ours, *marks);
    return {};
}

}  // namespace zyq::core
