#include "zyq/test/namespace_rerun.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <exception>
#include <iostream>

#include "zyq/test/child.hpp"

namespace zyq::test {
namespace {

std::string own_namespace_id(const NamespaceKind& kind) {
    struct stat st {};
    if (::stat((std::string("/proc/self/ns/") + kind.proc_name).c_str(), &st) != 0) return {};
    return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
}

}  // namespace

bool in_namespace(const NamespaceKind& kind) {
    const char* parent = std::getenv(kind.parent_var);
    if (!parent) return false;
    const std::string own = own_namespace_id(kind);
    if (own.empty() || own == parent) {
        // Started as a child but still in the parent's namespace: never run the body here.
        ADD_FAILURE() << "not inside a private " << kind.description;
        std::_Exit(3);
    }
    return true;
}

int rerun_current_test_in(const NamespaceKind& kind) {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string filter = std::string("--gtest_filter=") + info->test_suite_name() + "." + info->name();
    std::string exe = "/proc/self/exe";
    char buf[4096];
    const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n > 0) exe.assign(buf, static_cast<std::size_t>(n));

    // A body that hangs is ended after five minutes (status 124) rather than stalling the run.
    std::vector<std::string> args = {"300", "unshare"};
    args.insert(args.end(), kind.unshare_options.begin(), kind.unshare_options.end());
    for (const char* a : {"--", "/bin/sh", "-c"}) args.emplace_back(a);
    // The program is opened before the setup and started through that descriptor: the setup
    // may mount over the folder it lies in (a build under /tmp, a fresh /tmp).
    args.push_back("exec 9<\"$0\" && " + kind.setup + " && exec /proc/self/fd/9 \"$@\"");
    args.push_back(exe);
    args.push_back(filter);

    try {
        const RunResult r = run("/usr/bin/timeout", args, {{kind.parent_var, own_namespace_id(kind)}});
        // What the test said there is part of this test's output.
        std::cout << r.out << std::flush;
        std::cerr << r.err << std::flush;
        return r.status;
    } catch (const std::exception& e) {
        std::cerr << e.what() << std::endl;
        return -1;
    }
}

}  // namespace zyq::test
