#pragma once
// Running a test inside a private mount namespace with an empty tmpfs on /run/user, so that it
// may make this user's /run/user/<uid> (as a login session would) without touching the
// machine's real folders.
#include "zyq/test/namespace_rerun.hpp"

namespace zyq::test {

// True in the child process that rerun_current_test_with_private_run_user started, after
// checking that its mount namespace really differs from the parent's.
bool with_private_run_user();

// Runs the current test again in a child process inside a new mount namespace (`unshare -m`;
// with a user namespace too when not root) where /run/user is a fresh tmpfs, ended after five
// minutes if it hangs. Returns the child's exit status: 0 when the test passed there.
int rerun_current_test_with_private_run_user();

// The same with a fresh tmpfs on /tmp as well, for tests of the folders that stand in for a
// missing runtime folder.
bool with_private_run_user_and_tmp();
int rerun_current_test_with_private_run_user_and_tmp();

}  // namespace zyq::test

// At the top of a test body: re-runs the test with a private /run/user and returns, unless it
// already runs with one.
#define ZYQ_RUN_WITH_PRIVATE_RUN_USER()                                                 \
    ZYQ_RERUN_UNLESS_(::zyq::test::with_private_run_user(),                             \
                      ::zyq::test::rerun_current_test_with_private_run_user(),          \
                      "the test failed with its private /run/user")

// The same with a private /tmp as well.
#define ZYQ_RUN_WITH_PRIVATE_RUN_USER_AND_TMP()                                         \
    ZYQ_RERUN_UNLESS_(::zyq::test::with_private_run_user_and_tmp(),                     \
                      ::zyq::test::rerun_current_test_with_private_run_user_and_tmp(),  \
                      "the test failed with its private /run/user and /tmp")
