#include "zyq/common/log.hpp"
#include "zyq/common/program.hpp"

#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <thread>

#include <unistd.h>

#include <gtest/gtest.h>

namespace {

using zyq::ErrorChain;
using zyq::Result;

const zyq::log::Config kLog{"zyq=warn", stderr, false};

// Each case ends its own (forked) process; the test checks status and standard error.
TEST(ProgramDeathTest, ResultsAndFailuresBecomeStatusesAndLines) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(std::exit(zyq::run_program(kLog, []() -> Result<void, ErrorChain> { return {}; })),
                ::testing::ExitedWithCode(0), "^$");
    EXPECT_EXIT(std::exit(zyq::run_program(kLog, []() -> Result<void, ErrorChain> {
                    return zyq::make_err(ErrorChain("A", {"B"}));
                })),
                ::testing::ExitedWithCode(1), "^Error: A\n\nCaused by:\n    B\n$");
    // An exception, from the body or from another thread, is a fatal stop and not an abort.
    EXPECT_EXIT(std::exit(zyq::run_program(kLog, []() -> Result<void, ErrorChain> { throw std::runtime_error("boom"); })),
                ::testing::ExitedWithCode(101), "^fatal: uncaught exception: boom\n$");
    EXPECT_EXIT(std::exit(zyq::run_program(kLog, []() -> Result<void, ErrorChain> {
                    std::thread([] { throw std::logic_error("on a thread"); }).join();
                    return {};
                })),
                ::testing::ExitedWithCode(101), "^fatal: uncaught exception: on a thread\n$");
}

TEST(ProgramDeathTest, TheBodyRunsWithTheProgramsLoggerInstalled) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(std::exit(zyq::run_program(kLog, []() -> Result<void, ErrorChain> {
                    zyq::log::warn("zyq_mcp", "kept");
                    zyq::log::info("zyq_mcp", "filtered");
                    return {};
                })),
                ::testing::ExitedWithCode(0), "^[-0-9T:.]+Z  WARN zyq_mcp: kept\n$");
    // Only one logger per process: a second start is a fatal stop before the body runs.
    EXPECT_EXIT(
        {
            zyq::log::install({"trace", stdout, false});
            std::exit(zyq::run_program(kLog, []() -> Result<void, ErrorChain> {
                std::fputs("body ran\n", stderr);
                return {};
            }));
        },
        ::testing::ExitedWithCode(101), "^fatal: Unable to install global subscriber\n$");
}

TEST(ProgramDeathTest, FailedWriteToStandardOutputIsFatal) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            if (!std::freopen("/dev/full", "w", stdout)) std::_Exit(3);
            zyq::print_or_die("text");
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(101), "^fatal: failed printing to stdout: No space left on device \\(os error 28\\)\n$");
    // A reader that went away: SIGPIPE is ignored, so the write fails instead of killing us.
    EXPECT_EXIT(std::exit(zyq::run_program(kLog, []() -> Result<void, ErrorChain> {
                    int fds[2];
                    if (::pipe(fds) != 0) std::_Exit(3);
                    ::close(fds[0]);
                    ::dup2(fds[1], STDOUT_FILENO);
                    zyq::print_or_die("text");
                    return {};
                })),
                ::testing::ExitedWithCode(101), "^fatal: failed printing to stdout: Broken pipe \\(os error 32\\)\n$");
    // A log line for standard output too.
    EXPECT_EXIT(
        {
            if (!std::freopen("/dev/full", "w", stdout)) std::_Exit(3);
            zyq::log::install({"zyq=warn", stdout, false});
            zyq::log::warn("zyq_core::download", "retrying segment after 100ms", {});
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(101), "^fatal: failed printing to stdout: No space left on device \\(os error 28\\)\n$");
}

}  // namespace
