#include "zyq/test/run_user_ns.hpp"

#include <unistd.h>

#include <string>
#include <utility>

namespace zyq::test {
namespace {

// Mounts stay inside the namespace (private propagation). Where /run/user does not exist, a
// tmpfs on /run gives one without creating anything outside. With `tmp`, /tmp is a fresh tmpfs
// too.
NamespaceKind private_mounts(bool tmp) {
    std::string script = "mount --make-rprivate / && ";
    if (tmp) script += "mount -t tmpfs -o mode=1777 tmpfs /tmp && ";
    script += "if [ -d /run/user ]; then mount -t tmpfs -o mode=0755 tmpfs /run/user; "
              "else mount -t tmpfs -o mode=0755 tmpfs /run && mkdir /run/user; fi";
    NamespaceKind k{"mnt", "ZYQ_TEST_PARENT_MOUNTNS", "mount namespace", {"-m"}, std::move(script)};
    if (::geteuid() != 0) k.unshare_options.push_back("-r");
    return k;
}

const NamespaceKind& private_run_user() {
    static const NamespaceKind kind = private_mounts(false);
    return kind;
}

const NamespaceKind& private_run_user_and_tmp() {
    static const NamespaceKind kind = private_mounts(true);
    return kind;
}

}  // namespace

bool with_private_run_user() { return in_namespace(private_run_user()); }

int rerun_current_test_with_private_run_user() { return rerun_current_test_in(private_run_user()); }

bool with_private_run_user_and_tmp() { return in_namespace(private_run_user_and_tmp()); }

int rerun_current_test_with_private_run_user_and_tmp() { return rerun_current_test_in(private_run_user_and_tmp()); }

}  // namespace zyq::test
