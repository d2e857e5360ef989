#include "zyq/test/run_user_ns.hpp"

#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

extern char** environ;

namespace zyq::test {
namespace {

constexpr const char* kParentVar = "ZYQ_TEST_PARENT_MOUNTNS";

std::string own_mountns_id() {
    struct stat st {};
    if (::stat("/proc/self/ns/mnt", &st) != 0) return {};
    return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
}

}  // namespace

bool with_private_run_user() {
    const char* parent = std::getenv(kParentVar);
    if (!parent) return false;
    const std::string own = own_mountns_id();
    if (own.empty() || own == parent) {
        // Started as a child but still in the parent's namespace: never run the body here.
        ADD_FAILURE() << "not inside a private mount namespace";
        std::_Exit(3);
    }
    return true;
}

int rerun_current_test_with_private_run_user() {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string filter = std::string("--gtest_filter=") + info->test_suite_name() + "." + info->name();
    std::string exe = "/proc/self/exe";
    char buf[4096];
    const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n > 0) exe.assign(buf, static_cast<std::size_t>(n));

    // Mounts stay inside the namespace (private propagation). Where /run/user does not exist,
    // a tmpfs on /run gives one without creating anything outside.
    const std::string script =
        "mount --make-rprivate / && "
        "if [ -d /run/user ]; then mount -t tmpfs -o mode=0755 tmpfs /run/user; "
        "else mount -t tmpfs -o mode=0755 tmpfs /run && mkdir /run/user; fi && "
        "exec \"$0\" \"$@\"";
    std::vector<std::string> args = {"/usr/bin/timeout", "300", "unshare", "-m"};
    if (::geteuid() != 0) args.push_back("-r");
    for (const char* a : {"--", "/bin/sh", "-c"}) args.emplace_back(a);
    args.push_back(script);
    args.push_back(exe);
    args.push_back(filter);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    std::vector<std::string> env_store;
    for (char** e = environ; *e; ++e) {
        if (std::string(*e).starts_with(std::string(kParentVar) + "=")) continue;
        env_store.emplace_back(*e);
    }
    env_store.push_back(std::string(kParentVar) + "=" + own_mountns_id());
    std::vector<char*> envp;
    for (auto& e : env_store) envp.push_back(e.data());
    envp.push_back(nullptr);

    pid_t pid = 0;
    if (::posix_spawnp(&pid, "/usr/bin/timeout", nullptr, nullptr, argv.data(), envp.data()) != 0) return -1;
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    return 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
}

}  // namespace zyq::test
