// The part file's one writer: order, counting only what is written, the bound on buffers, and
// what a cancel or a failed write leaves.
#include "part_writer.hpp"
#include "zyq/test/files.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <future>
#include <map>
#include <mutex>
#include <thread>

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
    PartFile part = PartFile::open(path, PartFile::Mode::Keep).value();
    CancellationToken cancel;
    std::mutex m;
    std::map<std::uint32_t, std::uint64_t> counted;
    // Runs on the writer's thread after each write; a test may hold it there.
    std::function<void()> after_write = [] {};

    std::unique_ptr<PartWriter> make(std::size_t buffers, std::size_t size) {
        return std::make_unique<PartWriter>(part, buffers, size, cancel, [this](std::uint32_t i, std::uint64_t n) {
            {
                std::lock_guard lk(m);
                counted[i] += n;
            }
            after_write();
        });
    }
};

TEST(PartWriter, WritesInOrderAndCountsWhatIsWritten) {
    Fixture f;
    auto w = f.make(2, 4);
    for (int i = 0; i < 6; ++i) {
        const std::uint32_t seg = static_cast<std::uint32_t>(i % 2);
        ASSERT_TRUE(w->submit(filled(*w, static_cast<char>('a' + i)), 4, static_cast<std::uint64_t>(i) * 4, seg));
    }
    EXPECT_FALSE(w->finish());
    EXPECT_EQ(zyq::test::read_file(f.path), "aaaabbbbccccddddeeeeffff");
    EXPECT_EQ(f.counted, (std::map<std::uint32_t, std::uint64_t>{{0, 12}, {1, 12}}));
}

TEST(PartWriter, ReceiversWaitOnlyWhenEveryBufferIsTaken) {
    Fixture f;
    std::promise<void> release;
    auto held = release.get_future().share();
    f.after_write = [held] { held.wait(); };
    auto w = f.make(2, 4);
    auto a = filled(*w, 'a');
    auto b = filled(*w, 'b');
    ASSERT_TRUE(w->submit(std::move(a), 4, 0, 0));  // held in the write
    // Both buffers are taken: the next receiver waits until one comes back.
    auto third = std::async(std::launch::async, [&] { return w->acquire() != nullptr; });
    EXPECT_EQ(third.wait_for(100ms), std::future_status::timeout);
    w->give_back(std::move(b));
    EXPECT_TRUE(third.get());
    release.set_value();
}

TEST(PartWriter, CancelFinishesTheWriteUnderWayAndDropsTheRest) {
    Fixture f;
    ASSERT_TRUE(f.part.set_len(12).ok());
    std::promise<void> in_write, release;
    auto held = release.get_future().share();
    std::atomic<int> writes{0};
    f.after_write = [&, held] {
        if (writes++ == 0) {
            in_write.set_value();
            held.wait();
        }
    };
    auto w = f.make(4, 4);
    ASSERT_TRUE(w->submit(filled(*w, 'a'), 4, 0, 0));
    in_write.get_future().wait();
    ASSERT_TRUE(w->submit(filled(*w, 'b'), 4, 4, 0));  // waits behind the first
    f.cancel.cancel();
    release.set_value();
    EXPECT_FALSE(w->wait_for_segment(0));  // some of it was dropped
    EXPECT_FALSE(w->submit(std::make_unique<char[]>(4), 4, 8, 1));
    EXPECT_EQ(w->acquire(), nullptr);
    EXPECT_FALSE(w->finish());
    EXPECT_EQ(writes.load(), 1);
    EXPECT_EQ(zyq::test::read_file(f.path), std::string("aaaa") + std::string(8, '\0'));
    EXPECT_EQ(f.counted, (std::map<std::uint32_t, std::uint64_t>{{0, 4}}));
}

TEST(PartWriter, FailedWriteIsKeptAndNothingAfterItIsWritten) {
    Fixture f;
    std::promise<void> in_write, release;
    auto held = release.get_future().share();
    std::atomic<int> writes{0};
    f.after_write = [&, held] {
        if (writes++ == 0) {
            in_write.set_value();
            held.wait();
        }
    };
    auto w = f.make(4, 4);
    ASSERT_TRUE(w->submit(filled(*w, 'a'), 4, 0, 0));
    in_write.get_future().wait();
    // Beyond the largest offset the system takes: this write fails, and the one queued after it
    // is never made.
    ASSERT_TRUE(w->submit(filled(*w, 'b'), 4, static_cast<std::uint64_t>(INT64_MAX), 0));
    ASSERT_TRUE(w->submit(filled(*w, 'c'), 4, 4, 1));
    release.set_value();
    w->wait_for_segment(1);
    const auto error = w->error();
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code(), EFBIG);
    EXPECT_FALSE(w->wait_for_segment(1));
    EXPECT_FALSE(w->submit(std::make_unique<char[]>(4), 4, 8, 2));
    EXPECT_TRUE(w->finish());
    EXPECT_EQ(f.counted, (std::map<std::uint32_t, std::uint64_t>{{0, 4}}));
    EXPECT_EQ(zyq::test::read_file(f.path), "aaaa");
}

}  // namespace
}  // namespace zyq::core
