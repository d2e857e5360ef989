#include "internal.hpp"

#include "zyq/platform/fd.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <zlib.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

namespace zyq::archive::detail {
namespace {

constexpr std::size_t kGzipInput = 32768;
constexpr std::size_t kInflatePiece = 65536;

// Feeds libarchive the inflated bytes of the first gzip member only; bytes after the end of
// that member are never read as archive data.
class GzipSource {
public:
    explicit GzipSource(int fd) : fd_(fd) {}
    ~GzipSource() {
        if (started_) inflateEnd(&zs_);
    }
    GzipSource(const GzipSource&) = delete;
    GzipSource& operator=(const GzipSource&) = delete;

    // The decoder's failure, kept because libarchive may take a failed first read for an
    // empty archive.
    const std::string& failure() const { return failure_; }

    // Called from libarchive's C frames, which no exception may cross: the only one possible
    // here, a failed allocation for an error text, ends the program through its terminate handler.
    static la_ssize_t read_cb(struct archive* a, void* self, const void** buf) noexcept {
        return static_cast<GzipSource*>(self)->read(a, buf);
    }

private:
    la_ssize_t read(struct archive* a, const void** buf) {
        if (!started_) {
            std::memset(&zs_, 0, sizeof zs_);
            if (inflateInit2(&zs_, 15 + 16) != Z_OK) {
                return fail(a, ENOMEM, "cannot start the gzip decoder");
            }
            started_ = true;
        }
        if (finished_) return 0;
        zs_.next_out = out_;
        zs_.avail_out = sizeof out_;
        while (zs_.avail_out == sizeof out_) {
            if (zs_.avail_in == 0) {
                auto n = platform::read_some(fd_, in_, sizeof in_);
                if (!n) return fail(a, n.error().code().value_or(EIO), n.error().message());
                if (*n == 0) return fail(a, EIO, "unexpected end of gzip stream");
                zs_.next_in = in_;
                zs_.avail_in = static_cast<uInt>(*n);
            }
            int rc = inflate(&zs_, Z_NO_FLUSH);
            if (rc == Z_STREAM_END) {
                finished_ = true;
                break;
            }
            if (rc != Z_OK) {
                return fail(a, EIO, std::string("corrupt gzip stream: ") + (zs_.msg ? zs_.msg : "invalid data"));
            }
        }
        *buf = out_;
        return static_cast<la_ssize_t>(sizeof out_ - zs_.avail_out);
    }

    la_ssize_t fail(struct archive* a, int code, std::string text) {
        failure_ = std::move(text);
        archive_set_error(a, code, "%s", failure_.c_str());
        return -1;
    }

    int fd_;
    std::string failure_;
    z_stream zs_{};
    bool started_ = false;
    bool finished_ = false;
    Bytef in_[kGzipInput];
    Bytef out_[kInflatePiece];
};

struct ArchiveFree {
    void operator()(struct archive* a) const { archive_read_free(a); }
};

ArchiveError reader_error(struct archive* a) {
    const char* text = archive_error_string(a);
    return io_text(text ? text : "archive read failed");
}

// Writes a regular entry's bytes to a new file under a fresh name beside `at.file`, then its
// time and read-only state, and renames it onto `at.file` once complete. The data comes in
// blocks at their offsets, so a sparse entry keeps its holes; the file is then set to the
// declared size, which also covers a hole at the end (an all-hole entry is all zeros).
Result<void, ArchiveError> write_file(struct archive* a, struct archive_entry* entry, const Destination::Placement& at) {
    const std::uint64_t declared =
        archive_entry_size_is_set(entry) && archive_entry_size(entry) > 0 ? static_cast<std::uint64_t>(archive_entry_size(entry)) : 0;
    auto file = EntryFile::create(at);
    if (!file) return make_err(std::move(file).error());
    const int fd = file->fd();
    for (;;) {
        const void* block = nullptr;
        std::size_t len = 0;
        la_int64_t offset = 0;
        int rc = archive_read_data_block(a, &block, &len, &offset);
        if (rc == ARCHIVE_EOF) break;
        if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN) return make_err(reader_error(a));
        if (len == 0) continue;
        if (offset < 0 || static_cast<std::uint64_t>(offset) > declared || len > declared - static_cast<std::uint64_t>(offset))
            return make_err(grows_past_declared_size());
        if (auto w = platform::pwrite_all(fd, block, len, static_cast<std::uint64_t>(offset)); !w)
            return make_err(io(std::move(w).error()));
        if (extract_seams().mid_entry) extract_seams().mid_entry(at.file);
    }
    if (::ftruncate(fd, static_cast<off_t>(declared)) != 0) return make_err(io_errno(errno));
    // Access and modification time from the entry; 0 would read as "unset", so it becomes 1 s.
    time_t mtime = archive_entry_mtime_is_set(entry) ? archive_entry_mtime(entry) : 0;
    if (mtime == 0) mtime = 1;
    struct timespec times[2];
    times[0].tv_sec = mtime;
    times[0].tv_nsec = 0;
    times[1] = times[0];
    if (::futimens(fd, times) != 0) return make_err(io_errno(errno));
    if ((archive_entry_mode(entry) & 0200) == 0) {
        struct stat st {};
        if (::fstat(fd, &st) != 0) return make_err(io_errno(errno));
        if (::fchmod(fd, st.st_mode & 07555) != 0) return make_err(io_errno(errno));
    }
    return file->place();
}

}  // namespace

