// 7z and rar, extracted by the 7z program: the real one where installed, else a stand-in.
#include "zyq/archive/archive.hpp"

#include "archive_fixtures.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "zyq/test/child.hpp"

using namespace zyq::archive::fixtures;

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

// A stand-in `7z` that runs `body` with $out set to the folder after "-o".
void scripted_7z(const fs::path& bin, const std::string& body) {
    fs::create_directories(bin);
    write_file(bin / "7z", "#!/bin/sh\nfor a in \"$@\"; do case $a in -o*) out=${a#-o};; esac; done\n" + body + "\n");
    fs::permissions(bin / "7z", fs::perms::owner_all);
}

}  // namespace

// What 7z made (files, a link, folders, one read-only) is moved into place whole: files replace
// what stands at their names, new folders get 7z's mode, and the private folder goes.
TEST(Extract7z, EntriesAreMovedIntoPlace) {
    TempDir t;
    scripted_7z(t / "bin", "mkdir -p \"$out/sub/ro\" && printf new > \"$out/a.txt\" && printf b > \"$out/sub/b.txt\""
                           " && printf r > \"$out/sub/ro/r.txt\" && ln -s a.txt \"$out/link\" && chmod 555 \"$out/sub/ro\"");
    PathGuard path(t / "bin");
    write_file(t / "x.7z", "7z");
    const fs::path d = t / "out";
    fs::create_directories(d);
    write_file(d / "a.txt", "old");
    fs::create_hard_link(d / "a.txt", d / "a.other");

    auto r = extract_archive(t / "x.7z", d);
    ASSERT_TRUE(r.ok()) << message_of(r);
    EXPECT_TRUE(r->empty());
    EXPECT_EQ(tree(d), (std::vector<std::string>{"a.other", "a.txt", "link", "sub", "sub/b.txt", "sub/ro",
                                                 "sub/ro/r.txt"}));
    EXPECT_EQ(read_file(d / "a.txt"), "new");
    EXPECT_EQ(read_file(d / "a.other"), "old");
    EXPECT_EQ(read_file(d / "sub/ro/r.txt"), "r");
    EXPECT_EQ(fs::read_symlink(d / "link"), "a.txt");
    EXPECT_EQ(fs::status(d / "sub/ro").permissions() & fs::perms::all, fs::perms(0555));
    fs::permissions(d / "sub/ro", fs::perms::owner_all);  // so that the temporary folder can go
}

// 7z writes an entry part-way and then fails, or is killed there with the run: the file at the
// entry's name is untouched. A failed run leaves nothing else; a killed one leaves its folder,
// named after the archive.
TEST(Extract7z, AFailedOrKilledRunLeavesNoPartialEntry) {
    TempDir t;
    write_file(t / "x.7z", "7z");
    ASSERT_EQ(::mkfifo((t / "held").c_str(), 0600), 0);
    {
        scripted_7z(t / "bin", "printf part > \"$out/a.txt\"; echo 'ERROR: Data Error' >&2; exit 2");
        PathGuard path(t / "bin");
        const fs::path d = t / "failed";
        fs::create_directories(d);
        write_file(d / "a.txt", "old");
        auto r = extract_archive(t / "x.7z", d);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().message(), "external tool failed: ERROR: Data Error\n");
        EXPECT_EQ(read_file(d / "a.txt"), "old");
        EXPECT_EQ(tree(d), std::vector<std::string>{"a.txt"});
    }
    {
        scripted_7z(t / "bin", "printf part > \"$out/a.txt\"; echo held > '" + (t / "held").string() +
                                   "'; exec sleep 1000");
        PathGuard path(t / "bin");
        const fs::path d = t / "killed";
        fs::create_directories(d);
        write_file(d / "a.txt", "old");
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::setpgid(0, 0);  // 7z joins this group, and goes with it
            (void)extract_archive(t / "x.7z", d);
            std::_Exit(3);
        }
        ::setpgid(pid, pid);
        // Opening the pipe waits for the stand-in to have written its part.
        const std::string said = read_file(t / "held");
        ::kill(-pid, SIGKILL);
        int status = 0;
        ::waitpid(pid, &status, 0);
        EXPECT_EQ(said, "held\n");
        EXPECT_EQ(read_file(d / "a.txt"), "old");
        EXPECT_EQ(tree_with_fresh_names(d),
                  (std::vector<std::string>{"a.txt", "x.7z.zyq-extract.XXXXXX", "x.7z.zyq-extract.XXXXXX/a.txt"}));
    }
}

TEST(Extract7z, RealSevenZipRoundTrip) {
    // env's status 127: no 7z on PATH.
    if (zyq::test::run("/usr/bin/env", {"7z", "i"}).status == 127) GTEST_SKIP() << "7z not installed";
    TempDir t;
    fs::create_directories(t / "src/sub");
    write_file(t / "src/a.txt", "seven");
    std::string bin(70000, '\0');
    for (std::size_t i = 0; i < bin.size(); ++i) bin[i] = static_cast<char>(i * 31 % 256);
    write_file(t / "src/sub/b.bin", bin);
    fs::permissions(t / "src/sub/b.bin", fs::perms(0750));
    const auto packed = zyq::test::run("/usr/bin/env", {"7z", "a", "-bd", (t / "x.7z").string(), "a.txt", "sub"}, {},
                                        t / "src");
    ASSERT_EQ(packed.status, 0) << packed.err;

    auto r = extract_archive(t / "x.7z", t / "out");
    ASSERT_TRUE(r.ok()) << message_of(r);
    EXPECT_TRUE(r->empty());
    EXPECT_EQ(read_file(t / "out/a.txt"), "seven");
    EXPECT_EQ(read_file(t / "out/sub/b.bin"), bin);
    EXPECT_EQ(fs::status(t / "out/sub/b.bin").permissions() & fs::perms::all, fs::perms(0750));
    EXPECT_EQ(tree(t / "out"), (std::vector<std::string>{"a.txt", "sub", "sub/b.bin"}));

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
    // 7z extracts into a folder of ours inside the destination, removed once emptied.
    const std::string args = read_file(t / "args");
    const std::string folder = "-o" + fs::canonical(t / "out dir").string() + "/-rf.rar.zyq-extract.";
    ASSERT_EQ(args.rfind("x\n-y\n" + folder, 0), 0u) << args;
    EXPECT_EQ(args.substr(5 + folder.size() + 6), "\n--\n" + (t / "-rf.rar").string() + "\n") << args;
    EXPECT_TRUE(tree(t / "out dir").empty());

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
