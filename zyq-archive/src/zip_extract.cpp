#include "internal.hpp"

#include "zyq/platform/fd.hpp"

#include <zip.h>
#include <zlib.h>

#include <cerrno>
#include <fcntl.h>
#include <algorithm>
#include <cstdint>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

namespace zyq::archive::detail {
namespace {

constexpr std::size_t kCopyPiece = 8192;
constexpr const char* kPasswordRequired = "Password required to decrypt file";
constexpr const char* kMethodNotSupported = "Compression method not supported";
constexpr const char* kBadLocalHeader = "Invalid local file header";
constexpr const char* kUnicodePathMismatch = "Unicode path extra field does not match the file name";

ArchiveError zip_err(ZipError::Kind kind, std::string detail = {}) {
    return ArchiveError(ArchiveError::Zip{ZipError(kind, std::move(detail))});
}

// Maps a libzip error met while opening the archive or an entry.
ArchiveError from_libzip(zip_error_t* err, bool opening_entry) {
    switch (zip_error_code_zip(err)) {
        case ZIP_ER_READ:
        case ZIP_ER_SEEK:
        case ZIP_ER_OPEN:
        case ZIP_ER_TELL:
            return zip_err(ZipError::Kind::Io);
        case ZIP_ER_COMPNOTSUPP:
            return zip_err(ZipError::Kind::Unsupported, kMethodNotSupported);
        case ZIP_ER_ENCRNOTSUPP:
        case ZIP_ER_NOPASSWD:
        case ZIP_ER_WRONGPASSWD:
            return zip_err(ZipError::Kind::Unsupported, kPasswordRequired);
        case ZIP_ER_NOZIP:
        case ZIP_ER_INCONS:
            if (opening_entry) return zip_err(ZipError::Kind::Invalid, kBadLocalHeader);
            break;
        default:
            break;
    }
    return zip_err(ZipError::Kind::Invalid, zip_error_strerror(err));
}

struct ZipCloser {
    void operator()(zip_t* z) const { zip_discard(z); }
};
struct ZipFileCloser {
    void operator()(zip_file_t* f) const { zip_fclose(f); }
};

// Copies one opened entry into a new file under a fresh name beside `at.file`, checking its
// CRC-32 at the end, and renames it onto `at.file` once complete.
Result<void, ArchiveError> copy_entry(zip_file_t* entry, const zip_stat_t& st, const Destination::Placement& at) {
    auto file = EntryFile::create(at);
    if (!file) return make_err(std::move(file).error());
    char buf[kCopyPiece];
    uLong crc = crc32(0L, Z_NULL, 0);
    const std::uint64_t declared = (st.valid & ZIP_STAT_SIZE) ? st.size : UINT64_MAX;
    std::uint64_t written = 0;
    for (;;) {
        zip_int64_t n = zip_fread(entry, buf, sizeof buf);
        if (n < 0) {
            zip_error_t* err = zip_file_get_error(entry);
            if (zip_error_code_zip(err) == ZIP_ER_CRC) return make_err(io_text("Invalid checksum"));
            return make_err(io_text(zip_error_strerror(err)));
        }
        if (n == 0) break;
        if (static_cast<std::uint64_t>(n) > declared - written) return make_err(grows_past_declared_size());
        written += static_cast<std::uint64_t>(n);
        crc = crc32(crc, reinterpret_cast<const Bytef*>(buf), static_cast<uInt>(n));
        if (auto w = platform::write_all(file->fd(), buf, static_cast<std::size_t>(n)); !w)
            return make_err(io(std::move(w).error()));
        if (extract_seams().mid_entry) extract_seams().mid_entry(at.file);
    }
    if ((st.valid & ZIP_STAT_CRC) && crc != st.crc) return make_err(io_text("Invalid checksum"));
    return file->place();
}

// The depth rule for ZIP names: "a/../b" stays inside, "../b" and "a/../../b" leave.
bool zip_name_is_safe(std::string_view name) {
    if (name.find('\0') != std::string_view::npos) return false;
    if (!name.empty() && (name[0] == '/' || name[0] == '\\')) return false;
    if (name.size() >= 2 && name[1] == ':' &&
        ((name[0] >= 'A' && name[0] <= 'Z') || (name[0] >= 'a' && name[0] <= 'z')))
        return false;
    long depth = 0;
    std::size_t start = 0;
    while (start <= name.size()) {
        std::size_t end = name.find_first_of("/\\", start);
        if (end == std::string_view::npos) end = name.size();
        std::string_view part = name.substr(start, end - start);
        if (part == "..") {
            if (--depth < 0) return false;
        } else if (!part.empty() && part != ".") {
            ++depth;
        }
        start = end + 1;
    }
    return true;
}

std::uint64_t le(const unsigned char* p, int n) {
    std::uint64_t v = 0;
    for (int i = n - 1; i >= 0; --i) v = (v << 8) | p[i];
    return v;
}

bool read_at(int fd, std::uint64_t off, void* buf, std::size_t len) {
    return platform::pread_exact(fd, buf, len, off).ok();
}

// What we read from each central-directory record ourselves, in directory order (the order of
// libzip's indexes): libzip checks neither a local header's signature when it opens an entry
// nor tells when it drops a Unicode path field whose checksum does not match the name.
struct CentralRecord {
    std::uint64_t local_offset = 0;
    bool unicode_path_mismatch = false;
};

// An Info-ZIP Unicode path field (0x7075, version 1) names the entry only when its CRC-32
// matches the stored name; a mismatch means the archive was altered.
bool unicode_path_mismatch(const unsigned char* name, std::size_t name_len, const unsigned char* extra,
                           std::size_t extra_len) {
    std::size_t e = 0;
    while (e + 4 <= extra_len) {
        const std::size_t id = le(&extra[e], 2), len = le(&extra[e + 2], 2);
        if (e + 4 + len > extra_len) break;
        if (id == 0x7075 && len >= 5 && extra[e + 4] == 1) {
            const uLong crc = crc32(crc32(0L, Z_NULL, 0), name, static_cast<uInt>(name_len));
            if (crc != le(&extra[e + 5], 4)) return true;
        }
        e += 4 + len;
    }
    return false;
}

// Empty when the directory cannot be walked here; libzip, which has already read it, stays
// the judge of its structure then.
std::vector<CentralRecord> central_records(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0 || st.st_size < 22) return {};
    const std::uint64_t size = static_cast<std::uint64_t>(st.st_size);
    const std::uint64_t tail_len = std::min<std::uint64_t>(size, 65535 + 22);
    std::vector<unsigned char> tail(tail_len);
    if (!read_at(fd, size - tail_len, tail.data(), tail_len)) return {};
    std::size_t eocd = std::string::npos;
    for (std::size_t i = tail_len - 22 + 1; i-- > 0;) {
        if (tail[i] == 'P' && tail[i + 1] == 'K' && tail[i + 2] == 5 && tail[i + 3] == 6) {
            eocd = i;
            break;
        }
    }
    if (eocd == std::string::npos) return {};
    std::uint64_t count = le(&tail[eocd + 10], 2);
    std::uint64_t cd_size = le(&tail[eocd + 12], 4);
    std::uint64_t cd_off = le(&tail[eocd + 16], 4);
    if (count == 0xFFFF || cd_size == 0xFFFFFFFF || cd_off == 0xFFFFFFFF) {
        // ZIP64: the locator sits just before the end record and points at the ZIP64 end record.
        const std::uint64_t eocd_abs = size - tail_len + eocd;
        unsigned char loc[20], rec[56];
        if (eocd_abs < 20 || !read_at(fd, eocd_abs - 20, loc, sizeof loc) || le(loc, 4) != 0x07064b50) return {};
        if (!read_at(fd, le(loc + 8, 8), rec, sizeof rec) || le(rec, 4) != 0x06064b50) return {};
        count = le(rec + 32, 8);
        cd_size = le(rec + 40, 8);
        cd_off = le(rec + 48, 8);
    }
    if (cd_off > size || cd_size > size - cd_off || count > cd_size / 46) return {};
    std::vector<unsigned char> cd(cd_size);
    if (!read_at(fd, cd_off, cd.data(), cd_size)) return {};
    std::vector<CentralRecord> records;
    std::size_t pos = 0;
    for (std::uint64_t i = 0; i < count; ++i) {
        if (pos + 46 > cd.size() || le(&cd[pos], 4) != 0x02014b50) return {};
        const std::size_t name_len = le(&cd[pos + 28], 2), extra_len = le(&cd[pos + 30], 2),
                          comment_len = le(&cd[pos + 32], 2);
        if (pos + 46 + name_len + extra_len + comment_len > cd.size()) return {};
        std::uint64_t offset = le(&cd[pos + 42], 4);
        if (offset == 0xFFFFFFFF) {
            // The ZIP64 extra field holds, in order, those of the sizes and offset that overflowed.
            std::size_t skip = (le(&cd[pos + 24], 4) == 0xFFFFFFFF ? 8 : 0) + (le(&cd[pos + 20], 4) == 0xFFFFFFFF ? 8 : 0);
            std::size_t e = pos + 46 + name_len, end = e + extra_len;
            bool found = false;
            while (e + 4 <= end) {
                const std::size_t id = le(&cd[e], 2), len = le(&cd[e + 2], 2);
                if (e + 4 + len > end) break;
                if (id == 0x0001 && skip + 8 <= len) {
                    offset = le(&cd[e + 4 + skip], 8);
                    found = true;
                    break;
                }
                e += 4 + len;
            }
            if (!found) return {};
        }
        records.push_back(CentralRecord{
            offset, unicode_path_mismatch(&cd[pos + 46], name_len, &cd[pos + 46 + name_len], extra_len)});
        pos += 46 + name_len + extra_len + comment_len;
    }
    return records;
}

bool local_header_ok(int fd, const std::vector<CentralRecord>& records, zip_uint64_t index) {
    if (index >= records.size()) return true;
    unsigned char sig[4];
    return read_at(fd, records[index].local_offset, sig, sizeof sig) && le(sig, 4) == 0x04034b50;
}

}  // namespace

