#include "internal.hpp"

#include "zyq/platform/volumes.hpp"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace zyq::archive::detail {

namespace {

// Splits an entry path at '/' (the only separator on this system), dropping empty parts.
std::vector<std::string> split_path(std::string_view path) {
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

std::optional<fs::path> resolve(const fs::path& p, int& err) {
    char buf[PATH_MAX];
    if (::realpath(p.c_str(), buf) == nullptr) {
        err = errno;
        return std::nullopt;
    }
    return fs::path(buf);
}

}  // namespace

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

bool Destination::contains(const fs::path& resolved) const {
    auto [mine, theirs] = std::mismatch(real_.begin(), real_.end(), resolved.begin(), resolved.end());
    return mine == real_.end();
}

// Walks `dirs` (names, "." and "..") from the destination and returns the resolved folder, or
// nullopt when a folder on the way is missing and `create` is not set.
Result<std::optional<fs::path>, ArchiveError> Destination::walk(const std::vector<std::string>& dirs,
                                                                bool create, const std::string& entry) const {
    fs::path cur = real_;
    std::size_t missing_depth = 0;  // folders below `cur` that do not exist yet (dry pass only)
    for (const auto& part : dirs) {
        if (part.empty() || part == ".") continue;
        if (part == "..") {
            if (missing_depth > 0) {
                --missing_depth;
                continue;
            }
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
        if (::lstat(next.c_str(), &st) != 0) {
            if (errno != ENOENT) return make_err(io_errno(errno));
            if (!create) {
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
    auto dry = walk(dirs, false, entry);
    if (!dry) return make_err(std::move(dry).error());
    auto wet = walk(dirs, true, entry);
    if (!wet) return make_err(std::move(wet).error());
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
    if (!*dir) return make_err(io_errno(ENOENT));
    return output_in(**dir, last);
}

Result<void, ArchiveError> clear_output(const fs::path& file, bool any_file) {
    struct stat st {};
    if (::lstat(file.c_str(), &st) != 0) {
        if (errno == ENOENT) return {};
        return make_err(io_errno(errno));
    }
    if (S_ISDIR(st.st_mode)) return {};  // opening it as a file fails with the right error
    if (S_ISLNK(st.st_mode) || any_file) {
        if (::unlink(file.c_str()) != 0) return make_err(io_errno(errno));
    }
    return {};
}

Result<void, ArchiveError> ensure_room(const fs::path& dir, std::uint64_t declared) {
    if (declared == 0) return {};
    if (platform::free_bytes(dir) < declared) return make_err(io_errno(ENOSPC));
    return {};
}

ArchiveError grows_past_declared_size() { return io_text("entry data is larger than its declared size"); }

}  // namespace zyq::archive::detail
