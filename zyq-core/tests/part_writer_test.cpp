// The part file's one writer: order, counting only what is written, who writes (a receiver its
// own buffer, the writer's task what others queued), the bound on buffers, handing freed ones to
// the receivers that wait for one in the order they came, and what a cancel or a failed write
// leaves.
#include "part_writer.hpp"
#include "zyq/test/files.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>
#include <vector>

namespace zyq::core {
namespace {

using namespace std::chrono_literals;

std::unique_ptr<char[]> filled(PartWriter& w, char c) {
    auto b = w.acquire();
    EXPECT_TRUE(b);
    if (b) std::memset(b.get(), c, w.buffer_size());
    return b;
}

struct Fixture {
    zyq::test::TempDir tmp{"zyq-writer"};
    std::filesystem::path path = tmp.path() / "f.part";
    PartFile part = PartFile::open(path).value();
    CancellationToken cancel;
    std::mutex m;
    std::map<std::uint32_t, std::uint64_t> counted;
    std::set<std::thread::id> written_on;
    std::map<std::thread::id, std::size_t> writes_on;
    // Runs on the writing thread after each write; a test may hold it there.
    std::function<void()> after_write = [] {};

    std::unique_ptr<PartWriter> make(std::size_t buffers, std::size_t size) {
        return std::make_unique<PartWriter>(part, buffers, size, cancel, [this](std::uint32_t i, std::uint64_t n) {
            {
                std::lock_guard lk(m);
                counted[i] += n;
                written_on.insert(std::this_thread::get_id());
                ++writes_on[std::this_thread::get_id()];
            }
            after_write();
        });
    }

