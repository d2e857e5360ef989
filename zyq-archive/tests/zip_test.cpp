// ZIP extraction, with libzip, against archives written by libzip or byte by byte.
#include "zyq/archive/archive.hpp"

#include "archive_fixtures.hpp"

#include <gtest/gtest.h>
#include <zip.h>

#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <vector>

using namespace zyq::archive::fixtures;

TEST(ExtractZip, FilesAndFoldersByteIdentical) {
    TempDir t;
    std::string big(200000, '\0');
    // Since 7919 % 251 = 138 (i = 1 gives 138) and 251 is prime, the pattern repeats every 251
    // bytes. It compresses, yet any shifted or lost byte breaks the comparison.
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 7919) % 251);
    // stored.bin uses ZIP_CM_STORE, so stored data is read as well as deflated data.
    make_zip(t / "a.zip", {{"top.txt", "hello"},
                           {"dir/", ""},
                           {"dir/sub/big.bin", big},
                           {"stored.bin", "stored bytes", ZIP_CM_STORE},
                           {"empty.txt", ""},
                           {"a/../b.txt", "dotted"}});
    write_file(t / "out/top.txt", std::string(100, 'z'));  // an existing file is replaced

    auto r = extract_archive(t / "a.zip", t / "out");
    ASSERT_TRUE(r.ok()) << message_of(r);
    const fs::path d = t / "out";
    // "dir/" is not listed. "a/../b.txt" stays inside the destination, so ZIP accepts it, lists it
    // as named and writes b.txt.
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
    // The replaced top.txt keeps an owner write bit.
    EXPECT_TRUE(st.st_mode & S_IWUSR);
}

TEST(ExtractZip, OnlyDirectoriesListsNothing) {
    TempDir t;
    make_zip(t / "d.zip", {{"x/", ""}, {"x/y/", ""}});
    auto r = extract_archive(t / "d.zip", t / "out");
    ASSERT_TRUE(r.ok()) << message_of(r);
    // Folder entries alone give an empty list, while the folders are still made.
    EXPECT_TRUE(r->empty());
    EXPECT_TRUE(fs::is_directory(t / "out/x/y"));
}

TEST(ExtractZip, TraversingNamesAreRefusedAndEarlierEntriesStay) {
    // Each name leaves the destination: by "..", by climbing two levels after one, as an absolute
    // or drive path, or with a backslash.
    for (const std::string bad : {"../evil", "a/../../evil", "/abs/evil", "C:/evil", "..\\evil"}) {
        TempDir t;
        make_zip(t / "bad.zip", {{"first.txt", "1"}, {bad, "evil"}, {"after.txt", "2"}});
        auto r = extract_archive(t / "bad.zip", t / "dest/out");
        ASSERT_FALSE(r.ok()) << bad;
        EXPECT_EQ(r.error().message(), "unsafe archive entry path (traversal blocked): " + bad);
        // first.txt stays and after.txt is never reached, because extraction stops at the bad
        // entry.
        EXPECT_EQ(tree(t / "dest"), (std::vector<std::string>{"out", "out/first.txt"})) << bad;
        // The absolute name must not have been written at the filesystem root either.
        EXPECT_FALSE(fs::exists("/abs/evil"));
    }
}

TEST(ExtractZip, EncryptedEntryIsRefused) {
    TempDir t;
    // The fourth field makes make_zip encrypt the entry, and nothing is written for it.
    make_zip(t / "e.zip", {{"secret.txt", "data", ZIP_CM_DEFLATE, true}});
    auto r = extract_archive(t / "e.zip", t / "out");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "ZIP error: unsupported Zip archive: Password required to decrypt file");
    EXPECT_TRUE(tree(t / "out").empty());
}

TEST(ExtractZip, UnsupportedMethodIsRefused) {
    // The argument 1 asks whether libzip can compress with bzip2, which make_zip needs in order to
    // build the archive.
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

    // Data that no longer matches its CRC-32: refused, and the entry never takes its name.
    std::string crc = good;
    // Stored data lies verbatim in the file, so its first byte can be changed in place and then no
    // longer matches the CRC-32.
    crc[crc.find("0123456789abcdef")] = 'X';
    write_file(t / "crc.zip", crc);
    auto r = extract_archive(t / "crc.zip", t / "crc");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "I/O error: Invalid checksum");
    EXPECT_TRUE(tree(t / "crc").empty());

    // A local header without its signature.
    std::string header = good;
    ASSERT_EQ(header.compare(0, 4, "PK\x03\x04"), 0);
    // Byte 3 of the local header's "PK\x03\x04" signature becomes \x09; the rest, the central
    // directory included, is unchanged.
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
    // Exactly one cause lies beneath the message.
    EXPECT_EQ(r.error().chain().causes().size(), 1u);
}

TEST(ExtractZip, FolderInTheWayIsIo) {
    TempDir t;
    // A folder stands at f.txt, so writing that file fails with an Io error.
    fs::create_directories(t / "out/f.txt");
    make_zip(t / "a.zip", {{"f.txt", "x"}});
    auto r = extract_archive(t / "a.zip", t / "out");
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().is<ArchiveError::Io>()) << r.error().message();
}

TEST(ExtractZip, UnicodePathFieldMustMatchTheStoredName) {
    const std::string u_name = "\xc3\xbc.txt";  // "ü.txt"
    {
        // A field made for this stored name gives the entry its Unicode name.
        TempDir t;
        // The field carries the CRC-32 of the stored name it goes with. Because it matches
        // "u.txt", it gives the entry the UTF-8 name alone.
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
        // Unlike a refused name, after which first.txt stays, this check fails before any entry is
        // extracted.
        auto r = extract_archive(t / "bad.zip", t / "out");
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().message(),
                  "ZIP error: invalid Zip archive: Unicode path extra field does not match the file name");
        EXPECT_TRUE(tree(t / "out").empty());
    }
}
