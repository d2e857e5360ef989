// The bound on exchanges in progress at once: the queue itself, then the exchange under a flood.
#include "../src/exchange_slots.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <cstdlib>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "zyq/ipc/client.hpp"
#include "zyq/test/fake_app.hpp"

namespace zyq::ipc {
namespace {

namespace asio = boost::asio;
using detail::ExchangeSlots;
using test::FakeApp;

// Calls that take a slot, note when they got it, and hold it until told to let go.
class Holders {
public:
    // Both are held by reference, so the context and the slots must outlive this object and every
    // coroutine it starts.
    Holders(asio::io_context& context, ExchangeSlots& slots) : context_(context), slots_(slots) {}

    // std::map keeps each Held at one address as other names are added, so the coroutine may keep
    // &h. The release timer expires at time_point::max, so its wait ends only when release()
    // cancels it, and the slot is held until then.
    void start(const std::string& name) {
        auto& h = held_[name];
        h.release = std::make_unique<asio::steady_timer>(context_, asio::steady_timer::time_point::max());
        asio::co_spawn(
            context_,
            [this, name, &h]() -> asio::awaitable<void> {
                // An empty result means the token was cancelled while the call was still queued;
                // no slot was taken.
                auto slot = co_await slots_.acquire(h.cancel);
                if (!slot) {
                    order.push_back(name + " cancelled");
                    co_return;
                }
                // order records the sequence in which slots were granted, which the test compares
                // against.
                order.push_back(name);
                boost::system::error_code ec;
                // redirect_error stores the cancellation in ec rather than throwing it out of the
                // detached coroutine. The coroutine then returns and its slot goes out of scope,
                // which the test expects to free it.
                co_await h.release->async_wait(asio::redirect_error(asio::use_awaitable, ec));
            },
            asio::detached);
    }
    void cancel(const std::string& name) { held_.at(name).cancel.cancel(); }
    void release(const std::string& name) { held_.at(name).release->cancel(); }