Result<Paths, ArchiveError> extract_tar(const fs::path& archive, bool gzip, const Destination& dest) {
    auto archive_fd = platform::open_fd(archive, O_RDONLY);
    if (!archive_fd) return make_err(io(std::move(archive_fd).error().at(archive)));
    const int fd = archive_fd->get();

    std::unique_ptr<struct archive, ArchiveFree> a(archive_read_new());
    if (!a) return make_err(io_errno(ENOMEM));
    archive_read_support_format_tar(a.get());
    archive_read_support_format_empty(a.get());
    archive_read_support_filter_none(a.get());

    std::unique_ptr<GzipSource> gz;
    int rc;
    if (gzip) {
        gz = std::make_unique<GzipSource>(fd);
        rc = archive_read_open(a.get(), gz.get(), nullptr, &GzipSource::read_cb, nullptr);
    } else {
        rc = archive_read_open_fd(a.get(), fd, 10240);
    }
    if (gz && !gz->failure().empty()) return make_err(io_text(gz->failure()));
    if (rc != ARCHIVE_OK) return make_err(reader_error(a.get()));

    Paths written;
    struct archive_entry* entry = nullptr;
    for (;;) {
        rc = archive_read_next_header(a.get(), &entry);
        if (gz && !gz->failure().empty()) return make_err(io_text(gz->failure()));
        if (rc == ARCHIVE_EOF) break;
        if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN) return make_err(reader_error(a.get()));

        const char* raw = archive_entry_pathname(entry);
        if (!raw) raw = archive_entry_pathname_utf8(entry);
        if (!raw) return make_err(io_text("archive entry path cannot be read"));
        const std::string path(raw);
        if (!is_safe_entry_path(path)) return make_err(unsafe(path));

        const char* hardlink = archive_entry_hardlink(entry);
        auto placed = dest.place_entry(path, !hardlink && archive_entry_filetype(entry) == AE_IFDIR);
        if (!placed) return make_err(at(std::move(placed).error(), dest.path() / path));
        if (!*placed) continue;  // a folder
        const Destination::Placement& at = **placed;

        if (hardlink) {
            // The link's source must be a path inside the destination, reached without leaving it.
            const std::string link(hardlink);
            if (!is_safe_entry_path(link)) return make_err(unsafe(link));
            auto source = dest.find_entry(link);
            if (!source) return make_err(std::move(source).error());
            auto made = place_link(at, [&](const char* fresh) { return ::linkat(AT_FDCWD, source->c_str(), AT_FDCWD, fresh, 0); });
            if (!made) return make_err(std::move(made).error());
        } else if (archive_entry_filetype(entry) == AE_IFLNK) {
            const char* link_target = archive_entry_symlink(entry);
            if (!link_target) link_target = archive_entry_symlink_utf8(entry);
            if (!link_target) return make_err(io_text("archive entry link target cannot be read"));
            auto made = place_link(at, [&](const char* fresh) { return ::symlink(link_target, fresh); });
            if (!made) return make_err(std::move(made).error());
        } else {
            // Regular files and every type without special handling become plain files.
            const la_int64_t declared = archive_entry_size_is_set(entry) ? archive_entry_size(entry) : 0;
            if (auto r = ensure_room(at.dir, declared > 0 ? static_cast<std::uint64_t>(declared) : 0); !r)
                return make_err(detail::at(std::move(r).error(), dest.path() / path));
            if (auto w = write_file(a.get(), entry, at); !w)
                return make_err(detail::at(std::move(w).error(), dest.path() / path));
        }
        written.push_back(dest.path() / path);
        if (extract_seams().after_entry) extract_seams().after_entry(written.back());
    }
    return written;
}

}  // namespace zyq::archive::detail
