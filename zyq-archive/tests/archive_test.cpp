#include "zyq/archive/archive.hpp"

#include "zyq/test/files.hpp"
#include "zyq/test/private_mounts.hpp"

#include <gtest/gtest.h>
#include <zip.h>
#include <zlib.h>

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <functional>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;
using zyq::test::read_file;
using zyq::test::TempDir;
using zyq::test::write_file;
using zyq::archive::ArchiveError;
using zyq::archive::ArchiveFormat;
using zyq::archive::detect_archive_format;
using zyq::archive::extract_archive;

namespace {

// Everything under `root`, as relative paths, for "nothing written here" checks.
std::vector<std::string> tree(const fs::path& root) {
    std::vector<std::string> out;
    if (!fs::exists(root)) return out;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it)
        out.push_back(fs::relative(it->path(), root).string());
    std::sort(out.begin(), out.end());
    return out;
}

// ---- ZIP fixtures, written with libzip ----

struct ZipEntry {
    std::string name;
    std::string data;  // ignored for names ending in '/'
    zip_int32_t method = ZIP_CM_DEFLATE;
    bool encrypt = false;
};

void make_zip(const fs::path& path, const std::vector<ZipEntry>& entries) {
    int err = 0;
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

// ---- ZIP fixtures written byte by byte, for header fields that libzip will not write ----

struct RawZipEntry {
    std::string name;
    std::string data;
    bool deflate = false;
    std::optional<std::uint32_t> declared_size = {};  // the uncompressed size in both headers
    std::string extra = {};                           // central and local extra fields
};

void put_le(std::string& out, std::uint64_t v, int n) {
    for (int i = 0; i < n; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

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

std::uint32_t crc_of(const std::string& s) {
    return static_cast<std::uint32_t>(crc32(crc32(0L, Z_NULL, 0), reinterpret_cast<const Bytef*>(s.data()), static_cast<uInt>(s.size())));
}

// An Info-ZIP Unicode path field that claims to belong to a stored name with CRC-32 `name_crc`.
std::string unicode_path_field(std::uint32_t name_crc, const std::string& utf8_name) {
    std::string f;
    put_le(f, 0x7075, 2);
    put_le(f, 5 + utf8_name.size(), 2);
    f.push_back('\x01');
    put_le(f, name_crc, 4);
    return f + utf8_name;
}

std::string raw_zip(const std::vector<RawZipEntry>& entries) {
    std::string body, central;
    for (const auto& e : entries) {
        const std::string stored = e.deflate ? raw_deflate(e.data) : e.data;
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

// ---- tar fixtures: raw ustar records, so every header field is under the test's control ----

struct TarEntry {
    std::string name;
    char type = '0';
    std::string data = {};
    std::string link = {};
    unsigned mode = 0644;
    long long mtime = 1600000000;
};

std::string octal(unsigned long long v, std::size_t width) {
    std::string s(width - 1, '0');
    for (std::size_t i = width - 1; i-- > 0 && v;) {
        s[i] = static_cast<char>('0' + (v & 7));
        v >>= 3;
    }
    return s + '\0';
}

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

// An old-GNU sparse entry ('S'): `data` holds the stored pieces back to back, `map` says where
// each lies in a file of `real_size` bytes; the rest is holes.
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
    out.append(1024, '\0');
    return out;
}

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
    std::string cmd = "gzip -c -n '" + (t / "in").string() + "' > '" + (t / "out").string() + "'";
    if (std::system(cmd.c_str()) != 0) throw std::runtime_error("gzip");
    return read_file(t / "out");
}

std::string message_of(const decltype(extract_archive("", ""))& r) { return r.ok() ? "<ok>" : r.error().message(); }

}  // namespace

TEST(DetectArchiveFormat, NamesAndEndings) {
    struct Case {
        const char* name;
        std::optional<ArchiveFormat> want;
    };
    const Case cases[] = {
        {"Data.TAR.GZ", ArchiveFormat::TarGz}, {"x.tgz", ArchiveFormat::TarGz}, {"tgz", ArchiveFormat::TarGz},
        {"backuptar.gz", ArchiveFormat::TarGz}, {"tar.gz", ArchiveFormat::TarGz}, {"a.tar", ArchiveFormat::Tar},
        {"tar", ArchiveFormat::Tar}, {"A.ZIP", ArchiveFormat::Zip}, {"zip", ArchiveFormat::Zip},
        {"7z", ArchiveFormat::SevenZip}, {"b.7Z", ArchiveFormat::SevenZip}, {"c.rar", ArchiveFormat::Rar},
        {"x.gz", std::nullopt}, {"x.tar.bz2", std::nullopt}, {"x.tar.xz", std::nullopt},
        {"x.tbz", std::nullopt}, {"z", std::nullopt}, {"", std::nullopt}, {"xzip", std::nullopt},
        {"x7z", std::nullopt}, {"notar", std::nullopt}, {"a.zip.txt", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(detect_archive_format(c.name), c.want) << c.name;
}

TEST(IsSafeEntryPath, TarRules) {
    for (const char* ok : {"a", "a/b", "./a", "a/./b", "a/", "dir/file.txt"})
        EXPECT_TRUE(zyq::archive::is_safe_entry_path(ok)) << ok;
    for (const char* bad : {"../a", "a/../b", "a/..", "..", "/etc/x", "\\x", "C:/x", "c:x", "a\\..\\b"})
        EXPECT_FALSE(zyq::archive::is_safe_entry_path(bad)) << bad;
}

TEST(ArchiveErrorText, VariantsAndCauses) {
    ArchiveError io(ArchiveError::Io{zyq::platform::IoError::from_errno(ENOENT)});
    EXPECT_EQ(io.message(), "I/O error: No such file or directory (os error 2)");
    EXPECT_EQ(io.chain().causes(), std::vector<std::string>{"No such file or directory (os error 2)"});

    ArchiveError zip(ArchiveError::Zip{zyq::archive::ZipError(zyq::archive::ZipError::Kind::Unsupported,
                                                              "Password required to decrypt file")});
    EXPECT_EQ(zip.message(), "ZIP error: unsupported Zip archive: Password required to decrypt file");
    EXPECT_EQ(zip.chain().causes().size(), 1u);
    EXPECT_EQ(ArchiveError(ArchiveError::Zip{zyq::archive::ZipError(zyq::archive::ZipError::Kind::Io)}).message(),
              "ZIP error: i/o error");

    EXPECT_EQ(ArchiveError(ArchiveError::UnsupportedFormat{"dl/file.bin"}).message(),
              "unsupported archive format for dl/file.bin");
    ArchiveError unsafe(ArchiveError::UnsafePath{"../x"});
    EXPECT_EQ(unsafe.message(), "unsafe archive entry path (traversal blocked): ../x");
    EXPECT_TRUE(unsafe.chain().causes().empty());
    EXPECT_EQ(ArchiveError(ArchiveError::ExternalTool{"boom\n"}).message(), "external tool failed: boom\n");
}

TEST(ExtractArchive, UnsupportedNameCreatesNothing) {
    TempDir t;
    write_file(t / "file.bin", "x");
    auto r = extract_archive(t / "file.bin", t / "out");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "unsupported archive format for " + (t / "file.bin").string());
    EXPECT_FALSE(fs::exists(t / "out"));
}

TEST(ExtractArchive, MissingArchiveIsIoAfterDestIsCreated) {
    TempDir t;
    for (const char* name : {"none.zip", "none.tar", "none.tar.gz"}) {
        auto r = extract_archive(t / name, t / "out");
        ASSERT_FALSE(r.ok()) << name;
        EXPECT_EQ(r.error().message(), "I/O error: No such file or directory (os error 2)") << name;
        EXPECT_TRUE(fs::is_directory(t / "out"));
    }
}

// ---------------------------------------------------------------- ZIP

TEST(ExtractZip, FilesAndFoldersByteIdentical) {
    TempDir t;
    std::string big(200000, '\0');
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 7919) % 251);
    make_zip(t / "a.zip", {{"top.txt", "hello"},
                           {"dir/", ""},
                           {"dir/sub/big.bin", big},
                           {"stored.bin", "stored bytes", ZIP_CM_STORE},
                           {"empty.txt", ""},
                           {"a/../b.txt", "dotted"}});
    write_file(t / "out/top.txt", std::string(100, 'z'));  // an existing file is truncated

    auto r = extract_archive(t / "a.zip", t / "out");
    ASSERT_TRUE(r.ok()) << message_of(r);
    const fs::path d = t / "out";
    EXPECT_EQ(*r, (std::vector<fs::path>{d / "top.txt", d / "dir/sub/big.bin", d / "stored.bin", d / "empty.txt",
                                         d / "a/../b.txt"}));
    EXPECT_EQ(read_file(d / "top.txt"), "hello");
    EXPECT_EQ(read_file(d / "dir/sub/big.bin"), big);
    EXPECT_EQ(read_file(d / "stored.bin"), "stored bytes");
    EXPECT_EQ(read_file(d / "empty.txt"), "");
    EXPECT_EQ(read_file(d / "b.txt"), "dotted");
    EXPECT_TRUE(fs::is_directory(d / "dir"));
    struct stat st {};
    ASSERT_EQ(::stat((d / "top.txt").c_str(), &st), 0);
    EXPECT_TRUE(st.st_mode & S_IWUSR);
}

TEST(ExtractZip, OnlyDirectoriesListsNothing) {
    TempDir t;
    make_zip(t / "d.zip", {{"x/", ""}, {"x/y/", ""}});
    auto r = extract_archive(t / "d.zip", t / "out");
    ASSERT_TRUE(r.ok()) << message_of(r);
    EXPECT_TRUE(r->empty());
    EXPECT_TRUE(fs::is_directory(t / "out/x/y"));
}

TEST(ExtractZip, TraversingNamesAreRefusedAndEarlierEntriesStay) {
    for (const std::string bad : {"../evil", "a/../../evil", "/abs/evil", "C:/evil", "..\\evil"}) {
        TempDir t;
        make_zip(t / "bad.zip", {{"first.txt", "1"}, {bad, "evil"}, {"after.txt", "2"}});
        auto r = extract_archive(t / "bad.zip", t / "dest/out");
        ASSERT_FALSE(r.ok()) << bad;
        EXPECT_EQ(r.error().message(), "unsafe archive entry path (traversal blocked): " + bad);
        EXPECT_EQ(tree(t / "dest"), (std::vector<std::string>{"out", "out/first.txt"})) << bad;
        EXPECT_FALSE(fs::exists("/abs/evil"));
    }
}

TEST(ExtractZip, EncryptedEntryIsRefused) {
    TempDir t;
    make_zip(t / "e.zip", {{"secret.txt", "data", ZIP_CM_DEFLATE, true}});
    auto r = extract_archive(t / "e.zip", t / "out");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "ZIP error: unsupported Zip archive: Password required to decrypt file");
    EXPECT_TRUE(tree(t / "out").empty());
}