Result<Paths, ArchiveError> extract_zip(const fs::path& archive, const Destination& dest) {
    auto fd = platform::open_fd(archive, O_RDONLY);
    if (!fd) return make_err(io(std::move(fd).error().at(archive)));
    // A second handle for the signature checks; libzip owns `fd` once it has opened the archive.
    platform::UniqueFd check(::fcntl(fd->get(), F_DUPFD_CLOEXEC, 0));
    if (!check) return make_err(io_errno(errno));
    int code = 0;
    std::unique_ptr<zip_t, ZipCloser> za(zip_fdopen(fd->get(), ZIP_RDONLY, &code));
    if (za) fd->release();
    if (!za) {
        zip_error_t err;
        zip_error_init_with_code(&err, code);
        ArchiveError e = from_libzip(&err, false);
        zip_error_fini(&err);
        return make_err(std::move(e));
    }

    const std::vector<CentralRecord> records = central_records(check.get());
    // Refused as a whole, as when the directory is read: no entry of such an archive is written.
    for (const auto& r : records) {
        if (r.unicode_path_mismatch) return make_err(zip_err(ZipError::Kind::Invalid, kUnicodePathMismatch));
    }
    Paths written;
    const zip_int64_t count = zip_get_num_entries(za.get(), 0);
    for (zip_int64_t i = 0; i < count; ++i) {
        const auto index = static_cast<zip_uint64_t>(i);
        zip_stat_t st;
        zip_stat_init(&st);
        if (zip_stat_index(za.get(), index, 0, &st) != 0) return make_err(from_libzip(zip_get_error(za.get()), true));
        // Refuse what we cannot read before libzip touches the entry's data.
        if ((st.valid & ZIP_STAT_ENCRYPTION_METHOD) && st.encryption_method != ZIP_EM_NONE)
            return make_err(zip_err(ZipError::Kind::Unsupported, kPasswordRequired));
        if ((st.valid & ZIP_STAT_COMP_METHOD) && st.comp_method != ZIP_CM_STORE && st.comp_method != ZIP_CM_DEFLATE)
            return make_err(zip_err(ZipError::Kind::Unsupported, kMethodNotSupported));
        if (!local_header_ok(check.get(), records, index))
            return make_err(zip_err(ZipError::Kind::Invalid, kBadLocalHeader));
        std::unique_ptr<zip_file_t, ZipFileCloser> entry(zip_fopen_index(za.get(), index, 0));
        if (!entry) return make_err(from_libzip(zip_get_error(za.get()), true));

        // UTF-8 when the entry says so (or carries a matching Unicode path field), else code page 437.
        const char* raw_name = zip_get_name(za.get(), index, ZIP_FL_ENC_STRICT);
        if (!raw_name) return make_err(from_libzip(zip_get_error(za.get()), false));
        const std::string name(raw_name);
        if (!zip_name_is_safe(name)) return make_err(unsafe(name));

        const bool is_dir = !name.empty() && (name.back() == '/' || name.back() == '\\');
        auto placed = dest.place_entry(name, is_dir);
        if (!placed) return make_err(at(std::move(placed).error(), dest.path() / name));
        if (!*placed) continue;  // a folder
        const fs::path shown = dest.path() / name;
        if (auto r = ensure_room((*placed)->dir, (st.valid & ZIP_STAT_SIZE) ? st.size : 0); !r)
            return make_err(at(std::move(r).error(), shown));
        if (auto c = copy_entry(entry.get(), st, **placed); !c) return make_err(at(std::move(c).error(), shown));
        written.push_back(dest.path() / name);
        if (extract_seams().after_entry) extract_seams().after_entry(written.back());
    }
    return written;
}

}  // namespace zyq::archive::detail
