/*
 * Tests the logger. format_line renders one event as a UTC stamp with microseconds, the level
 * right-aligned to five characters, the target and message, then key=value fields. Filter chooses
 * a level per target prefix, and colors_from_env reads NO_COLOR. install sets the process-wide
 * destination only once, and Capture collects passing lines in memory while it is alive.
 */
#include "zyq/common/log.hpp"

#include <cstdlib>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "zyq/test/files.hpp"

namespace {

using zyq::log::Level;

// A wall-clock time point this many microseconds from the Unix epoch; negative values fall before
// it.
std::chrono::system_clock::time_point at(long long micros) {
    return std::chrono::system_clock::time_point(std::chrono::microseconds(micros));
}

TEST(LogLine, PlainFormatHasUtcStampRightAlignedLevelTargetAndFields) {
    // 2024-03-05T07:08:09.000042Z
    const auto t = at(1709622489LL * 1'000'000 + 42);
    EXPECT_EQ(zyq::log::format_line(t, Level::Warn, "zyq_core::segment", "segment failed, retrying",
                                    {{"segment", "3"}, {"attempt", "2"}}, false),
              "2024-03-05T07:08:09.000042Z  WARN zyq_core::segment: segment failed, retrying segment=3 attempt=2\n");
    EXPECT_EQ(zyq::log::format_line(at(0), Level::Error, "zyq", "boom", {}, false),
              "1970-01-01T00:00:00.000000Z ERROR zyq: boom\n");
    // One microsecond before the epoch rounds down to the previous second, so the fraction prints
    // as 999999, not a negative value.
    EXPECT_EQ(zyq::log::format_line(at(-1), Level::Info, "t", "m", {}, false),
              "1969-12-31T23:59:59.999999Z  INFO t: m\n");
}

TEST(LogLine, ColouredFormatDimsStampAndTargetAndColoursLevel) {
    // With colour on, the stamp and the target with its colon are wrapped in the dim escape and
    // the level in its colour escape, each reset right after; the newline stays last.
    auto line = zyq::log::format_line(at(0), Level::Warn, "zyq", "m", {{"k", "v"}}, true);
    EXPECT_EQ(line.find("\x1b[2m1970-01-01T00:00:00.000000Z\x1b[0m"), 0u);
    EXPECT_NE(line.find("\x1b[33m WARN\x1b[0m"), std::string::npos);
    EXPECT_NE(line.find("\x1b[2mzyq:\x1b[0m m"), std::string::npos);
    EXPECT_EQ(line.back(), '\n');
}

// A directive's target matches names that begin with it, so zyq covers zyq_core::download and
// zyq_cli; targets no directive matches are dropped.
TEST(LogFilter, FixedDirectivePassesOnlyZyqWarningsAndErrors) {
    zyq::log::Filter f("zyq=warn");
    struct Case { Level level; const char* target; bool passes; };
    const Case cases[] = {
        {Level::Warn, "zyq_core::download", true},
        {Level::Error, "zyq", true},
        {Level::Info, "zyq_core::download", false},
        {Level::Debug, "zyq_cli", false},
        {Level::Warn, "libtorrent", false},
        {Level::Error, "hyper::proto", false},
    };
    for (const auto& c : cases) EXPECT_EQ(f.passes(c.level, c.target), c.passes) << c.target;
    EXPECT_TRUE(zyq::log::Filter("zyq=info").passes(Level::Info, "zyq_ipc"));
    // The longest matching target decides; a bare level applies to every target.
    zyq::log::Filter g("warn,zyq_core=off,zyq_core::x=trace");
    EXPECT_TRUE(g.passes(Level::Warn, "other"));
    // zyq_core=off silences even errors under zyq_core, while the longer zyq_core::x passes
    // everything for its own target.
    EXPECT_FALSE(g.passes(Level::Error, "zyq_core::download"));
    EXPECT_TRUE(g.passes(Level::Trace, "zyq_core::x"));
}

TEST(LogColours, NoColorRule) {
    struct Case { const char* value; bool colors; };
    // Colours stay on when NO_COLOR is unset, empty or the single byte 0xFF; any other value, 0
    // included, turns them off.
    const Case cases[] = {
        {nullptr, true}, {"", true}, {"0", false}, {"1", false}, {"\xFF", true},
    };
    for (const auto& c : cases) {
        if (c.value)
            setenv("NO_COLOR", c.value, 1);
        else
            unsetenv("NO_COLOR");
        EXPECT_EQ(zyq::log::colors_from_env(), c.colors) << (c.value ? c.value : "(unset)");
    }
    // Unset again so later tests see the default.
    unsetenv("NO_COLOR");
}

TEST(LogInstall, EventsBeforeInstallAreDroppedAndFilteredAfter) {
    std::FILE* f = std::tmpfile();
    ASSERT_NE(f, nullptr);
    zyq::log::warn("zyq_core", "before install");
    // Before install nothing is enabled, and the earlier event was discarded, not held until
    // install.
    EXPECT_FALSE(zyq::log::enabled(Level::Warn, "zyq_core"));
    EXPECT_TRUE(zyq::log::install({"zyq=warn", f, false}));
    EXPECT_FALSE(zyq::log::install({"trace", stdout, false}));  // the first install stays
    zyq::log::warn("zyq_core::download", "kept", {{"attempt", "1"}});
    zyq::log::info("zyq_core::download", "dropped");
    zyq::log::warn("libtorrent", "dropped");
    std::rewind(f);
    char buf[512] = {};
    auto n = std::fread(buf, 1, sizeof buf - 1, f);
    std::string text(buf, n);
    EXPECT_EQ(text.find("before install"), std::string::npos);
    EXPECT_EQ(text.find("dropped"), std::string::npos);
    // The stamp varies, so only the length is compared, against a line whose stamp has the same
    // width.
    ASSERT_EQ(text.size(), std::string("2024-01-01T00:00:00.000000Z  WARN zyq_core::download: kept attempt=1\n").size());
    EXPECT_NE(text.find("  WARN zyq_core::download: kept attempt=1\n"), std::string::npos);

    // Lines from many threads arrive whole.
    const long before = std::ftell(f);
    // Eight threads write fifty 3000-byte messages each; every line read back must be whole and of
    // the expected length, so no write from one thread lands inside another's line.
    const std::string payload(3000, 'p');
    {
        std::vector<std::jthread> threads;
        for (int t = 0; t < 8; ++t)
            threads.emplace_back([&, t] {
                for (int i = 0; i < 50; ++i) zyq::log::warn("zyq_t", payload, {{"thread", std::to_string(t)}});
            });
    }
    std::fseek(f, before, SEEK_SET);
    std::string all;
    for (int c; (c = std::fgetc(f)) != EOF;) all.push_back(static_cast<char>(c));
    std::size_t lines = 0;
    for (std::size_t pos = 0; pos < all.size();) {
        auto nl = all.find('\n', pos);
        ASSERT_NE(nl, std::string::npos);
        std::string line = all.substr(pos, nl - pos);
        EXPECT_NE(line.find("  WARN zyq_t: " + payload + " thread="), std::string::npos);
        EXPECT_EQ(line.size(), 27 + 14 + payload.size() + 9);  // stamp, " WARN zyq_t: ", " thread=N"
        ++lines;
        pos = nl + 1;
    }
    // Eight threads times fifty lines.
    EXPECT_EQ(lines, 400u);

    // The logger owns its sink: closing the caller's stream leaves it working.
    std::fclose(f);
    // The logger must keep working after the caller's stream is closed.
    zyq::log::warn("zyq_core", "after the caller closed its stream");
}

TEST(LogCapture, CollectsFilteredLinesWhileAliveWithoutInstalling) {
    {
        // No install takes place; while the capture lives, enabled follows its filter, and its
        // text carries no colour escapes.
        zyq::log::Capture capture("zyq=info");
        EXPECT_TRUE(zyq::log::enabled(Level::Info, "zyq_tray"));
        zyq::log::info("zyq_tray", "watching", {{"interval", "2s"}});
        zyq::log::debug("zyq_tray", "hidden");
        zyq::log::error("other", "hidden");
        const std::string text = capture.text();
        EXPECT_NE(text.find(" INFO zyq_tray: watching interval=2s\n"), std::string::npos);
        EXPECT_EQ(text.find("hidden"), std::string::npos);
        EXPECT_EQ(text.find('\x1b'), std::string::npos);
    }
    // A later capture starts empty; events between captures go nowhere.
    zyq::log::info("zyq_tray", "between");
    zyq::log::Capture again("trace");
    zyq::log::info("zyq_tray", "second");
    EXPECT_EQ(again.text().find("between"), std::string::npos);
    EXPECT_NE(again.text().find("second"), std::string::npos);
}

TEST(LogInstallDeathTest, AClosedDestinationIsInstalledAndDropsItsLines) {
    // The threadsafe style re-executes the test binary for the child rather than forking this
    // process with other tests' threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const zyq::test::TempDir dir;
    const auto later = (dir.path() / "opened-later").string();
    // In a child with descriptor 1 closed, install must still succeed, and a file that later
    // reuses descriptor 1 must stay empty; exit codes 2 to 4 show which step failed.
    EXPECT_EXIT(
        {
            ::close(STDOUT_FILENO);
            if (!zyq::log::install({"zyq=warn", stdout, false})) std::_Exit(2);
            // A file opened now takes descriptor 1: no log line may reach it.
            const int fd = ::open(later.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
            if (fd != STDOUT_FILENO) std::_Exit(3);
            zyq::log::warn("zyq_core::download", "retrying segment after 100ms");
            struct stat st {};
            ::fstat(fd, &st);
            std::_Exit(st.st_size == 0 ? 0 : 4);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