    // Submits a buffer of 'a's at offset 0 for segment 0 on a thread of its own, which writes it
    // itself (nothing is queued) and is held in that write (in its after_write) until release_first is set;
    // returns once it is there, with that thread in first_writer.
    std::promise<void> in_first, release_first;
    std::atomic<int> writes{0};
    std::thread::id first_writer;
    std::future<bool> first_write_held(PartWriter& w) {
        after_write = [this, held = release_first.get_future().share()] {
            if (writes++ == 0) {
                first_writer = std::this_thread::get_id();
                in_first.set_value();
                held.wait();
            }
        };
        auto entered = in_first.get_future();
        auto a = filled(w, 'a');
        auto done = std::async(std::launch::async, [&w, a = std::move(a), size = w.buffer_size()]() mutable {
            return w.submit(std::move(a), size, 0, 0);
        });
        entered.wait();
        return done;
    }
};

TEST(PartWriter, WritesInOrderAndCountsWhatIsWritten) {
    Fixture f;
    auto w = f.make(2, 4);
    for (int i = 0; i < 6; ++i) {
        const std::uint32_t seg = static_cast<std::uint32_t>(i % 2);
        ASSERT_TRUE(w->submit(filled(*w, static_cast<char>('a' + i)), 4, static_cast<std::uint64_t>(i) * 4, seg));
        // With no write under way the receiver writes its buffer itself.
        EXPECT_EQ(f.counted[seg], static_cast<std::uint64_t>(i / 2 + 1) * 4);
    }
    EXPECT_FALSE(w->finish());
    EXPECT_EQ(zyq::test::read_file(f.path), "aaaabbbbccccddddeeeeffff");
    EXPECT_EQ(f.counted, (std::map<std::uint32_t, std::uint64_t>{{0, 12}, {1, 12}}));
    EXPECT_EQ(f.written_on, (std::set<std::thread::id>{std::this_thread::get_id()}));
}

TEST(PartWriter, AReceiverWritesOnlyItsOwnBufferAndReceiversWaitOnlyWhenEveryBufferIsTaken) {
    Fixture f;
    auto w = f.make(3, 4);
    auto first = f.first_write_held(*w);
    // A write is under way: this one is queued behind it and the receiver goes on at once.
    ASSERT_TRUE(w->submit(filled(*w, 'b'), 4, 4, 1));
    auto c = filled(*w, 'c');
    // Every buffer is taken: the next receiver waits until one is free again.
    auto fourth = std::async(std::launch::async, [&] { return w->acquire() != nullptr; });
    EXPECT_EQ(fourth.wait_for(100ms), std::future_status::timeout);
    f.release_first.set_value();
    EXPECT_TRUE(first.get());
    EXPECT_TRUE(fourth.get());
    EXPECT_TRUE(w->wait_for_segment(1));
    EXPECT_EQ(f.counted, (std::map<std::uint32_t, std::uint64_t>{{0, 4}, {1, 4}}));
    // The first receiver wrote its own buffer and no more; what was queued behind it went to a
    // thread that is no receiver's.
    EXPECT_EQ(f.writes_on[f.first_writer], 1u);
    EXPECT_EQ(f.writes_on.size(), 2u);
    EXPECT_FALSE(f.written_on.contains(std::this_thread::get_id()));
    w->give_back(std::move(c));
    EXPECT_FALSE(w->finish());
    EXPECT_EQ(zyq::test::read_file(f.path), "aaaabbbb");
}

// One buffer is being written, `queued` more wait behind it, the rest are held by receivers that
// keep them, and `waiters` receivers wait for one. With more than 32 buffers the writer does not
// wake a receiver for each buffer it frees (the wakes are relayed); however the wakes fall, once
// the queue is written as many waiters have a buffer as buffers were freed.
TEST(PartWriter, ReceiversWaitingForABufferGetWhatTheWriterFrees) {
    struct Case {
        std::size_t buffers, queued, waiters;
    };
    for (const Case c : {Case{2, 1, 1}, Case{4, 3, 3}, Case{8, 7, 1}, Case{8, 7, 3}, Case{8, 7, 7}, Case{16, 15, 15},
                         Case{8, 0, 2}, Case{8, 2, 7}, Case{16, 1, 5}, Case{33, 32, 32}, Case{48, 47, 3},
                         Case{48, 0, 2}, Case{48, 2, 40}}) {
        SCOPED_TRACE(testing::Message() << c.buffers << " buffers, " << c.queued << " queued, " << c.waiters
                                        << " waiters");
        Fixture f;
        auto w = f.make(c.buffers, 1);
        auto first = f.first_write_held(*w);
        std::string expected = "a";
        for (std::size_t i = 1; i <= c.queued; ++i) {
            const char letter = static_cast<char>('a' + i);
            ASSERT_TRUE(w->submit(filled(*w, letter), 1, i, static_cast<std::uint32_t>(i)));
            expected += letter;
        }
        std::vector<std::unique_ptr<char[]>> held;
        for (std::size_t i = 1 + c.queued; i < c.buffers; ++i) held.push_back(filled(*w, 'x'));

        std::mutex m;
        std::condition_variable cv;
        std::size_t served = 0;
        std::vector<std::future<std::unique_ptr<char[]>>> waiting;
        for (std::size_t i = 0; i < c.waiters; ++i) {
            waiting.push_back(std::async(std::launch::async, [&] {
                auto b = w->acquire();
                if (b) {
                    std::lock_guard lk(m);
                    ++served;
                }
                cv.notify_all();
                return b;
            }));
        }
        for (auto& r : waiting) EXPECT_EQ(r.wait_for(50ms), std::future_status::timeout);
        f.release_first.set_value();
        EXPECT_TRUE(first.get());
        const std::size_t freed = std::min(c.waiters, 1 + c.queued);
        {
            // A bound only so that a lost wake fails here rather than hanging: finish() below
            // releases whoever is still asleep.
            std::unique_lock lk(m);
            if (!cv.wait_for(lk, 30s, [&] { return served >= freed; })) ADD_FAILURE() << "a receiver was never woken";
        }
        EXPECT_FALSE(w->finish());
        std::size_t got = 0;
        for (auto& r : waiting) got += r.get() != nullptr;
        EXPECT_EQ(got, freed);
        EXPECT_EQ(zyq::test::read_file(f.path), expected);
    }
}

// While one receiver writes its own buffer, the others queue theirs and go back to their
// transfers: the receiver goes back after that one write, and the writer's task writes the
// queue, in order.
TEST(PartWriter, TheReceiverThatWritesGoesBackAfterItsOwnBufferAndTheTaskWritesWhatOthersQueued) {
    constexpr std::size_t queued = 4;
    Fixture f;
    auto w = f.make(queued + 1, 1);
    auto first = f.first_write_held(*w);
    std::string expected = "a";
    for (std::size_t i = 1; i <= queued; ++i) {
        const char letter = static_cast<char>('a' + i);
        ASSERT_TRUE(w->submit(filled(*w, letter), 1, i, static_cast<std::uint32_t>(i)));
        expected += letter;
    }
    f.release_first.set_value();
    EXPECT_TRUE(first.get());
    for (std::uint32_t i = 1; i <= queued; ++i) EXPECT_TRUE(w->wait_for_segment(i));
    EXPECT_EQ(f.writes.load(), static_cast<int>(queued + 1));
    EXPECT_EQ(f.writes_on[f.first_writer], 1u);
    EXPECT_EQ(f.writes_on.size(), 2u);  // the rest by one other thread
    EXPECT_FALSE(f.writes_on.contains(std::this_thread::get_id()));
    EXPECT_FALSE(w->finish());
    EXPECT_EQ(zyq::test::read_file(f.path), expected);
}

// Every buffer is queued and every receiver waits for one: none of them writes, and each gets a
// buffer as the writer's task frees them.
TEST(PartWriter, WhenEveryReceiverWaitsForABufferTheTaskServesThemAll) {
    constexpr std::size_t buffers = 6, waiters = 5;
    Fixture f;
    auto w = f.make(buffers, 1);
    auto first = f.first_write_held(*w);
    std::string expected = "a";
    for (std::size_t i = 1; i < buffers; ++i) {
        const char letter = static_cast<char>('a' + i);
        ASSERT_TRUE(w->submit(filled(*w, letter), 1, i, static_cast<std::uint32_t>(i)));
        expected += letter;
    }
    std::mutex m;
    std::condition_variable cv;
    std::size_t served = 0;
    std::vector<std::future<std::unique_ptr<char[]>>> waiting;
    for (std::size_t i = 0; i < waiters; ++i) {
        waiting.push_back(std::async(std::launch::async, [&] {
            auto b = w->acquire();
            {
                std::lock_guard lk(m);
                served += b != nullptr;
            }
            cv.notify_all();
            return b;
        }));
    }
    f.release_first.set_value();
    EXPECT_TRUE(first.get());
    {
        // A bound only so that a queue left with no writer fails here rather than hanging:
        // finish() below writes it and releases whoever is still asleep.
        std::unique_lock lk(m);
        if (!cv.wait_for(lk, 30s, [&] { return served == waiters; })) ADD_FAILURE() << "the queue was left unwritten";
    }
    for (std::uint32_t i = 1; i < buffers; ++i) EXPECT_TRUE(w->wait_for_segment(i));
    EXPECT_EQ(f.writes.load(), static_cast<int>(buffers));
    EXPECT_EQ(f.writes_on[f.first_writer], 1u);
    EXPECT_EQ(f.writes_on.size(), 2u);  // the rest by the task, none by a waiter
    EXPECT_FALSE(f.writes_on.contains(std::this_thread::get_id()));
    EXPECT_FALSE(w->finish());
    for (auto& r : waiting) EXPECT_TRUE(r.get());
    EXPECT_EQ(zyq::test::read_file(f.path), expected);
}

// Every buffer is taken and a receiver waits for one; the receiver holding them hands them over
// one by one, each time asking at once for another, while the disk is slow. A freed buffer goes
// to the receiver that has waited longest: one that asks later, however quick, never takes it,
// so the waiter is kept from its connection by the writes ahead of it and no more.
TEST(PartWriter, AFreedBufferGoesToTheReceiverThatHasWaitedLongest) {
    Fixture f;
    f.after_write = [] { std::this_thread::sleep_for(1ms); };
    auto w = f.make(2, 1);
    auto held = filled(*w, 'a');
    auto next = filled(*w, 'b');
    std::atomic<int> turn{0};
    std::atomic<int> waiter_turn{-1};
    auto waiter = std::async(std::launch::async, [&] {
        auto b = w->acquire();
        waiter_turn = turn++;
        const bool got = b != nullptr;
        w->give_back(std::move(b));
        return got;
    });
    EXPECT_EQ(waiter.wait_for(100ms), std::future_status::timeout);  // every buffer is taken
    // The busy receiver's turns, until the waiter has had one (the waiter is released below
    // whatever happens here).
    int busy_turn = -1;
    for (std::uint64_t i = 0; i < 8 && waiter_turn < 0; ++i) {
        EXPECT_TRUE(w->submit(std::move(held), 1, i, 0));
        held = std::move(next);
        next = w->acquire();
        if (!next) break;
        if (busy_turn < 0) busy_turn = turn++;
    }
    w->give_back(std::move(held));
    w->give_back(std::move(next));
    EXPECT_TRUE(waiter.get());
    EXPECT_EQ(waiter_turn.load(), 0) << "the busy receiver took the freed buffer first";
    EXPECT_EQ(busy_turn, 1);
    EXPECT_FALSE(w->finish());
}

TEST(PartWriter, CancelFinishesTheWriteUnderWayAndDropsTheRest) {
    Fixture f;
    ASSERT_TRUE(f.part.set_len(12).ok());
    auto w = f.make(4, 4);
    auto first = f.first_write_held(*w);
    ASSERT_TRUE(w->submit(filled(*w, 'b'), 4, 4, 0));  // waits behind the first
    f.cancel.cancel();
    f.release_first.set_value();
    EXPECT_FALSE(w->wait_for_segment(0));  // some of it was dropped
    EXPECT_TRUE(first.get());
    EXPECT_FALSE(w->submit(std::make_unique<char[]>(4), 4, 8, 1));
    EXPECT_EQ(w->acquire(), nullptr);
    EXPECT_FALSE(w->finish());
    EXPECT_EQ(f.writes.load(), 1);
    EXPECT_EQ(zyq::test::read_file(f.path), std::string("aaaa") + std::string(8, '\0'));
    EXPECT_EQ(f.counted, (std::map<std::uint32_t, std::uint64_t>{{0, 4}}));
}

TEST(PartWriter, FailedWriteIsKeptAndNothingAfterItIsWritten) {
    Fixture f;
    auto w = f.make(4, 4);
    auto first = f.first_write_held(*w);
    // Beyond the largest offset the system takes: this write fails, and the one queued after it
    // is never made.
    ASSERT_TRUE(w->submit(filled(*w, 'b'), 4, static_cast<std::uint64_t>(INT64_MAX), 0));
    ASSERT_TRUE(w->submit(filled(*w, 'c'), 4, 4, 1));
    f.release_first.set_value();
    EXPECT_TRUE(first.get());
    EXPECT_FALSE(w->wait_for_segment(1));
    const auto error = w->error();
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code(), EFBIG);
    EXPECT_EQ(w->acquire(), nullptr);
    EXPECT_FALSE(w->submit(std::make_unique<char[]>(4), 4, 8, 2));
    EXPECT_TRUE(w->finish());
    EXPECT_EQ(f.counted, (std::map<std::uint32_t, std::uint64_t>{{0, 4}}));
    EXPECT_EQ(zyq::test::read_file(f.path), "aaaa");
}

// A segment is settled as written only when every byte handed over for it is in the file: not
// when its own write failed, nor when its bytes queued behind a failure were dropped.
TEST(PartWriter, WaitForSegmentSaysWhetherEachSegmentsBytesAreInTheFile) {
    Fixture f;
    ASSERT_TRUE(f.part.set_len(8).ok());
    auto w = f.make(4, 4);
    auto first = f.first_write_held(*w);  // segment 0
    ASSERT_TRUE(w->submit(filled(*w, 'b'), 4, 4, 1));
    ASSERT_TRUE(w->submit(filled(*w, 'c'), 4, static_cast<std::uint64_t>(INT64_MAX), 2));  // fails
    ASSERT_TRUE(w->submit(filled(*w, 'd'), 4, 8, 3));                                        // dropped
    f.release_first.set_value();
    EXPECT_TRUE(first.get());
    EXPECT_TRUE(w->wait_for_segment(0));
    EXPECT_TRUE(w->wait_for_segment(1));
    EXPECT_FALSE(w->wait_for_segment(2));
    EXPECT_FALSE(w->wait_for_segment(3));
    EXPECT_TRUE(w->wait_for_segment(4));  // handed nothing over
    ASSERT_TRUE(w->error());
    EXPECT_TRUE(w->finish());
    EXPECT_EQ(zyq::test::read_file(f.path), "aaaabbbb");
}

TEST(PartWriter, FinishWaitsForTheWriterOnDuty) {
    Fixture f;
    auto w = f.make(2, 4);
    auto first = f.first_write_held(*w);
    ASSERT_TRUE(w->submit(filled(*w, 'b'), 4, 4, 1));
    auto finished = std::async(std::launch::async, [&] { return w->finish(); });
    EXPECT_EQ(finished.wait_for(100ms), std::future_status::timeout);
    f.release_first.set_value();
    EXPECT_FALSE(finished.get());
    EXPECT_TRUE(first.get());
    // What was queued when finish began was written before it returned.
    EXPECT_EQ(zyq::test::read_file(f.path), "aaaabbbb");
}

// Sets the writer's seams for one test and clears them after.
struct SeamsSet {
    explicit SeamsSet(WriterSeams s) { set_writer_seams(std::move(s)); }
    ~SeamsSet() { set_writer_seams({}); }
};

// When the writer's task cannot be started, whatever the scheduling throws, the receiver that
// would have started it writes the queue itself and gives the role up: nothing is left queued
// with the role taken, which finish() would wait on for ever.
TEST(PartWriter, WhenTheTaskCannotBeStartedTheReceiverWritesTheQueue) {
    struct Case {
        const char* what;
        std::function<void()> fail;
    };
    for (const Case& c : {Case{"no thread", [] { throw std::system_error(EAGAIN, std::generic_category()); }},
                          Case{"no memory", [] { throw std::bad_alloc(); }},
                          Case{"anything", [] { throw 1; }}}) {
        SCOPED_TRACE(c.what);
        SeamsSet seams({.run_task = [&](std::function<void()>) { c.fail(); }});
        Fixture f;
        auto w = f.make(4, 4);
        auto first = f.first_write_held(*w);
        ASSERT_TRUE(w->submit(filled(*w, 'b'), 4, 4, 1));
        ASSERT_TRUE(w->submit(filled(*w, 'c'), 4, 8, 2));
        f.release_first.set_value();
        bool ok = false;
        EXPECT_NO_THROW(ok = first.get());
        EXPECT_TRUE(ok);
        EXPECT_EQ(f.writes_on[f.first_writer], 3u);
        // Bounded, so that a role never given up fails here instead of hanging the run: the
        // writer is then left behind, never freed, with its thread still waiting.
        auto finished = std::make_shared<std::promise<std::optional<platform::IoError>>>();
        auto result = finished->get_future();
        std::thread([w = w.get(), finished] { finished->set_value(w->finish()); }).detach();
        if (result.wait_for(30s) != std::future_status::ready) {
            ADD_FAILURE() << "finish() waits for a role nobody holds";
            (void)w.release();
            continue;
        }
        EXPECT_FALSE(result.get());
        EXPECT_EQ(zyq::test::read_file(f.path), "aaaabbbbcccc");
    }
}

// A buffer whose allocation fails is not counted against the bound: with room for one buffer,
// the next acquire gets one instead of waiting for a buffer that never existed.
TEST(PartWriter, AFailedAllocationTakesNoBuffer) {
    std::atomic<int> allocations{0};
    SeamsSet seams({.allocate = [&](std::size_t size) {
        if (allocations++ == 0) throw std::bad_alloc();
        return std::unique_ptr<char[]>(new char[size]);
    }});
    Fixture f;
    auto w = f.make(1, 4);
    EXPECT_THROW(w->acquire(), std::bad_alloc);
    auto next = std::async(std::launch::async, [&] { return w->acquire(); });
    // Bounded, so that a lost buffer fails here: finish() then releases the waiting acquire.
    if (next.wait_for(30s) != std::future_status::ready) ADD_FAILURE() << "the failed allocation took the only buffer";
    EXPECT_FALSE(w->finish());
    auto b = next.get();
    EXPECT_TRUE(b);
    EXPECT_EQ(allocations.load(), 2);
}

}  // namespace
}  // namespace zyq::core
