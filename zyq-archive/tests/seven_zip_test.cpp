// 7z and rar, extracted by the 7z program: the real one where installed, else a stand-in.
#include "zyq/archive/archive.hpp"

#include "archive_fixtures.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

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

}  // namespace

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
