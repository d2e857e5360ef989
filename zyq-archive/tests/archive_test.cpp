// What every format shares: detection, entry-path rules, error texts, and the guarantees that
// hold for tar and ZIP alike (links in the way, escapes through links, declared sizes, free space).
#include "zyq/archive/archive.hpp"

#include "archive_fixtures.hpp"
#include "zyq/test/private_mounts.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

using namespace zyq::archive::fixtures;
using zyq::archive::ArchiveFormat;
using zyq::archive::detect_archive_format;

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
        EXPECT_EQ(r.error().message(), "I/O error: No such file or directory (os error 2): " + (t / name).string())
            << name;
        EXPECT_TRUE(fs::is_directory(t / "out"));
    }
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

// An entry that cannot be written, a folder standing at its path: the error names the entry's
// file, after the system's text.
TEST(ExtractArchive, AnEntryThatCannotBeWrittenIsNamed) {
    struct Case {
        const char* name;
        const char* text;  // what a folder at the entry's name gives
    };
    for (const Case& c : {Case{"a.zip", "Is a directory (os error 21)"}, Case{"a.tar", "Is a directory (os error 21)"}}) {
        TempDir t;
        fs::create_directories(t / "out/f.txt/inside");
        if (std::string(c.name) == "a.zip") {
            make_zip(t / c.name, {{"f.txt", "new"}});
        } else {
            write_file(t / c.name, tar_bytes({{"f.txt", '0', "new"}}));
        }
        auto r = extract_archive(t / c.name, t / "out");
        ASSERT_FALSE(r.ok()) << c.name;
        EXPECT_EQ(r.error().message(), std::string("I/O error: ") + c.text + ": " + (t / "out/f.txt").string())
            << c.name;
        EXPECT_TRUE(fs::is_directory(t / "out/f.txt/inside")) << c.name;
    }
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

TEST(ExtractArchive, NoEntryGrowsPastItsDeclaredSize) {
    TempDir t;
    // A megabyte of zeros whose headers say 10 bytes.
    write_file(t / "bomb.zip", raw_zip({{"b.bin", std::string(1 << 20, '\0'), true, 10u}}));
    auto r = extract_archive(t / "bomb.zip", t / "zip");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "I/O error: entry data is larger than its declared size");
    EXPECT_TRUE(tree(t / "zip").empty());

    // A sparse map that puts data past the entry's real size.
    std::string tar = gnu_sparse_record("s.bin", 8, {{1 << 20, 3}}, "abc");
    tar.append(1024, '\0');
    write_file(t / "bomb.tar", tar);
    r = extract_archive(t / "bomb.tar", t / "tar");
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().is<ArchiveError::Io>()) << r.error().message();
    EXPECT_TRUE(tree(t / "tar").empty());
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
            else if (r.error().message() !=
                     "I/O error: No space left on device (os error 28): " + (out / "big.bin").string())
                problems += std::string(name) + ": " + r.error().message() + "; ";
            if (tree(out) != std::vector<std::string>{"small.txt"})
                problems += std::string(name) + ": not small.txt alone; ";
        }
        return problems;
    });
    if (!result) GTEST_SKIP() << "no private mount namespace here";
    EXPECT_EQ(*result, "");
}
