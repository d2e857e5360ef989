/*
 * Places archive entries inside a destination folder that none of them may leave. Destination
 * resolves the folder once, then walks each entry's folders by resolved path: a dry walk checks
 * everything before a second walk creates anything. Files and links are then made under a fresh
 * name beside their target and renamed onto it, through EntryFile or place_link. The rest holds
 * the test seams and the free-space and declared-size checks the extractors call.
 */
#include "internal.hpp"

#include "zyq/platform/volumes.hpp"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fcntl.h>
#include <random>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace zyq::archive::detail {

namespace {

// Splits an entry path at '/' (the only separator on this system), dropping empty parts.
std::vector<std::string> split_path(std::string_view path) {
    // Example: "a//b/" gives ["a", "b"], and "" gives nothing, since only a non-empty span between
    // separators is kept.
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (start <= path.size()) {
        std::size_t end = path.find('/', start);
        if (end == std::string_view::npos) end = path.size();
        if (end > start) parts.emplace_back(path.substr(start, end - start));
        start = end + 1;
    }
    return parts;
}

// An entry path as the folders above it and its last name ("" when it has none).
std::pair<std::vector<std::string>, std::string> split_entry(std::string_view path) {
    // Example: "a/b/c.txt" gives folders ["a", "b"] and "c.txt"; "a/b/" gives ["a"] and "b",
    // because the trailing slash leaves no empty part.
    std::vector<std::string> dirs = split_path(path);
    std::string last;
    if (!dirs.empty()) {
        last = std::move(dirs.back());
        dirs.pop_back();
    }
    return {std::move(dirs), std::move(last)};
}

// `dir` / `name` for the last component of an entry; "", "." and ".." name a folder, not a file.
Result<fs::path, ArchiveError> output_in(const fs::path& dir, const std::string& name) {
    if (name.empty() || name == "." || name == "..") return make_err(io_errno(EISDIR));
    return dir / name;
}

// On failure `err` takes errno from realpath, so callers can tell a missing path (ENOENT) from
// other errors.
std::optional<fs::path> resolve(const fs::path& p, int& err) {
    char buf[PATH_MAX];
    if (::realpath(p.c_str(), buf) == nullptr) {
        err = errno;
        return std::nullopt;
    }
    return fs::path(buf);
}

}  // namespace

// The destination must exist before realpath can resolve it, which is why it is created first.
Result<Destination, ArchiveError> Destination::open(const fs::path& dest) {
    std::error_code ec;
    fs::create_directories(dest, ec);
    if (ec) return make_err(io_errno(ec.value()));
    int err = 0;
    auto real = resolve(dest, err);
    if (!real) return make_err(io_errno(err));
    Destination d;
    d.dest_ = dest;
    d.real_ = *real;
    return d;
}

// Compares whole path components, not characters: "/dest2/x" shares the prefix text of "/dest" but
// differs in its first differing component, so it is not contained.
bool Destination::contains(const fs::path& resolved) const {
    auto [mine, theirs] = std::mismatch(real_.begin(), real_.end(), resolved.begin(), resolved.end());
    return mine == real_.end();
}

