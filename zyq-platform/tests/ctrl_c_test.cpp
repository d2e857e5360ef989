#include <gtest/gtest.h>

#include <signal.h>

#include "zyq/test/child.hpp"

namespace {

struct Case {
    const char* scenario;
    const char* output;
    int status;  // 128 + SIGINT: ended by the signal
};

TEST(CtrlC, WatcherRulesInAProcessOfItsOwn) {
    const Case cases[] = {
        // No watcher: SIGINT ends the process at once.
        {"none", "raising\n", 128 + SIGINT},
        // One SIGINT wakes every waiting watcher; with none left, the next one ends the process.
        {"all-fire-then-default", "fired 3\n", 128 + SIGINT},
        // A watcher that stopped waiting no longer catches SIGINT.
        {"token-stop", "stopped\n", 128 + SIGINT},
        // Registered tokens are cancelled by one Ctrl-C; an ended registration catches nothing.
        {"token", "both cancelled\nthird untouched\n", 128 + SIGINT},
        // One watcher thread however many downloads register.
        {"many-registrations", "threads unchanged\n", 128 + SIGINT},
        // A SIGINT ignored before any watcher is never taken over.
        {"ignored-before", "not fired\nwaiting\nsurvived\n", 0},
    };
    for (const auto& c : cases) {
        const auto r = zyq::test::run(ZYQ_CTRL_C_PROBE, {c.scenario});
        EXPECT_EQ(r.out, c.output) << c.scenario;
        EXPECT_EQ(r.status, c.status) << c.scenario << ": " << r.err;
    }
}

}  // namespace