TEST(ExtractZip, UnsupportedMethodIsRefused) {
    if (!zip_compression_method_supported(ZIP_CM_BZIP2, 1)) GTEST_SKIP() << "libzip without bzip2";
    TempDir t;
    make_zip(t / "m.zip", {{"x.txt", std::string(1000, 'x'), ZIP_CM_BZIP2}});
    auto r = extract_archive(t / "m.zip", t / "out");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "ZIP error: unsupported Zip archive: Compression method not supported");
}

TEST(ExtractZip, DamagedArchives) {
    TempDir t;
    make_zip(t / "ok.zip", {{"s.bin", "0123456789abcdef", ZIP_CM_STORE}});
    const std::string good = read_file(t / "ok.zip");

    // Data that no longer matches its CRC-32: written, then refused.
    std::string crc = good;
    crc[crc.find("0123456789abcdef")] = 'X';
    write_file(t / "crc.zip", crc);
    auto r = extract_archive(t / "crc.zip", t / "crc");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "I/O error: Invalid checksum");
    EXPECT_TRUE(fs::exists(t / "crc/s.bin"));

    // A local header without its signature.
    std::string header = good;
    ASSERT_EQ(header.compare(0, 4, "PK\x03\x04"), 0);
    header[3] = '\x09';
    write_file(t / "hdr.zip", header);
    r = extract_archive(t / "hdr.zip", t / "hdr");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "ZIP error: invalid Zip archive: Invalid local file header");

    // Not a ZIP at all.
    write_file(t / "junk.zip", "this is not a zip archive at all");
    r = extract_archive(t / "junk.zip", t / "junk");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message().rfind("ZIP error: invalid Zip archive: ", 0), 0u) << r.error().message();
    EXPECT_EQ(r.error().chain().causes().size(), 1u);
}

