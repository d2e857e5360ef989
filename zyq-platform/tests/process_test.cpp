#include "zyq/platform/process.hpp"

#include <gtest/gtest.h>

namespace {

using zyq::platform::run_process;

TEST(RunProcess, MissingProgramIsNotFoundError) {
    auto r = run_process("zyq-no-such-program-here", {});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().code(), ENOENT);
}

TEST(RunProcess, CapturesBothStreamsAndExitStatus) {
    struct Case { std::string script; int code; std::string out, err; };
    const Case cases[] = {
        {"printf out; printf err >&2", 0, "out", "err"},
        {"echo fail >&2; exit 3", 3, "", "fail\n"},
        {"kill -TERM $$", -1, "", ""},
        // stdin is /dev/null: cat ends at once with nothing.
        {"cat; echo done", 0, "done\n", ""},
    };
    for (const auto& c : cases) {
        auto r = run_process("sh", {"-c", c.script});
        ASSERT_TRUE(r.ok()) << r.error().message();
        EXPECT_EQ(r->exit_code, c.code) << c.script;
        EXPECT_EQ(r->success(), c.code == 0);
        EXPECT_EQ(r->stdout_text, c.out) << c.script;
        EXPECT_EQ(r->stderr_text, c.err) << c.script;
    }
}

TEST(RunProcess, ArgumentsArePassedAsSeparateItems) {
    auto r = run_process("sh", {"-c", "printf '%s|' \"$@\"", "sh", "a b", "$HOME", "--", ";x"});
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->stdout_text, "a b|$HOME|--|;x|");
}

TEST(RunProcess, FloodingBothPipesDoesNotDeadlock) {
    // 10 MB on stderr first, then 10 MB on stdout: a reader that drained one pipe at a time
    // would block forever.
    auto r = run_process("sh", {"-c", "head -c 10485760 /dev/zero >&2; head -c 10485760 /dev/zero"});
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->stdout_text.size(), 10485760u);
    EXPECT_EQ(r->stderr_text.size(), 10485760u);
}

TEST(RunProcess, ChildGetsDefaultSignalsAndEmptyMask) {
    // Ignore SIGINT and block SIGUSR1 here; the child must see neither.
    struct sigaction ign {}, old {};
    ign.sa_handler = SIG_IGN;
    sigaction(SIGINT, &ign, &old);
    sigset_t block, oldmask;
    sigemptyset(&block);
    sigaddset(&block, SIGUSR1);
    pthread_sigmask(SIG_BLOCK, &block, &oldmask);
    auto r = run_process("sh", {"-c", "grep -E '^(SigIgn|SigBlk)' /proc/self/status"});
    pthread_sigmask(SIG_SETMASK, &oldmask, nullptr);
    sigaction(SIGINT, &old, nullptr);
    ASSERT_TRUE(r.ok());
    // SIGINT is bit 1 (value 2) of SigIgn; SIGUSR1 bit 9 (value 0x200) of SigBlk.
    auto field = [&](const std::string& name) {
        auto p = r->stdout_text.find(name + ":");
        EXPECT_NE(p, std::string::npos);
        return std::stoull(r->stdout_text.substr(p + name.size() + 1), nullptr, 16);
    };
    EXPECT_EQ(field("SigIgn") & 0x2, 0u);
    EXPECT_EQ(field("SigBlk") & 0x200, 0u);
}

}  // namespace
