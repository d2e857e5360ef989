#pragma once
// Running the current test again in a child process inside a new Linux namespace, so that it
// may change what that namespace holds (mounts, network interfaces) without touching the
// machine's. netns.hpp and run_user_ns.hpp give the kinds the tests use.
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zyq::test {

struct NamespaceKind {
    const char* proc_name;    // the entry under /proc/self/ns: "net", "mnt"
    const char* parent_var;   // names the parent's namespace in the child's environment
    const char* description;  // "network namespace", for the failure in the child
    std::vector<std::string> unshare_options;  // e.g. {"-n"}
    std::string setup;        // shell commands run in the new namespace before the test
};

// True in the child process that rerun_current_test_in(kind) started, after checking that its
// namespace of that kind really differs from the parent's; a child still in the parent's ends
// at once (status 3) without running the body.
bool in_namespace(const NamespaceKind& kind);

// Runs the current test again in a child process: `unshare` with the kind's options, its setup
// script, then the test binary filtered to this test, ended after five minutes (status 124) if
// it hangs. Returns the child's exit status: 0 when the test passed there, -1 when it could not
// be started.
int rerun_current_test_in(const NamespaceKind& kind);

}  // namespace zyq::test

// At the top of a test body: unless `in_child` holds, re-runs the test through `rerun`, fails
// with `what` when it did not pass there, and returns.
#define ZYQ_RERUN_UNLESS_(in_child, rerun, what)                    \
    do {                                                            \
        if (!(in_child)) {                                          \
            int zyq_rerun_rc_ = (rerun);                            \
            ASSERT_EQ(zyq_rerun_rc_, 0) << what;                    \
            return;                                                 \
        }                                                           \
    } while (0)
