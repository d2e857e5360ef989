#include "zyq/test/run_user_ns.hpp"

#include <unistd.h>

namespace zyq::test {
namespace {

const NamespaceKind& private_run_user() {
    // Mounts stay inside the namespace (private propagation). Where /run/user does not exist,
    // a tmpfs on /run gives one without creating anything outside.
    static const NamespaceKind kind = [] {
        NamespaceKind k{"mnt", "ZYQ_TEST_PARENT_MOUNTNS", "mount namespace", {"-m"},
                        "mount --make-rprivate / && "
                        "if [ -d /run/user ]; then mount -t tmpfs -o mode=0755 tmpfs /run/user; "
                        "else mount -t tmpfs -o mode=0755 tmpfs /run && mkdir /run/user; fi"};
        if (::geteuid() != 0) k.unshare_options.push_back("-r");
        return k;
    }();
    return kind;
}

}  // namespace

bool with_private_run_user() { return in_namespace(private_run_user()); }

int rerun_current_test_with_private_run_user() { return rerun_current_test_in(private_run_user()); }

}  // namespace zyq::test