// A link already standing at an entry's output path is replaced, never written through.
TEST(ExtractArchive, SymlinkAtOutputPathIsReplacedNotFollowed) {
    for (const char* name : {"a.zip", "a.tar"}) {
        TempDir t;
        write_file(t / "outside.txt", "keep");
        fs::create_directories(t / "out");
        fs::create_symlink(t / "outside.txt", t / "out/f.txt");
        if (std::string(name) == "a.zip") {
            make_zip(t / name, {{"f.txt", "new"}});
        } else {
            write_file(t / name, tar_bytes({{"f.txt", '0', "new"}}));
        }
        auto r = extract_archive(t / name, t / "out");
        ASSERT_TRUE(r.ok()) << name << ": " << message_of(r);
        EXPECT_EQ(read_file(t / "outside.txt"), "keep") << name;
        EXPECT_FALSE(fs::is_symlink(t / "out/f.txt")) << name;
        EXPECT_EQ(read_file(t / "out/f.txt"), "new") << name;
    }
}

TEST(ExtractZip, FolderInTheWayIsIo) {
    TempDir t;
    fs::create_directories(t / "out/f.txt");
    make_zip(t / "a.zip", {{"f.txt", "x"}});
    auto r = extract_archive(t / "a.zip", t / "out");
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().is<ArchiveError::Io>()) << r.error().message();
}

