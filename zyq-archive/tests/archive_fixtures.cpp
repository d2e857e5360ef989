/*
 * Builds the inputs and checks for the archive extraction tests. ZIP files come either from libzip
 * or from bytes assembled by hand, so a test can set header fields that libzip would not write,
 * such as a smaller declared size or a chosen extra field. Tar streams are assembled record by
 * record, including pax and GNU sparse headers, and gzip output comes from the system gzip tool.
 * After extraction, a test lists the result tree with the random suffix of temporary names masked,
 * so two runs compare equal.
 */
#include "archive_fixtures.hpp"

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <regex>
#include <stdexcept>

#include "zyq/test/child.hpp"

namespace zyq::archive::fixtures {

namespace {

// Writes the low n bytes of v, least significant first; v = 0x0102 with n = 2 appends 0x02 then
// 0x01.
void put_le(std::string& out, std::uint64_t v, int n) {
    for (int i = 0; i < n; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

// Window bits of -15 give raw deflate with no zlib header or trailer, which is what ZIP method 8
// stores. The output is sized by deflateBound so that one Z_FINISH call finishes, and it is then
// cut to total_out.
std::string raw_deflate(const std::string& data) {
    z_stream zs{};
    if (deflateInit2(&zs, Z_BEST_COMPRESSION, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) throw std::runtime_error("deflate");
    std::string out(deflateBound(&zs, data.size()), '\0');
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    zs.avail_in = static_cast<uInt>(data.size());
    zs.next_out = reinterpret_cast<Bytef*>(out.data());
    zs.avail_out = static_cast<uInt>(out.size());
    if (deflate(&zs, Z_FINISH) != Z_STREAM_END) throw std::runtime_error("deflate");
    out.resize(zs.total_out);
    deflateEnd(&zs);
    return out;
}

// Produces width-1 zero-padded octal digits plus a NUL; octal(0644, 8) gives "0000644\0". Digits
// that do not fit in width-1 are dropped.
std::string octal(unsigned long long v, std::size_t width) {
    std::string s(width - 1, '0');
    for (std::size_t i = width - 1; i-- > 0 && v;) {
        s[i] = static_cast<char>('0' + (v & 7));
        v >>= 3;
    }
    return s + '\0';
}

}  // namespace

std::vector<std::string> tree(const fs::path& root) {
    std::vector<std::string> out;
    if (!fs::exists(root)) return out;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it)
        out.push_back(it->path().lexically_relative(root).string());  // links named, not followed
    std::sort(out.begin(), out.end());
    return out;
}

std::vector<std::string> tree_with_fresh_names(const fs::path& root) {
    // Matches a name component ".zyq-extract." followed by six letters or digits. $1 keeps the
    // slash that follows, and the list is sorted again because masking can change the order.
    static const std::regex fresh(R"(\.zyq-extract\.[A-Za-z0-9]{6}(/|$))");
    std::vector<std::string> out = tree(root);
    for (auto& name : out) name = std::regex_replace(name, fresh, ".zyq-extract.XXXXXX$1");
    std::sort(out.begin(), out.end());
    return out;
}

void make_zip(const fs::path& path, const std::vector<ZipEntry>& entries) {
    int err = 0;
    // The buffer source is given no ownership, so each entry's data must stay alive until
    // zip_close, which is when libzip writes the archive.
    zip_t* za = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
    ASSERT_NE(za, nullptr);
    for (const auto& e : entries) {
        zip_int64_t idx;
        if (!e.name.empty() && e.name.back() == '/') {
            idx = zip_dir_add(za, e.name.c_str(), ZIP_FL_ENC_UTF_8);
        } else {
            zip_source_t* src = zip_source_buffer(za, e.data.data(), e.data.size(), 0);
            idx = zip_file_add(za, e.name.c_str(), src, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE);
            ASSERT_GE(idx, 0) << zip_strerror(za);
            ASSERT_EQ(zip_set_file_compression(za, idx, e.method, 0), 0) << zip_strerror(za);
            if (e.encrypt) {
                ASSERT_EQ(zip_file_set_encryption(za, idx, ZIP_EM_AES_256, "secret"), 0) << zip_strerror(za);
            }
        }
        ASSERT_GE(idx, 0) << zip_strerror(za);
    }
    ASSERT_EQ(zip_close(za), 0);
}

std::uint32_t crc_of(const std::string& s) {
    return static_cast<std::uint32_t>(crc32(crc32(0L, Z_NULL, 0), reinterpret_cast<const Bytef*>(s.data()), static_cast<uInt>(s.size())));
}

// Builds an Info-ZIP Unicode path field: id 0x7075, length 5 plus the name, version 1, a CRC-32
// and the UTF-8 name. A test that passes a CRC not matching the stored name gets an archive that
// extract_zip refuses as a whole.
std::string unicode_path_field(std::uint32_t name_crc, const std::string& utf8_name) {
    std::string f;
    put_le(f, 0x7075, 2);
    put_le(f, 5 + utf8_name.size(), 2);
    f.push_back('\x01');
    put_le(f, name_crc, 4);
    return f + utf8_name;
}

// Uses one lambda for the local header and the central record so their shared fields cannot
// differ. Offsets and sizes are 32-bit, with no ZIP64. The central directory follows the bodies
// directly, so its offset is body.size().
std::string raw_zip(const std::vector<RawZipEntry>& entries) {
    std::string body, central;
    for (const auto& e : entries) {
        const std::string stored = e.deflate ? raw_deflate(e.data) : e.data;
        // A set declared_size replaces the real uncompressed size in both headers, while the CRC
        // still covers the real data.
        const std::uint32_t usize = e.declared_size.value_or(static_cast<std::uint32_t>(e.data.size()));
        auto fields = [&](std::string& out) {
            put_le(out, 20, 2);                     // version needed
            put_le(out, 0, 2);                      // flags
            put_le(out, e.deflate ? 8 : 0, 2);      // method
            put_le(out, 0, 4);                      // time and date
            put_le(out, crc_of(e.data), 4);
            put_le(out, stored.size(), 4);
            put_le(out, usize, 4);
            put_le(out, e.name.size(), 2);
            put_le(out, e.extra.size(), 2);
        };
        const std::size_t offset = body.size();
        put_le(body, 0x04034b50, 4);
        fields(body);
        body += e.name + e.extra + stored;
        put_le(central, 0x02014b50, 4);
        put_le(central, 20, 2);  // version made by
        fields(central);
        put_le(central, 0, 2);   // comment length
        put_le(central, 0, 2);   // disk
        put_le(central, 0, 2);   // internal attributes
        put_le(central, 0, 4);   // external attributes
        put_le(central, offset, 4);
        central += e.name + e.extra;
    }
    std::string out = body + central;
    put_le(out, 0x06054b50, 4);
    put_le(out, 0, 4);
    put_le(out, entries.size(), 2);
    put_le(out, entries.size(), 2);
    put_le(out, central.size(), 4);
    put_le(out, body.size(), 4);
    put_le(out, 0, 2);
    return out;
}

// The checksum is summed with its field set to eight spaces, then written as six digits and a NUL,
// which leaves the eighth byte a space. The data is padded to a multiple of 512: 700 bytes get 324
// zero bytes.
std::string tar_record(const TarEntry& e) {
    std::string h(512, '\0');
    auto put = [&](std::size_t off, const std::string& s) { std::memcpy(&h[off], s.data(), s.size()); };
    put(0, e.name.substr(0, 100));
    put(100, octal(e.mode, 8));
    put(108, octal(0, 8));
    put(116, octal(0, 8));
    put(124, octal(e.data.size(), 12));
    put(136, octal(static_cast<unsigned long long>(e.mtime), 12));
    put(148, std::string(8, ' '));
    h[156] = e.type;
    put(157, e.link.substr(0, 100));
    put(257, std::string("ustar\0" "00", 8));
    unsigned sum = 0;
    for (unsigned char c : h) sum += c;
    put(148, octal(sum, 7));
    std::string out = h + e.data;
    out.append((512 - e.data.size() % 512) % 512, '\0');
    return out;
}

// Old GNU sparse form: magic "ustar  \0", up to four (offset, size) pairs at 386 in 24-byte steps,
// and the real size at 483. Pairs past four are dropped, and the checksum is redone after the
// edits.
std::string gnu_sparse_record(const std::string& name, unsigned long long real_size,
                              const std::vector<std::pair<unsigned long long, unsigned long long>>& map,
                              const std::string& data) {
    std::string rec = tar_record(TarEntry{name, 'S', data});
    auto put = [&](std::size_t off, const std::string& v) { std::memcpy(&rec[off], v.data(), v.size()); };
    put(257, std::string("ustar  \0", 8));
    for (std::size_t i = 0; i < map.size() && i < 4; ++i) {
        put(386 + i * 24, octal(map[i].first, 12));
        put(398 + i * 24, octal(map[i].second, 12));
    }
    put(483, octal(real_size, 12));
    put(148, std::string(8, ' '));
    unsigned sum = 0;
    for (std::size_t i = 0; i < 512; ++i) sum += static_cast<unsigned char>(rec[i]);
    put(148, octal(sum, 7));
    return rec;
}

std::string tar_bytes(const std::vector<TarEntry>& entries) {
    std::string out;
    for (const auto& e : entries) out += tar_record(e);
    // Two zero blocks mark the end of the archive.
    out.append(1024, '\0');
    return out;
}

// The length prefix counts its own digits. " path=a\n" is 8 bytes, so len is 10, and "10" adds 2
// digits to make 10. A 98-byte record first gets 100, whose 3 digits raise the length to 101.
TarEntry pax(char type, const std::string& key, const std::string& value) {
    std::string rec = " " + key + "=" + value + "\n";
    std::size_t len = rec.size() + 2;
    if (std::to_string(len).size() + rec.size() != len) ++len;
    rec = std::to_string(len) + rec;
    return TarEntry{"pax_header", type, rec, "", 0644, 0};
}

std::string gzip(const std::string& data) {
    TempDir t;
    write_file(t / "in", data);
    // -n leaves out the name and timestamp so the output is the same on every run, and -c sends it
    // to stdout.
    const auto r = zyq::test::run("/usr/bin/env", {"gzip", "-c", "-n", (t / "in").string()});
    if (r.status != 0) throw std::runtime_error("gzip: " + r.err);
    return r.out;
}

}  // namespace zyq::archive::fixtures
