// tar and tar.gz extraction, against raw ustar, pax, GNU and sparse records.
#include "zyq/archive/archive.hpp"

#include "archive_fixtures.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <vector>

using namespace zyq::archive::fixtures;

// Each archive is read both as plain tar and gzipped, with the same checks. "dir/" is created but
// not returned, since the list holds only non-folder entries, in archive order.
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
        // dir/a sets no time of its own, so its access and modification times must both equal the
        // 1600000000 that its record carries.
        EXPECT_EQ(a.st_mtim.tv_sec, 1600000000);
        EXPECT_EQ(a.st_atim.tv_sec, 1600000000);
        EXPECT_EQ(read_file(d / "dir/a"), "alpha");
        ASSERT_EQ(::stat((d / "hard").c_str(), &h), 0);
        EXPECT_EQ(a.st_ino, h.st_ino);
        ASSERT_EQ(::stat((d / "ro.txt").c_str(), &ro), 0);
        EXPECT_EQ(ro.st_mode & 0222, 0u);
        EXPECT_EQ(read_file(d / "ro.txt"), "read only");
        ASSERT_EQ(::stat((d / "epoch.txt").c_str(), &ep), 0);
        // epoch.txt's entry gives 0 as its time, and the file is expected to end with modification
        // time 1 and its new content.
        EXPECT_EQ(ep.st_mtim.tv_sec, 1);
        EXPECT_EQ(read_file(d / "epoch.txt"), "e");
        EXPECT_TRUE(fs::is_symlink(d / "soft"));
        EXPECT_EQ(fs::read_symlink(d / "soft"), "dir/a");
        // The FIFO entry comes out as an ordinary file, and symlink_status keeps a link at that
        // name from passing the check.
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(d / "fifo")));
    }
}

TEST(ExtractTar, LongNamesAndPaxPaths) {
    TempDir t;
    // 120 + 1 + 60 + 4 = 185 bytes is too long for a ustar name field, so only a pax or GNU
    // long-name record can carry it.
    const std::string long_name = std::string(120, 'n') + "/" + std::string(60, 'm') + ".txt";
    // Each header record renames the entry after it ("short", "ignored" and "ascii" in turn) and
    // writes no file itself, hence three results. The GNU name ends in a NUL.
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
    // A pax 'g' record is no file: it must add neither a path to the result nor anything on disk.
    write_file(t / "g.tar", tar_bytes({pax('g', "comment", "hello"), {"f", '0', "x"}}));
    auto r = extract_archive(t / "g.tar", t / "out");
    ASSERT_TRUE(r.ok()) << message_of(r);
    EXPECT_EQ(*r, std::vector<fs::path>{t / "out/f"});
    EXPECT_EQ(tree(t / "out"), std::vector<std::string>{"f"});
}

TEST(ExtractTar, UnsafePathsAreRefused) {
    // "a/../b.txt" stays inside the destination, yet tar refuses it, unlike the ZIP extractor.
    // Each bad entry follows "first", which must remain.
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
    // A hard link's target is checked like an entry name, and the message names the target.
    write_file(t / "h.tar", tar_bytes({{"l", '1', "", "../secret"}}));
    auto r = extract_archive(t / "h.tar", t / "out");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "unsafe archive entry path (traversal blocked): ../secret");
    // Through a symbolic link made by the archive itself.
    write_file(t / "h2.tar", tar_bytes({{"up", '2', "", ".."}, {"l", '1', "", "up/secret"}}));
    // "up" points at "..", so "up/secret" reads as inside out2 but resolves outside it. The
    // refusal must come before "l" exists.
    r = extract_archive(t / "h2.tar", t / "out2");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "unsafe archive entry path (traversal blocked): up/secret");
    EXPECT_FALSE(fs::exists(t / "out2/l"));
}

TEST(ExtractTar, LinkInsideDestIsFollowed) {
    TempDir t;
    // A link whose target stays inside is followed, so writing "alias/f" lands in real/f.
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
    // Only the first gzip member is read, so "two" never appears.
    EXPECT_EQ(*r, std::vector<fs::path>{t / "m/one"});

    write_file(t / "bad.tgz", "definitely not gzip data");
    r = extract_archive(t / "bad.tgz", t / "bad");
    ASSERT_FALSE(r.ok());
    // rfind at position 0 checks only the prefix and leaves the decoder's own text free.
    EXPECT_EQ(r.error().message().rfind("I/O error: ", 0), 0u);
    EXPECT_TRUE(tree(t / "bad").empty());

    std::string gz = gzip(tar_bytes({{"f", '0', std::string(5000, 'q')}}));
    // Half the stream is cut off: gzip data that ends early is an Io error, not a short file.
    write_file(t / "cut.tar.gz", gz.substr(0, gz.size() / 2));
    r = extract_archive(t / "cut.tar.gz", t / "cut");
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().is<ArchiveError::Io>());
}

TEST(ExtractTar, NotATarAndFolderInTheWay) {
    TempDir t;
    // Four 512-byte blocks of 'j' are no tar header, which is an Io error rather than an empty
    // success.
    write_file(t / "junk.tar", std::string(2048, 'j'));
    auto r = extract_archive(t / "junk.tar", t / "junk");
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().is<ArchiveError::Io>()) << r.error().message();

    // A non-empty folder at f blocks the file entry, and extraction fails with Io.
    fs::create_directories(t / "out/f/inner");
    write_file(t / "f.tar", tar_bytes({{"f", '0', "x"}}));
    r = extract_archive(t / "f.tar", t / "out");
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().is<ArchiveError::Io>()) << r.error().message();
}

TEST(ExtractTar, SparseEntriesKeepTheirFullSizeWithHolesAsZeros) {
    TempDir t;
    // A sparse map lists {offset, length} pairs within the full file size. holes.bin has one empty
    // region at its 1 MiB end, so it is all zeros; part.bin takes "AB" at 0 and "xyz" at 4096 from
    // its five stored bytes.
    std::string tar = gnu_sparse_record("holes.bin", 1 << 20, {{1 << 20, 0}}, "") +
                      gnu_sparse_record("part.bin", 8192, {{0, 2}, {4096, 3}}, "ABxyz") +
                      tar_record({"after.txt", '0', "plain"});
    // Two 512-byte zero blocks end the archive. after.txt shows that the reader finds the next
    // header after the sparse data.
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