// Walks `dirs` (names, "." and "..") from the destination and returns the resolved folder, or
// nullopt when a folder on the way is missing and `create` is not set.
Result<std::optional<fs::path>, ArchiveError> Destination::walk(const std::vector<std::string>& dirs,
                                                                bool create, const std::string& entry) const {
    // `cur` is always a resolved path, so the ".." check against real_ and parent_path() act on
    // real folders, never on a link's own name.
    fs::path cur = real_;
    // Example dry walk of "new/../x": "new" is missing (depth 1), ".." drops back to depth 0, and
    // "x" is then looked up under `cur` again.
    std::size_t missing_depth = 0;  // folders below `cur` that do not exist yet (dry pass only)
    for (const auto& part : dirs) {
        if (part.empty() || part == ".") continue;
        if (part == "..") {
            if (missing_depth > 0) {
                --missing_depth;
                continue;
            }
            // Climbing from the destination itself is the traversal case.
            if (cur == real_) return make_err(unsafe(entry));
            cur = cur.parent_path();
            continue;
        }
        if (missing_depth > 0) {
            ++missing_depth;
            continue;
        }
        fs::path next = cur / part;
        struct stat st {};
        // lstat, not stat, so a link is seen as a link and its target checked below rather than
        // followed blindly.
        if (::lstat(next.c_str(), &st) != 0) {
            if (errno != ENOENT) return make_err(io_errno(errno));
            if (!create) {
                // Only the dry pass gets here; in the create pass a missing folder is made, so
                // that pass never yields nullopt.
                missing_depth = 1;
                continue;
            }
            if (::mkdir(next.c_str(), 0777) != 0) return make_err(io_errno(errno));
            cur = std::move(next);
            continue;
        }
        if (S_ISDIR(st.st_mode)) {
            cur = std::move(next);
            continue;
        }
        if (S_ISLNK(st.st_mode)) {
            int err = 0;
            auto target = resolve(next, err);
            if (!target) {
                // A dangling link: nothing exists behind it, and no folder can be made there.
                if (!create && err == ENOENT) {
                    missing_depth = 1;
                    continue;
                }
                return make_err(io_errno(err == ENOENT ? EEXIST : err));
            }
            // A link pointing outside the destination is refused even if its target is a real
            // folder.
            if (!contains(*target)) return make_err(unsafe(entry));
            struct stat tst {};
            if (::stat(target->c_str(), &tst) != 0) return make_err(io_errno(errno));
            if (!S_ISDIR(tst.st_mode)) return make_err(io_errno(create ? EEXIST : ENOTDIR));
            cur = std::move(*target);
            continue;
        }
        // A file where a folder is needed.
        return make_err(io_errno(create ? EEXIST : ENOTDIR));
    }
    if (missing_depth > 0) return std::optional<fs::path>{};
    return std::optional<fs::path>{cur};
}

// The walk, checked whole before any folder is created.
Result<fs::path, ArchiveError> Destination::make_dirs(const std::vector<std::string>& dirs,
                                                     const std::string& entry) const {
    // The dry walk runs first so that an unsafe path creates nothing: for "a/../../x" it fails at
    // the second ".." before "a" is ever made.
    auto dry = walk(dirs, false, entry);
    if (!dry) return make_err(std::move(dry).error());
    auto wet = walk(dirs, true, entry);
    if (!wet) return make_err(std::move(wet).error());
    // The create pass makes every missing folder, so its optional always holds a value here.
    return std::move(**wet);
}

Result<std::optional<Destination::Placement>, ArchiveError> Destination::place_entry(const std::string& path,
                                                                                     bool is_dir) const {
    if (is_dir) {
        auto made = make_dirs(split_path(path), path);
        if (!made) return make_err(std::move(made).error());
        return std::optional<Placement>{};
    }
    auto [dirs, last] = split_entry(path);
    auto dir = make_dirs(dirs, path);
    if (!dir) return make_err(std::move(dir).error());
    auto file = output_in(*dir, last);
    if (!file) return make_err(std::move(file).error());
    return std::optional<Placement>{Placement{std::move(*dir), std::move(*file)}};
}

Result<fs::path, ArchiveError> Destination::find_entry(const std::string& path) const {
    auto [dirs, last] = split_entry(path);
    auto dir = walk(dirs, false, path);
    if (!dir) return make_err(std::move(dir).error());
    // A missing folder on the way means the entry cannot have been extracted yet.
    if (!*dir) return make_err(io_errno(ENOENT));
    return output_in(**dir, last);
}

fs::path fresh_name(const fs::path& dir, std::string_view name) {
    // NAME_MAX on the file systems we write to; the name is cut at a character boundary.
    constexpr std::size_t kNameMax = 255;
    constexpr std::size_t kRandom = 6;
    // With kFreshMark's 13 characters and 6 random ones this leaves 236 bytes for the name.
    const std::size_t room = kNameMax - kFreshMark.size() - kRandom;
    if (name.size() > room) {
        std::size_t cut = room;
        while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
        name = name.substr(0, cut);
    }
    static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    // One generator per thread, seeded once, so threads never share its state.
    thread_local std::mt19937 random{std::random_device{}()};
    // sizeof counts the terminating NUL, hence minus 2: indices 0 to 61 over the 62 letters and
    // digits.
    std::uniform_int_distribution<std::size_t> pick(0, sizeof kAlphabet - 2);
    std::string fresh(name);
    fresh += kFreshMark;
    for (std::size_t i = 0; i < kRandom; ++i) fresh += kAlphabet[pick(random)];
    return dir / fresh;
}

