/*
 * Runs the current test again inside a private network namespace with loopback brought up, or
 * reports that it is already inside one.
 */
#include "zyq/test/netns.hpp"

namespace zyq::test {
namespace {

const NamespaceKind& private_netns() {
    static const NamespaceKind kind{"net", "ZYQ_TEST_PARENT_NETNS", "network namespace", {"-n"}, "ip link set lo up"};
    return kind;
}

}  // namespace

bool in_private_netns() { return in_namespace(private_netns()); }

int rerun_current_test_in_private_netns() { return rerun_current_test_in(private_netns()); }

}  // namespace zyq::test