    std::vector<std::string> order;

private:
    // One named call's controls. cancel withdraws it from the queue, and release ends its hold
    // once it has a slot.
    struct Held {
        CancellationToken cancel;
        std::unique_ptr<asio::steady_timer> release;
    };
    asio::io_context& context_;
    ExchangeSlots& slots_;
    std::map<std::string, Held> held_;
};

// With 2 slots and five starts, one poll lets a and b take slots while c, d and e queue in that
// order.
TEST(ExchangeSlots, WaitersGetFreedSlotsInTurnAndACancelledOneLeavesAtOnce) {
    asio::io_context context;
    ExchangeSlots slots(2);
    Holders calls(context, slots);
    for (const char* name : {"a", "b", "c", "d", "e"}) calls.start(name);
    context.poll();
    EXPECT_EQ(calls.order, (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(slots.in_use(), 2u);
    EXPECT_EQ(slots.waiting(), 3u);

    calls.cancel("d");  // waiting: it ends without a slot, and the others keep their places
    context.poll();
    EXPECT_EQ(calls.order, (std::vector<std::string>{"a", "b", "d cancelled"}));
    EXPECT_EQ(slots.waiting(), 2u);

    // Each poll hands a freed slot to the oldest remaining waiter: b's goes to c, then a's goes to
    // e, since d has left.
    calls.release("b");
    context.poll();
    calls.release("a");
    context.poll();
    EXPECT_EQ(calls.order, (std::vector<std::string>{"a", "b", "d cancelled", "c", "e"}));
    EXPECT_EQ(slots.in_use(), 2u);
    EXPECT_EQ(slots.waiting(), 0u);

    calls.cancel("c");  // holding a slot: cancelling it changes nothing here
    calls.release("c");
    calls.release("e");
    context.poll();
    EXPECT_EQ(slots.in_use(), 0u);

    calls.start("f");  // a free slot is taken at once
    context.restart();  // it ran out of work above
    context.poll();
    EXPECT_EQ(calls.order.back(), "f");
    calls.release("f");
    context.poll();
}

// Points the default pipe at the fake application for the test's lifetime.
class Flood : public ::testing::Test {
protected:
    void use(const FakeApp& app) { ::setenv("XDG_RUNTIME_DIR", app.runtime_dir().c_str(), 1); }
    // Unsetting the variable keeps a later test from reaching the runtime directory of a fake
    // application that is already gone.
    void TearDown() override { ::unsetenv("XDG_RUNTIME_DIR"); }
};

const std::string kStatus = R"({"AppStatus":{"version":"1.2.3","active":2,"queued":0,"total_speed_bps":1}})";

// The number of calls, 3 × the bound + 10, forces several waves. The 50 ms delay keeps each
// exchange open long enough for all slots to fill at once.
TEST_F(Flood, EveryCallIsAnsweredWithNoMoreConnectionsOpenThanTheBound) {
    FakeApp app;
    use(app);
    app.answer("Status", FakeApp::delayed(FakeApp::line(kStatus), std::chrono::milliseconds(50)));
    const std::size_t calls = 3 * kMaxConcurrentExchanges + 10;
    asio::io_context context;
    std::atomic<std::size_t> answered{0};
    // The coroutines run on four threads, so answered is atomic and failures is guarded by m.
    std::vector<std::string> failures;
    std::mutex m;
    for (std::size_t i = 0; i < calls; ++i) {
        asio::co_spawn(
            context,
            [&]() -> asio::awaitable<void> {
                auto r = co_await async_send_request(DefaultPipe{}, Status{});
                if (r.ok() && std::holds_alternative<AppStatus>(*r)) {
                    ++answered;
                } else {
                    std::lock_guard lock(m);
                    failures.push_back(r.ok() ? "another answer" : r.error().message());
                }
            },
            asio::detached);
    }
    std::vector<std::jthread> threads;
    for (int i = 0; i < 4; ++i) threads.emplace_back([&] { context.run(); });
    // Destroying the jthreads joins them, and run() returns only when every spawned call has
    // ended.
    threads.clear();
    EXPECT_EQ(answered.load(), calls) << (failures.empty() ? "" : failures.front());
    // One connection per call: none is shared or opened twice.
    EXPECT_EQ(app.connections(), calls);
    EXPECT_LE(app.peak_pending(), kMaxConcurrentExchanges);
}

TEST_F(Flood, BlockingCallsOnManyThreadsWaitForEachOther) {
    // Each blocking call runs on a private context; a slot freed on one thread must wake a call
    // waiting on another, whose context has nothing else to run meanwhile.
    FakeApp app;
    use(app);
    app.answer("Status", FakeApp::delayed(FakeApp::line(kStatus), std::chrono::milliseconds(50)));
    // Each call blocks its own thread, so 40 of them must wait for a slot freed on another thread.
    const std::size_t calls = kMaxConcurrentExchanges + 40;
    std::atomic<std::size_t> answered{0};
    {
        std::vector<std::jthread> threads;
        for (std::size_t i = 0; i < calls; ++i)
            threads.emplace_back([&] {
                auto r = send_request(DefaultPipe{}, Status{});
                if (r.ok() && std::holds_alternative<AppStatus>(*r)) ++answered;
            });
    }
    EXPECT_EQ(answered.load(), calls);
    EXPECT_LE(app.peak_pending(), kMaxConcurrentExchanges);
}

TEST_F(Flood, ACallWaitingForASlotCanBeCancelledWithoutAConnection) {
    FakeApp app;
    use(app);
    app.set_default(FakeApp::never_answer());
    asio::io_context context;
    CancellationToken holders;
    std::atomic<std::size_t> ended{0};
    for (std::size_t i = 0; i < kMaxConcurrentExchanges; ++i)
        asio::co_spawn(
            context,
            [&]() -> asio::awaitable<void> {
                (void)co_await async_send_request(DefaultPipe{}, Status{}, holders);
                ++ended;
            },
            asio::detached);
    CancellationToken waiter;
    std::optional<std::string> waited;
    asio::co_spawn(
        context,
        [&]() -> asio::awaitable<void> {
            auto r = co_await async_send_request(DefaultPipe{}, Status{}, waiter);
            waited = r.ok() ? "ok" : r.error().message();
        },
        asio::detached);
    std::jthread runner([&] { context.run(); });

    // Waits until every slot holds a connection the application has read from, so the waiter is
    // certainly queued. Otherwise the test stops here.
    ASSERT_TRUE(app.wait_for_requests(kMaxConcurrentExchanges));
    waiter.cancel();
    holders.cancel();
    runner.join();
    EXPECT_EQ(waited, "I/O error: Operation canceled (os error 125)");
    EXPECT_EQ(ended.load(), kMaxConcurrentExchanges);
    // The waiter never opened a connection: it was cancelled before it got a slot.
    EXPECT_EQ(app.connections(), kMaxConcurrentExchanges);
    // The process-wide slots are back to empty, with no hold or queue entry left behind by either
    // cancellation.
    EXPECT_EQ(detail::exchange_slots().in_use(), 0u);
    EXPECT_EQ(detail::exchange_slots().waiting(), 0u);
}

}  // namespace
}  // namespace zyq::ipc
