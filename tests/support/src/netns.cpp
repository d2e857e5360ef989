#include "zyq/test/netns.hpp"

#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

extern char** environ;

namespace zyq::test {
namespace {

constexpr const char* kParentVar = "ZYQ_TEST_PARENT_NETNS";

std::string own_netns_id() {
    struct stat st {};
    if (::stat("/proc/self/ns/net", &st) != 0) return {};
    return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
}

}  // namespace

bool in_private_netns() {
    const char* parent = std::getenv(kParentVar);
    if (!parent) return false;
    std::string own = own_netns_id();
    if (own.empty() || own == parent) {
        // Started as a child but still in the parent's namespace: never run the body here.
        ADD_FAILURE() << "not inside a private network namespace";
        std::_Exit(3);
    }
    return true;
}

int rerun_current_test_in_private_netns() {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string filter = std::string("--gtest_filter=") + info->test_suite_name() + "." + info->name();
    std::string exe = "/proc/self/exe";
    char buf[4096];
    ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n > 0) exe.assign(buf, static_cast<std::size_t>(n));

    // A body that hangs is ended after five minutes (status 124) rather than stalling the run.
    std::vector<std::string> args = {"/usr/bin/timeout", "300", "unshare", "-n", "--", "/bin/sh", "-c",
                                     "ip link set lo up && exec \"$0\" \"$@\"", exe, filter};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    std::vector<std::string> env_store;
    for (char** e = environ; *e; ++e) {
        if (std::string(*e).starts_with(std::string(kParentVar) + "=")) continue;
        env_store.emplace_back(*e);
    }
    env_store.push_back(std::string(kParentVar) + "=" + own_netns_id());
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
