// The companions' pool: stopping it from any thread, waiting for it beside a shutdown, and one
// joiner whoever stops it. Run under -DZYQ_SANITIZE=thread too: two joiners of one thread are a
// data race that only shows there.
#include <gtest/gtest.h>

#include <boost/asio/post.hpp>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include "zyq/common/program.hpp"
#include "zyq/ipc/runtime.hpp"
#include "zyq/test/wait.hpp"

namespace zyq::ipc {
namespace {

using namespace std::chrono_literals;

// Runs one round on a thread of its own. A pool whose threads deadlocked cannot be torn down,
// so a round that has not ended within the guard (which no sound round comes near) fails the
// test and ends the process at once instead of waiting for the test runner's timeout.
void round_ends(int round, const std::function<void()>& body) {
    auto ended = std::make_shared<std::promise<void>>();
    auto future = ended->get_future();
    std::thread([body, ended] {
        body();
        ended->set_value();
    }).detach();
    if (future.wait_for(60s) == std::future_status::ready) return;
    ADD_FAILURE() << "round " << round << " never ended: the pool's threads are stuck";
    std::fflush(stdout);
    std::_Exit(1);
}

TEST(Runtime, WaitAndShutdownOnTwoThreadsBothReturn) {
    for (int round = 0; round < 200; ++round) {
        round_ends(round, [] {
            auto runtime = Runtime::start_or_die(4);
            for (int i = 0; i < 8; ++i) boost::asio::post(runtime->context(), [] {});
            std::thread waiter([&] { runtime->wait(); });
            std::thread stopper([&] { runtime->shutdown(); });
            waiter.join();
            stopper.join();
        });
    }
}

// Several callers at once, then more later: each returns once the pool's threads are joined,
// so the task that was running as the pool stopped has ended for every one of them.
TEST(Runtime, ShutdownFromManyThreadsAndAgainReturnsAfterTheOneJoin) {
    for (int round = 0; round < 100; ++round) {
        round_ends(round, [round] {
            auto runtime = Runtime::start_or_die(3);
            std::promise<void> started;
            std::atomic<bool> release{false};
            std::atomic<bool> task_done{false};
            boost::asio::post(runtime->context(), [&] {
                started.set_value();
                while (!release) std::this_thread::yield();
                task_done = true;
            });
            started.get_future().wait();
            std::atomic<int> saw_done{0};
            std::vector<std::thread> stoppers;
            for (int i = 0; i < 4; ++i) {
                stoppers.emplace_back([&] {
                    runtime->shutdown();
                    if (task_done) ++saw_done;
                });
            }
            release = true;
            for (auto& t : stoppers) t.join();
            EXPECT_EQ(saw_done, 4) << "round " << round;
            runtime->shutdown();
            runtime->wait();
        });
    }
}

// A task may stop its own pool: the pool stops, wait() returns, and the joining happens outside
// the pool (here, in the destructor).
TEST(Runtime, APoolThreadStopsItsOwnPoolWithoutJoiningItself) {
    for (int round = 0; round < 100; ++round) {
        round_ends(round, [] {
            auto runtime = Runtime::start_or_die(4);
            std::atomic<int> tasks_ended{0};
            boost::asio::post(runtime->context(), [&] {
                runtime->shutdown();
                runtime->shutdown();  // again from inside: still no join
                ++tasks_ended;
            });
            runtime->wait();
            EXPECT_EQ(tasks_ended, 1);
        });
    }
}

// A pool thread's shutdown racing one from outside: the outside one joins every thread, the one
// still inside its own shutdown() included.
TEST(Runtime, ShutdownInsideAndOutsideThePoolAtOnce) {
    for (int round = 0; round < 200; ++round) {
        round_ends(round, [] {
            auto runtime = Runtime::start_or_die(2);
            boost::asio::post(runtime->context(), [&] { runtime->shutdown(); });
            std::thread waiter([&] { runtime->wait(); });
            runtime->shutdown();
            waiter.join();
        });
    }
}

// A pool thread that waits for its own pool would wait for itself, and one that destroys it
// would destroy the context it runs in: a programming error that must stop the program loudly,
// not hang it.
TEST(RuntimeDeathTest, WaitingForOrDestroyingThePoolFromItsOwnThreadIsAFatalStop) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    struct Case {
        const char* what;
        void (*from_pool)(std::unique_ptr<Runtime>&);
        const char* text;
    };
    const Case cases[] = {
        {"wait", [](std::unique_ptr<Runtime>& r) { r->wait(); },
         "^fatal: Runtime: wait called on a thread of its own pool"},
        {"destroy", [](std::unique_ptr<Runtime>& r) { r.reset(); },
         "^fatal: Runtime: destroyed on a thread of its own pool"},
    };
    for (const Case& c : cases) {
        EXPECT_EXIT(
            {
                auto runtime = Runtime::start_or_die(2);
                boost::asio::post(runtime->context(), [&] { c.from_pool(runtime); });
                std::this_thread::sleep_for(test::kWaitLimit);  // a hang ends here, as a failure
                std::_Exit(0);
            },
            ::testing::ExitedWithCode(kFatalStatus), c.text)
            << c.what;
    }
}

}  // namespace
}  // namespace zyq::ipc