// ---------------------------------------------------------------- tar

TEST(ExtractTar, FilesModesTimesAndLinks) {
    TempDir t;
    const std::vector<TarEntry> entries = {
        {"dir/", '5', "", "", 0755},
        {"dir/a", '0', "alpha"},
        {"ro.txt", '0', "read only", "", 0444},
        {"epoch.txt", '0', "e", "", 0644, 0},
        {"hard", '1', "", "dir/a"},
        {"soft", '2', "", "dir/a"},
        {"fifo", '6', ""},
    };
    const std::string tar = tar_bytes(entries);
    write_file(t / "a.tar", tar);
    write_file(t / "a.tar.gz", gzip(tar));
    for (const char* name : {"a.tar", "a.tar.gz"}) {
        const fs::path d = t / (std::string(name) + ".out");
        fs::create_directories(d);
        write_file(d / "epoch.txt", "old");  // replaced by the entry
        auto r = extract_archive(t / name, d);
        ASSERT_TRUE(r.ok()) << name << ": " << message_of(r);
        EXPECT_EQ(*r, (std::vector<fs::path>{d / "dir/a", d / "ro.txt", d / "epoch.txt", d / "hard", d / "soft",
                                             d / "fifo"}));
        struct stat a {}, h {}, ro {}, ep {};
        ASSERT_EQ(::stat((d / "dir/a").c_str(), &a), 0);
        EXPECT_EQ(a.st_mtim.tv_sec, 1600000000);
        EXPECT_EQ(a.st_atim.tv_sec, 1600000000);
        EXPECT_EQ(read_file(d / "dir/a"), "alpha");
        ASSERT_EQ(::stat((d / "hard").c_str(), &h), 0);
        EXPECT_EQ(a.st_ino, h.st_ino);
        ASSERT_EQ(::stat((d / "ro.txt").c_str(), &ro), 0);
        EXPECT_EQ(ro.st_mode & 0222, 0u);
        EXPECT_EQ(read_file(d / "ro.txt"), "read only");
        ASSERT_EQ(::stat((d / "epoch.txt").c_str(), &ep), 0);
        EXPECT_EQ(ep.st_mtim.tv_sec, 1);
        EXPECT_EQ(read_file(d / "epoch.txt"), "e");
        EXPECT_TRUE(fs::is_symlink(d / "soft"));
        EXPECT_EQ(fs::read_symlink(d / "soft"), "dir/a");
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(d / "fifo")));
    }
}