Result<void, ArchiveError> refuse_folder_at(const fs::path& file) {
    struct stat st {};
    // lstat, so a link to a folder is not refused here; only a real folder is.
    if (::lstat(file.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return make_err(io_errno(EISDIR));
    return {};
}

namespace {

// Tries fresh names until `make` creates one that did not exist.
Result<fs::path, ArchiveError> make_fresh(const Destination::Placement& at,
                                          const std::function<int(const fs::path&)>& make) {
    const std::string name = at.file.filename().string();
    for (int attempt = 0;; ++attempt) {
        fs::path fresh = fresh_name(at.dir, name);
        if (make(fresh) == 0) return fresh;
        // Only a name collision (EEXIST) retries, up to 101 tries in all; `make` must leave errno
        // set when it fails.
        if (errno != EEXIST || attempt == 100) return make_err(io_errno(errno));
    }
}

}  // namespace

Result<EntryFile, ArchiveError> EntryFile::create(const Destination::Placement& at) {
    if (auto r = refuse_folder_at(at.file); !r) return make_err(std::move(r).error());
    platform::UniqueFd fd;
    auto fresh = make_fresh(at, [&](const fs::path& p) {
        // O_EXCL: never a file that exists, nor through a link.
        auto opened = platform::open_fd(p, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0666);
        if (!opened) {
            // make_fresh reads errno, so the error's code is carried into it, EIO when it has
            // none.
            errno = opened.error().code().value_or(EIO);
            return -1;
        }
        fd = std::move(*opened);
        return 0;
    });
    if (!fresh) return make_err(std::move(fresh).error());
    return EntryFile(std::move(fd), std::move(*fresh), at.file);
}

EntryFile::EntryFile(EntryFile&& o) noexcept
    : fd_(std::move(o.fd_)), fresh_(std::move(o.fresh_)), target_(std::move(o.target_)) {
    // Clearing the moved-from name keeps its destructor from removing the file now owned here.
    o.fresh_.clear();
}

EntryFile::~EntryFile() {
    // The descriptor is closed before the unfinished file is unlinked.
    fd_.reset();
    if (!fresh_.empty()) ::unlink(fresh_.c_str());
}

Result<void, ArchiveError> EntryFile::place() {
    if (auto c = fd_.close(); !c) return make_err(io(std::move(c).error()));
    if (::rename(fresh_.c_str(), target_.c_str()) != 0) return make_err(io_errno(errno));
    // A cleared name tells the destructor the file is in place and must stay.
    fresh_.clear();
    return {};
}

Result<void, ArchiveError> place_link(const Destination::Placement& at, const std::function<int(const char*)>& make) {
    if (auto r = refuse_folder_at(at.file); !r) return make_err(std::move(r).error());
    auto fresh = make_fresh(at, [&](const fs::path& p) { return make(p.c_str()); });
    if (!fresh) return make_err(std::move(fresh).error());
    struct stat made {};
    // Its device and inode are recorded so the fresh name can be recognised after the rename.
    const bool known = ::lstat(fresh->c_str(), &made) == 0;
    if (::rename(fresh->c_str(), at.file.c_str()) != 0) {
        // errno is kept before unlink, which may overwrite it.
        const int err = errno;
        ::unlink(fresh->c_str());
        return make_err(io_errno(err));
    }
    // A hard link onto a name of the same file renames nothing and leaves the fresh name.
    struct stat left {};
    if (known && ::lstat(fresh->c_str(), &left) == 0 && left.st_dev == made.st_dev && left.st_ino == made.st_ino)
        ::unlink(fresh->c_str());
    return {};
}

namespace {
ExtractSeams& seams() {
    static ExtractSeams s;
    return s;
}
}  // namespace

// Replaces all seams at once; an empty ExtractSeams turns them off.
void set_extract_seams(ExtractSeams s) { seams() = std::move(s); }
const ExtractSeams& extract_seams() { return seams(); }

Result<void, ArchiveError> ensure_room(const fs::path& dir, std::uint64_t declared) {
    // A declared size of zero needs no space check.
    if (declared == 0) return {};
    if (platform::free_bytes(dir) < declared) return make_err(io_errno(ENOSPC));
    return {};
}

ArchiveError grows_past_declared_size() { return io_text("entry data is larger than its declared size"); }

}  // namespace zyq::archive::detail
