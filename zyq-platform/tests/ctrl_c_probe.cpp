// A small program that exercises the Ctrl-C watchers in a process of its own, since a test
// that lets SIGINT take its default action must not run inside the test runner.
// Usage: zyq_ctrl_c_probe SCENARIO. It prints what happened; a SIGINT that is not caught
// ends it, which the caller sees as a death by signal.
#include <chrono>
#include <csignal>
#include <filesystem>
#include <mutex>
#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

#include "zyq/platform/ctrl_c.hpp"

using zyq::platform::CtrlCWatcher;

namespace {
void say(const char* s) {
    std::printf("%s\n", s);
    std::fflush(stdout);
}
}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    const std::string scenario = argv[1];
    if (scenario == "none") {
        say("raising");
        raise(SIGINT);
        say("survived");
    } else if (scenario == "all-fire-then-default") {
        std::vector<CtrlCWatcher> ws(3);
        std::vector<std::jthread> threads;
        int fired = 0;
        std::mutex m;
        const zyq::CancellationToken never;
        for (auto& w : ws)
            threads.emplace_back([&w, &fired, &m, &never] {
                if (w.wait(never)) {
                    std::lock_guard lk(m);
                    ++fired;
                }
            });
        raise(SIGINT);
        threads.clear();  // joins: every watcher has fired
        std::printf("fired %d\n", fired);
        std::fflush(stdout);
        raise(SIGINT);
        say("survived");
    } else if (scenario == "token") {
        // A Ctrl-C cancels every registered token, with no thread of the caller's waiting.
        zyq::CancellationToken first, second;
        {
            CtrlCWatcher a(first), b(second);
            raise(SIGINT);
            first.wait();
            second.wait();
            say("both cancelled");
        }
        // A registration that ended catches nothing: the next Ctrl-C ends the process.
        zyq::CancellationToken third;
        { CtrlCWatcher c(third); }
        say(third.is_cancelled() ? "third cancelled" : "third untouched");
        raise(SIGINT);
        say("survived");
    } else if (scenario == "many-registrations") {
        // A run of downloads, each registering its token in turn, leaves no thread behind.
        auto threads = [] {
            std::size_t n = 0;
            for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
            return n;
        };
        { CtrlCWatcher warm_up(zyq::CancellationToken{}); }  // starts the one dispatcher thread
        const auto before = threads();
        for (int i = 0; i < 3000; ++i) {
            zyq::CancellationToken t;
            CtrlCWatcher w(t);
        }
        std::printf("threads %s\n", threads() == before ? "unchanged" : "grew");
        std::fflush(stdout);
        raise(SIGINT);
        say("survived");
    } else if (scenario == "ignored-before") {
        // A SIGINT ignored from the start stays ignored: a watcher waits but never takes it
        // over, neither while it waits nor after.
        signal(SIGINT, SIG_IGN);
        {
            zyq::CancellationToken t;
            CtrlCWatcher w(t);
            raise(SIGINT);
            const bool fired = w.wait_until(std::chrono::steady_clock::now() + std::chrono::seconds(2));
            say(fired || t.is_cancelled() ? "fired" : "not fired");
            say(w.failed() ? "failed" : "waiting");
        }
        raise(SIGINT);
        say("survived");
        return 0;
    } else if (scenario == "token-stop") {
        zyq::CancellationToken stop;
        CtrlCWatcher w;
        std::thread t([&] { stop.cancel(); });
        say(w.wait(stop) ? "fired" : "stopped");
        t.join();
        raise(SIGINT);
        say("survived");
    } else {
        return 2;
    }
    return 0;
}