TEST(ExtractTar, LongNamesAndPaxPaths) {
    TempDir t;
    const std::string long_name = std::string(120, 'n') + "/" + std::string(60, 'm') + ".txt";
    const std::vector<TarEntry> entries = {
        pax('x', "path", long_name), {"short", '0', "via pax"},
        TarEntry{"././@LongLink", 'L', long_name.substr(0, 120) + "/gnu.txt" + std::string(1, '\0')},
        {"ignored", '0', "via gnu"},
        pax('x', "path", "gr\xc3\xbc\xc3\x9f.txt"), {"ascii", '0', "utf-8 name"},
    };
    write_file(t / "l.tar", tar_bytes(entries));
    auto r = extract_archive(t / "l.tar", t / "out");
    ASSERT_TRUE(r.ok()) << message_of(r);
    ASSERT_EQ(r->size(), 3u);
    EXPECT_EQ(read_file(t / "out/gr\xc3\xbc\xc3\x9f.txt"), "utf-8 name");
    EXPECT_EQ(read_file(t / "out" / long_name), "via pax");
    EXPECT_EQ(read_file(t / "out" / (long_name.substr(0, 120) + "/gnu.txt")), "via gnu");
}

TEST(ExtractTar, GlobalHeaderWritesAndListsNothing) {
    TempDir t;
    write_file(t / "g.tar", tar_bytes({pax('g', "comment", "hello"), {"f", '0', "x"}}));
    auto r = extract_archive(t / "g.tar", t / "out");
    ASSERT_TRUE(r.ok()) << message_of(r);
    EXPECT_EQ(*r, std::vector<fs::path>{t / "out/f"});
    EXPECT_EQ(tree(t / "out"), std::vector<std::string>{"f"});
}

TEST(ExtractTar, UnsafePathsAreRefused) {
    for (const std::string bad : {"../evil", "a/../b.txt", "/abs/evil", "C:/evil"}) {
        TempDir t;
        write_file(t / "b.tar", tar_bytes({{"first", '0', "1"}, {bad, '0', "evil"}}));
        auto r = extract_archive(t / "b.tar", t / "dest/out");
        ASSERT_FALSE(r.ok()) << bad;
        EXPECT_EQ(r.error().message(), "unsafe archive entry path (traversal blocked): " + bad);
        EXPECT_EQ(tree(t / "dest"), (std::vector<std::string>{"out", "out/first"})) << bad;
    }
}

TEST(ExtractTar, HardLinkOutOfDestIsRefused) {
    TempDir t;
    write_file(t / "secret", "s");
    write_file(t / "h.tar", tar_bytes({{"l", '1', "", "../secret"}}));
    auto r = extract_archive(t / "h.tar", t / "out");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "unsafe archive entry path (traversal blocked): ../secret");
    // Through a symbolic link made by the archive itself.
    write_file(t / "h2.tar", tar_bytes({{"up", '2', "", ".."}, {"l", '1', "", "up/secret"}}));
    r = extract_archive(t / "h2.tar", t / "out2");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "unsafe archive entry path (traversal blocked): up/secret");
    EXPECT_FALSE(fs::exists(t / "out2/l"));
}

// A link pointing out, then an entry written through it: refused, nothing written outside.
TEST(ExtractSymlinkEscape, TarZipAndBothIntoOneFolder) {
    TempDir t;
    const fs::path outside = t / "outside";
    fs::create_directories(outside);
    const fs::path dest = t / "dest";

    write_file(t / "s.tar", tar_bytes({{"d", '2', "", outside.string()}, {"d/x", '0', "evil"}}));
    auto r = extract_archive(t / "s.tar", dest);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "unsafe archive entry path (traversal blocked): d/x");

    // Relative link climbing out, then a deeper path through it.
    write_file(t / "s2.tar", tar_bytes({{"up", '2', "", "../outside"}, {"up/new/x", '0', "evil"}}));
    r = extract_archive(t / "s2.tar", dest);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "unsafe archive entry path (traversal blocked): up/new/x");

    // The tar's links are now in dest: a ZIP extracted into the same folder may not use them.
    for (const std::string name : {"d/x", "up/y", "up/new/z", "d/../x"}) {
        make_zip(t / "z.zip", {{name, "evil"}});
        r = extract_archive(t / "z.zip", dest);
        ASSERT_FALSE(r.ok()) << name;
        EXPECT_EQ(r.error().message(), "unsafe archive entry path (traversal blocked): " + name);
    }
    // A link to a folder inside dest, then ".." through it, may not climb out either.
    write_file(t / "self.tar", tar_bytes({{"self", '2', "", "."}}));
    ASSERT_TRUE(extract_archive(t / "self.tar", dest).ok());
    make_zip(t / "z2.zip", {{"self/new/../../x", "evil"}});
    r = extract_archive(t / "z2.zip", dest);
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().is<ArchiveError::UnsafePath>()) << r.error().message();

    EXPECT_TRUE(tree(outside).empty());
    EXPECT_FALSE(fs::exists(t / "x"));
    EXPECT_FALSE(fs::exists(t / "new"));
}

