#include <gtest/gtest.h>

#include "zyq/platform/process.hpp"

namespace {

struct Case {
    const char* scenario;
    const char* output;
    int exit_code;  // -1: ended by the signal
};

TEST(CtrlC, WatcherRulesInAProcessOfItsOwn) {
    const Case cases[] = {
        // No watcher: SIGINT ends the process at once.
        {"none", "raising\n", -1},
        // One SIGINT wakes every waiting watcher; with none left, the next one ends the process.
        {"all-fire-then-default", "fired 3\n", -1},
        // A watcher that stopped waiting no longer catches SIGINT.
        {"token-stop", "stopped\n", -1},
        // Registered tokens are cancelled by one Ctrl-C; an ended registration catches nothing.
        {"token", "both cancelled\nthird untouched\n", -1},
        // One watcher thread however many downloads register.
        {"many-registrations", "threads unchanged\n", -1},
        // A SIGINT ignored before any watcher is never taken over.
        {"ignored-before", "not fired\nwaiting\nsurvived\n", 0},
    };
    for (const auto& c : cases) {
        auto r = zyq::platform::run_process(ZYQ_CTRL_C_PROBE, {c.scenario});
        ASSERT_TRUE(r.ok()) << r.error().message();
        EXPECT_EQ(r->stdout_text, c.output) << c.scenario;
        EXPECT_EQ(r->exit_code, c.exit_code) << c.scenario << ": " << r->stderr_text;
    }
}

}  // namespace
