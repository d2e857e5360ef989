#pragma once
// Running a test inside a private network namespace, where only the loopback interface
// exists, so that code using a networking library's defaults cannot reach off the machine.
#include "zyq/test/namespace_rerun.hpp"

namespace zyq::test {

// True in the child process that rerun_current_test_in_private_netns started, after checking
// that its network namespace really differs from the parent's.
bool in_private_netns();

// Runs the current test again in a child process inside a new network namespace with `lo` up
// (`unshare -n`), ended after five minutes if it hangs. Returns the child's exit status: 0 when
// the test passed there.
int rerun_current_test_in_private_netns();

}  // namespace zyq::test

// At the top of a test body: re-runs the test inside a private network namespace and returns,
// unless it already runs inside one.
#define ZYQ_RUN_IN_PRIVATE_NETNS()                                                      \
    ZYQ_RERUN_UNLESS_(::zyq::test::in_private_netns(),                                  \
                      ::zyq::test::rerun_current_test_in_private_netns(),               \
                      "the test failed in its private network namespace")