TEST(ExtractTar, LinkInsideDestIsFollowed) {
    TempDir t;
    write_file(t / "in.tar", tar_bytes({{"real/", '5', ""}, {"alias", '2', "", "real"}, {"alias/f", '0', "ok"}}));
    auto r = extract_archive(t / "in.tar", t / "out");
    ASSERT_TRUE(r.ok()) << message_of(r);
    EXPECT_EQ(read_file(t / "out/real/f"), "ok");
}

TEST(ExtractTar, GzipOnlyFirstMemberAndDamage) {
    TempDir t;
    // The first member's tar has no end marker, so the second member would add an entry.
    std::string first = tar_record({"one", '0', "1"});
    std::string second = tar_bytes({{"two", '0', "2"}});
    write_file(t / "m.tar.gz", gzip(first) + gzip(second));
    auto r = extract_archive(t / "m.tar.gz", t / "m");
    ASSERT_TRUE(r.ok()) << message_of(r);
    EXPECT_EQ(*r, std::vector<fs::path>{t / "m/one"});

    write_file(t / "bad.tgz", "definitely not gzip data");
    r = extract_archive(t / "bad.tgz", t / "bad");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message().rfind("I/O error: ", 0), 0u);
    EXPECT_TRUE(tree(t / "bad").empty());

    std::string gz = gzip(tar_bytes({{"f", '0', std::string(5000, 'q')}}));
    write_file(t / "cut.tar.gz", gz.substr(0, gz.size() / 2));
    r = extract_archive(t / "cut.tar.gz", t / "cut");
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().is<ArchiveError::Io>());
}

TEST(ExtractTar, NotATarAndFolderInTheWay) {
    TempDir t;
    write_file(t / "junk.tar", std::string(2048, 'j'));
    auto r = extract_archive(t / "junk.tar", t / "junk");
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().is<ArchiveError::Io>()) << r.error().message();

    fs::create_directories(t / "out/f/inner");
    write_file(t / "f.tar", tar_bytes({{"f", '0', "x"}}));
    r = extract_archive(t / "f.tar", t / "out");
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().is<ArchiveError::Io>()) << r.error().message();
}

// ---------------------------------------------------------------- 7z and rar

namespace {

class PathGuard {
public:
    explicit PathGuard(const fs::path& first) : old_(std::getenv("PATH") ? std::getenv("PATH") : "") {
        ::setenv("PATH", (first.string() + ":" + old_).c_str(), 1);
    }
    ~PathGuard() { ::setenv("PATH", old_.c_str(), 1); }

private:
    std::string old_;
};

// A stand-in `7z` that records its arguments, writes to standard error and exits as told.
void fake_7z(const fs::path& bin, const fs::path& log, int status, const std::string& err) {
    fs::create_directories(bin);
    write_file(bin / "7z", "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" + log.string() +
                                "'\necho out-text\nprintf '" + err + "' >&2\nexit " + std::to_string(status) + "\n");
    fs::permissions(bin / "7z", fs::perms::owner_all);
}

}  // namespace

TEST(Extract7z, RealSevenZipRoundTrip) {
    if (std::system("command -v 7z >/dev/null 2>&1") != 0) GTEST_SKIP() << "7z not installed";
    TempDir t;
    fs::create_directories(t / "src/sub");
    write_file(t / "src/a.txt", "seven");
    std::string bin(70000, '\0');
    for (std::size_t i = 0; i < bin.size(); ++i) bin[i] = static_cast<char>(i * 31 % 256);
    write_file(t / "src/sub/b.bin", bin);
    fs::permissions(t / "src/sub/b.bin", fs::perms(0750));
    std::string cmd = "cd '" + (t / "src").string() + "' && 7z a -bd '" + (t / "x.7z").string() + "' a.txt sub >/dev/null";
    ASSERT_EQ(std::system(cmd.c_str()), 0);

    auto r = extract_archive(t / "x.7z", t / "out");
    ASSERT_TRUE(r.ok()) << message_of(r);
    EXPECT_TRUE(r->empty());
    EXPECT_EQ(read_file(t / "out/a.txt"), "seven");
    EXPECT_EQ(read_file(t / "out/sub/b.bin"), bin);
    EXPECT_EQ(fs::status(t / "out/sub/b.bin").permissions() & fs::perms::all, fs::perms(0750));

    write_file(t / "broken.7z", "7z but not really");
    r = extract_archive(t / "broken.7z", t / "broken");
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().is<ArchiveError::ExternalTool>()) << r.error().message();
}

TEST(Extract7z, RarThroughFakeProgramArgumentsAndFailures) {
    TempDir t;
    fake_7z(t / "bin", t / "args", 0, "");
    PathGuard path(t / "bin");
    write_file(t / "-rf.rar", "rar");

    auto r = extract_archive(t / "-rf.rar", t / "out dir");
    ASSERT_TRUE(r.ok()) << message_of(r);
    EXPECT_TRUE(r->empty());
    EXPECT_EQ(read_file(t / "args"),
              "x\n-y\n-o" + (t / "out dir").string() + "\n--\n" + (t / "-rf.rar").string() + "\n");

    fake_7z(t / "bin", t / "args", 2, "ERROR: Can not open the file as archive\\n\\377");
    r = extract_archive(t / "-rf.rar", t / "out dir");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "external tool failed: ERROR: Can not open the file as archive\n\xEF\xBF\xBD");

    fake_7z(t / "bin", t / "args", 1, "warning only");
    r = extract_archive(t / "x.7z", t / "o2");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "external tool failed: warning only");
}

TEST(Extract7z, MissingProgramIsIo) {
    TempDir t;
    const char* old = std::getenv("PATH");
    const std::string saved = old ? old : "";
    ::setenv("PATH", (t / "empty").c_str(), 1);
    write_file(t / "a.rar", "rar");
    auto r = extract_archive(t / "a.rar", t / "out");
    ::setenv("PATH", saved.c_str(), 1);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "I/O error: No such file or directory (os error 2)");
}

// ---------------------------------------------------------------- hostile archives

TEST(ExtractZip, UnicodePathFieldMustMatchTheStoredName) {
    const std::string u_name = "\xc3\xbc.txt";  // "ü.txt"
    {
        // A field made for this stored name gives the entry its Unicode name.
        TempDir t;
        write_file(t / "ok.zip", raw_zip({{"u.txt", "data", false, {}, unicode_path_field(crc_of("u.txt"), u_name)}}));
        auto r = extract_archive(t / "ok.zip", t / "out");
        ASSERT_TRUE(r.ok()) << message_of(r);
        EXPECT_EQ(tree(t / "out"), (std::vector<std::string>{u_name}));
    }
    {
        // A field whose checksum belongs to another name: the whole archive is refused, so not
        // even the entry before it is written.
        TempDir t;
        write_file(t / "bad.zip", raw_zip({{"first.txt", "1"},
                                           {"u.txt", "data", false, {}, unicode_path_field(crc_of("other"), u_name)}}));
        auto r = extract_archive(t / "bad.zip", t / "out");
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().message(),
                  "ZIP error: invalid Zip archive: Unicode path extra field does not match the file name");
        EXPECT_TRUE(tree(t / "out").empty());
    }
}

TEST(ExtractArchive, NoEntryGrowsPastItsDeclaredSize) {
    TempDir t;
    // A megabyte of zeros whose headers say 10 bytes.
    write_file(t / "bomb.zip", raw_zip({{"b.bin", std::string(1 << 20, '\0'), true, 10u}}));
    auto r = extract_archive(t / "bomb.zip", t / "zip");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "I/O error: entry data is larger than its declared size");
    EXPECT_LE(fs::file_size(t / "zip/b.bin"), 10u);

    // A sparse map that puts data past the entry's real size.
    std::string tar = gnu_sparse_record("s.bin", 8, {{1 << 20, 3}}, "abc");
    tar.append(1024, '\0');
    write_file(t / "bomb.tar", tar);
    r = extract_archive(t / "bomb.tar", t / "tar");
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().is<ArchiveError::Io>()) << r.error().message();
    if (fs::exists(t / "tar/s.bin")) {
        EXPECT_LE(fs::file_size(t / "tar/s.bin"), 8u);
    }
}

TEST(ExtractTar, SparseEntriesKeepTheirFullSizeWithHolesAsZeros) {
    TempDir t;
    std::string tar = gnu_sparse_record("holes.bin", 1 << 20, {{1 << 20, 0}}, "") +
                      gnu_sparse_record("part.bin", 8192, {{0, 2}, {4096, 3}}, "ABxyz") +
                      tar_record({"after.txt", '0', "plain"});
    tar.append(1024, '\0');
    write_file(t / "s.tar", tar);
    auto r = extract_archive(t / "s.tar", t / "out");
    ASSERT_TRUE(r.ok()) << message_of(r);
    EXPECT_EQ(r->size(), 3u);
    // Compared whole but reported by size, so a failure does not print a megabyte of zeros.
    const std::string holes = read_file(t / "out/holes.bin");
    EXPECT_EQ(holes.size(), 1u << 20);
    EXPECT_TRUE(holes == std::string(1 << 20, '\0'));
    std::string part(8192, '\0');
    part.replace(0, 2, "AB");
    part.replace(4096, 3, "xyz");
    EXPECT_TRUE(read_file(t / "out/part.bin") == part);
    EXPECT_EQ(read_file(t / "out/after.txt"), "plain");
}

namespace {

// Runs `body` in a child process that has a private mount namespace with a 1 MiB tmpfs at
// `mount_at`, so a full disk can be tried without touching the machine's. The body's text is
// handed back ("" for a pass); nullopt when no mount namespace can be had here.
std::optional<std::string> in_small_tmpfs(const fs::path& mount_at, const std::function<std::string()>& body) {
    int pipefd[2];
    if (::pipe(pipefd) != 0) return std::nullopt;
    pid_t pid = ::fork();
    if (pid == 0) {
        ::close(pipefd[0]);
        auto report = [&](const std::string& text, int code) {
            (void)!::write(pipefd[1], text.data(), text.size());
            std::_Exit(code);
        };
        if (!zyq::test::enter_private_mount_namespace()) report("", 77);
        if (::mount("tmpfs", mount_at.c_str(), "tmpfs", 0, "size=1m") != 0) report("", 77);
        report(body(), 0);
    }
    ::close(pipefd[1]);
    std::string text;
    char buf[512];
    for (ssize_t n; (n = ::read(pipefd[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
    ::close(pipefd[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (WIFEXITED(status) && WEXITSTATUS(status) == 77) return std::nullopt;
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "child ended abnormally";
    return text;
}

}  // namespace

// A small archive whose entry declares more than the disk has left: refused before the entry
// is created, and the entries before it stay.
TEST(ExtractArchive, EntryLargerThanFreeSpaceIsNotStarted) {
    TempDir t;
    const std::string two_mib(2 << 20, '\0');
    write_file(t / "bomb.zip", raw_zip({{"small.txt", "fits"}, {"big.bin", two_mib, true}}));
    std::string tar = tar_record({"small.txt", '0', "fits"}) + gnu_sparse_record("big.bin", 2 << 20, {{2 << 20, 0}}, "");
    tar.append(1024, '\0');
    write_file(t / "bomb.tar", tar);
    fs::create_directories(t / "disk");

    auto result = in_small_tmpfs(t / "disk", [&]() -> std::string {
        std::string problems;
        for (const char* name : {"bomb.zip", "bomb.tar"}) {
            const fs::path out = t / "disk" / name;
            auto r = extract_archive(t / name, out);
            if (r.ok()) problems += std::string(name) + ": extracted; ";
            else if (r.error().message() != "I/O error: No space left on device (os error 28)")
                problems += std::string(name) + ": " + r.error().message() + "; ";
            if (fs::exists(out / "big.bin")) problems += std::string(name) + ": big.bin was created; ";
            if (!fs::exists(out / "small.txt")) problems += std::string(name) + ": small.txt is missing; ";
        }
        return problems;
    });
    if (!result) GTEST_SKIP() << "no private mount namespace here";
    EXPECT_EQ(*result, "");
}
