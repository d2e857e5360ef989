// The exchange against the fake application: one request line out, one response line back.
#include "zyq/ipc/client.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/local/stream_protocol.hpp>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <new>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "../src/round_trip.hpp"
#include "zyq/test/fake_app.hpp"

// The largest single allocation since the last reset: how much memory one peer could make an
// exchange hold.
static std::atomic<std::size_t> largest_allocation{0};

// Replaces the global allocator for the whole test binary, so every allocation size passes through
// here. The running maximum lets a test bound the largest single buffer an exchange asked for.
// Memory comes from malloc, so both deletes below must release it with free.
void* operator new(std::size_t n) {
    std::size_t seen = largest_allocation.load(std::memory_order_relaxed);
    // The compare-exchange raises the maximum without a lock. On failure `seen` is reloaded, and
    // the loop ends once a value at least n is stored. E.g. seen 10, n 50: 50 is stored, unless a
    // concurrent 60 lands first; then 50 > 60 fails and the loop stops.
    while (n > seen && !largest_allocation.compare_exchange_weak(seen, n, std::memory_order_relaxed)) {
    }
    // malloc(0) may return null, which would be taken as failure here; asking for one byte keeps a
    // zero-size new valid.
    if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
    throw std::bad_alloc();
}
// The plain and the sized forms are both replaced, so no block from the malloc above can reach the
// default deallocator.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace zyq::ipc {
namespace {

namespace asio = boost::asio;
using test::FakeApp;

// Points the default pipe at the fake application for the test's lifetime.
class Exchange : public ::testing::Test {
protected:
    // The sends with DefaultPipe read this variable to find the fake app's socket. It is set for
    // the whole process, so TearDown must clear it before the next test.
    void use(const FakeApp& app) { ::setenv("XDG_RUNTIME_DIR", app.runtime_dir().c_str(), 1); }
    void TearDown() override { ::unsetenv("XDG_RUNTIME_DIR"); }

    // The call's error text, or "ok".
    static std::string error_text(const IpcResult& r) { return r.ok() ? "ok" : r.error().message(); }
};

// The field values here are the ones the assertions expect as AppStatus{"1.2.3", 2, 0, 1048576}.
const std::string kStatus = R"({"AppStatus":{"version":"1.2.3","active":2,"queued":0,"total_speed_bps":1048576}})";

TEST_F(Exchange, WritesOneCompactLinePerConnectionAndReadsTheAnswer) {
    FakeApp app;
    use(app);
    app.answer("Status", FakeApp::line(kStatus));
    app.answer("Pause", FakeApp::line(R"({"Ok":null})"));

    auto status = send_request(DefaultPipe{}, Status{});
    ASSERT_TRUE(status.ok()) << error_text(status);
    EXPECT_EQ(std::get<AppStatus>(*status), (AppStatus{"1.2.3", 2, 0, 1048576}));

    // A bare name and a name already carrying PIPE_PATH_PREFIX must reach the same socket as
    // DefaultPipe. The third call has no registered answer, so the fake app sends its default
    // Error.
    auto pause = send_request(NamedPipe{"zyq-download-manager"}, Pause{"7"});
    ASSERT_TRUE(pause.ok()) << error_text(pause);
    EXPECT_TRUE(std::holds_alternative<Ok>(*pause));

    auto full = send_request(NamedPipe{std::string(PIPE_PATH_PREFIX) + "zyq-download-manager"}, List{});
    ASSERT_TRUE(full.ok());
    EXPECT_TRUE(std::holds_alternative<Error>(*full));  // the app's default answer

    // Each request is written as compact JSON ending in one line feed: a variant without fields as
    // a bare string, one with fields as an object. Three connections show that no connection is
    // reused between calls.
    EXPECT_EQ(app.requests(), (std::vector<std::string>{"\"Status\"\n", "{\"Pause\":{\"id\":\"7\"}}\n", "\"List\"\n"}));
    EXPECT_EQ(app.connections(), 3u);
}

TEST_F(Exchange, LineShapesOfTheAnswer) {
    struct Case {
        const char* what;
        FakeApp::Answer answer;
        std::string expected;  // "ok" or the error text
    };
    const Case cases[] = {
        {"no line feed, then close", FakeApp::raw("\"Ok\""), "ok"},
        {"carriage return and line feed", FakeApp::crlf_line("\"Ok\""), "ok"},
        {"two lines: the second is never read", FakeApp::raw("\"Ok\"\n{\"Error\":\"second\"}\n"), "ok"},
        {"second line without its end", FakeApp::raw("\"Ok\"\n\xff\xff garbage"), "ok"},
        {"Unicode white space around", FakeApp::raw("\xc2\xa0\t\"Ok\"\xe3\x80\x80\xe2\x80\xa8\x0b\n"), "ok"},
        {"only a line feed", FakeApp::raw("\n"), "JSON error: EOF while parsing a value at line 1 column 0"},
        {"closed after reading", FakeApp::close_after_read(), "empty IPC response"},
        {"closed without reading", FakeApp::close_at_once(), "empty IPC response"},
        {"delayed answer", FakeApp::delayed(FakeApp::line("\"Ok\""), std::chrono::milliseconds(300)), "ok"},
    };
    // A fresh FakeApp per case keeps one answer shape from leaking into the next. Bytes after the
    // first line feed are never parsed. A response with no bytes at all is an empty response, not
    // a JSON error.
    for (const auto& c : cases) {
        FakeApp app;
        use(app);
        app.push(c.answer);
        auto r = send_request(DefaultPipe{}, Status{});
        EXPECT_EQ(error_text(r), c.expected) << c.what;
        // The text "ok" alone does not show the body parsed as Ok, so the variant is checked too.
        if (r.ok()) {
            EXPECT_TRUE(std::holds_alternative<Ok>(*r)) << c.what;
        }
    }
}

TEST_F(Exchange, InvalidUtf8IsAnIoErrorWithItsPosition) {
    const std::pair<std::string, std::string> cases[] = {
        {"\"Ok\xff\"\n", "invalid utf-8 sequence of 1 bytes from index 3"},
        {"\"\xe2\x82\"\n", "invalid utf-8 sequence of 2 bytes from index 1"},
        {"\xf0\x9f\x98\n", "invalid utf-8 sequence of 3 bytes from index 0"},
        {"\"\xed\xa0\x80\"\n", "invalid utf-8 sequence of 1 bytes from index 1"},  // a surrogate
        {"\"\xc0\xaf\"\n", "invalid utf-8 sequence of 1 bytes from index 1"},      // overlong
        {"\"Ok\"\xe2\x82", "incomplete utf-8 byte sequence from index 4"},          // cut off by the close
    };
    // Bad UTF-8 is an I/O error of kind InvalidData. Its message gives the length of the bad
    // sequence and its start index. A sequence cut short by the close is reported as incomplete
    // instead.
    for (const auto& [bytes, message] : cases) {
        FakeApp app;
        use(app);
        app.push(FakeApp::raw(bytes));
        auto r = send_request(DefaultPipe{}, Status{});
        ASSERT_FALSE(r.ok()) << message;
        auto* io = r.error().get<IpcError::Io>();
        ASSERT_NE(io, nullptr);
        EXPECT_EQ(io->error.kind(), platform::IoErrorKind::InvalidData);
        EXPECT_EQ(r.error().message(), "I/O error: " + message);
    }
}

// The exchange on a context of its own, holding a share of `budget`.
IpcResult send_with_share(const std::shared_ptr<ResponseBudget>& budget) {
    // A private io_context lets the test hand in its own BudgetShare. The coroutine completes
    // inside run(), so `result` is set by the time it is dereferenced.
    asio::io_context context;
    std::optional<IpcResult> result;
    // Each call takes a fresh share of the same budget, so the second call sees whatever the first
    // gave back.
    auto share = std::make_shared<BudgetShare>(budget);
    asio::co_spawn(
        context,
        [&]() -> asio::awaitable<void> { result.emplace(co_await async_send_request(DefaultPipe{}, Status{}, {}, share)); },
        asio::detached);
    context.run();
    return std::move(*result);
}

// A line of the longest length fits a process's budget when nothing else is held.
TEST_F(Exchange, ResponseLineIsCappedAt64MiB) {
    FakeApp app;
    use(app);
    // {"Error":"aaa..."}: exactly at the cap (plus its line feed) still reads; one byte more is refused.
    const std::size_t frame = std::string_view(R"({"Error":""})").size();
    app.push(FakeApp::raw(R"({"Error":")" + std::string(kMaxResponseLine - frame, 'a') + "\"}\n"));
    app.push(FakeApp::raw(R"({"Error":")" + std::string(kMaxResponseLine - frame + 1, 'a') + "\"}\n"));
    const auto budget = std::make_shared<ResponseBudget>(kProcessResponseBudget);
    auto at_cap = send_with_share(budget);
    ASSERT_TRUE(at_cap.ok()) << error_text(at_cap);
    EXPECT_EQ(std::get<Error>(*at_cap).message.size(), kMaxResponseLine - frame);
    auto over = send_with_share(budget);
    ASSERT_FALSE(over.ok());
    EXPECT_EQ(over.error().message(), "I/O error: IPC response line longer than 67108864 bytes");
    // A new share is granted the whole process budget only if both earlier shares returned what
    // they held, including the one whose read failed.
    EXPECT_EQ(BudgetShare(budget).grow(kProcessResponseBudget, kProcessResponseBudget), kProcessResponseBudget)
        << "both gave their shares back";
}

TEST_F(Exchange, AnEndlessLineHoldsNoMoreThanTheCapAndOneReadBuffer) {
    FakeApp app;
    use(app);
    // The line never ends, so only the length cap can stop the read.
    app.push(FakeApp::raw(std::string(kMaxResponseLine + 1, 'a')));  // no line feed
    // Reset just before the call, so allocations made while setting up the fake app are not
    // counted.
    largest_allocation = 0;
    auto r = send_request(DefaultPipe{}, Status{});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "I/O error: IPC response line longer than 67108864 bytes");
    // The app's own copy of its answer is kMaxResponseLine + 1 bytes too.
    EXPECT_LE(largest_allocation.load(), kMaxResponseLine + 1 + 8192);
}

TEST_F(Exchange, OpenFailures) {
    {
        // No application: nothing listens in the runtime folder.
        FakeApp gone;
        use(gone);
        ::unlink(gone.socket_path().c_str());
        auto r = send_request(DefaultPipe{}, Status{});
        EXPECT_EQ(error_text(r), "I/O error: No such file or directory (os error 2)");
    }
    {
        FakeApp::Options options;
        // With the listen queue full, the connect must fail at once with error 11 rather than wait
        // for a free place.
        options.full_queue = true;
        FakeApp busy(options);
        use(busy);
        auto r = send_request(DefaultPipe{}, Status{});
        EXPECT_EQ(error_text(r), "I/O error: Resource temporarily unavailable (os error 11)");
    }
    // Skipped silently, rather than with GTEST_SKIP, when this process cannot listen as another
    // user.
    if (FakeApp::can_listen_as_other_user()) {
        FakeApp::Options options;
        options.listener_uid = 65534;
        FakeApp impostor(options);
        use(impostor);
        // The peer check must refuse before anything is written, so the request's URL, token
        // included, never reaches the other user's listener.
        auto r = send_request(DefaultPipe{}, AddDownload{"https://example.com/secret?token=1", "/home/me", {}});
        EXPECT_EQ(error_text(r), "I/O error: " + impostor.socket_path().string() +
                                     " is served by another user (server uid 65534; it must be ours, uid " +
                                     std::to_string(::geteuid()) + ")");
        EXPECT_EQ(impostor.request_count(), 0u);  // not a byte of the request reached it
    }
}

TEST_F(Exchange, CancellationClosesThePendingConnectionAtOnce) {
    FakeApp app;
    use(app);
    app.push(FakeApp::never_answer());
    CancellationToken cancel;
    std::jthread canceller([&] {
        // Cancelling only after the request has reached the app makes the cancel land on the read
        // of the answer. wait_for_client_close then shows that the client closed its end.
        if (app.wait_for_requests(1)) cancel.cancel();
    });
    auto r = send_request(DefaultPipe{}, Status{}, cancel);
    EXPECT_EQ(error_text(r), "I/O error: Operation canceled (os error 125)");
    EXPECT_TRUE(app.wait_for_client_close());

    // A token cancelled beforehand opens nothing.
    const auto before = app.connections();
    EXPECT_EQ(error_text(send_request(DefaultPipe{}, Status{}, cancel)), "I/O error: Operation canceled (os error 125)");
    EXPECT_EQ(app.connections(), before);
}

TEST_F(Exchange, ManyCallsAtOnceOnOneThread) {
    FakeApp app;
    use(app);
    app.answer("Status", FakeApp::delayed(FakeApp::line(kStatus), std::chrono::milliseconds(200)));
    asio::io_context context;
    int answered = 0;
    // The coroutines capture these by reference, so they must live until context.run() returns,
    // which they do as locals of the test.
    const IpcRequest request = Status{};
    const IpcEndpoint endpoint = DefaultPipe{};
    // Each spawned call suspends while it awaits, letting the others start on the same thread. All
    // twenty answers and all twenty connections are counted.
    for (int i = 0; i < 20; ++i) {
        asio::co_spawn(
            context,
            [&]() -> asio::awaitable<void> {
                auto r = co_await async_send_request(endpoint, request);
                if (r.ok() && std::holds_alternative<AppStatus>(*r)) ++answered;
            },
            asio::detached);
    }
    context.run();  // one thread: every call waits for its answer at the same time
    EXPECT_EQ(answered, 20);
    EXPECT_EQ(app.connections(), 20u);
}

TEST_F(Exchange, WriteToAClosedPeerIsAnErrorNotASignal) {
    // SIGPIPE keeps its default action here: a plain write would end the test process.
    asio::io_context context;
    asio::local::stream_protocol::socket ours(context), theirs(context);
    // The pair is connected with no fake app involved. Closing `theirs` before round_trip writes
    // makes the write meet a broken pipe, which must come back as error 32.
    asio::local::connect_pair(ours, theirs);
    theirs.close();
    std::optional<IpcResult> result;
    const IpcRequest request = Status{};
    CancellationToken cancel;
    asio::co_spawn(
        context,
        [&]() -> asio::awaitable<void> { result.emplace(co_await detail::round_trip(ours, request, cancel)); },
        asio::detached);
    context.run();
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(error_text(*result), "I/O error: Broken pipe (os error 32)");
}

// The application's silence while an answer is read is bounded; these tests lower the bound.
class Silence : public Exchange {
protected:
    // This limit shows up in the expected message as "nothing for 2 s".
    static constexpr std::chrono::milliseconds kLimit{2000};
    void SetUp() override { detail::set_silence_limit(kLimit); }
    void TearDown() override {
        // Restores the default before the base clears the environment, so the lowered limit does
        // not leak into later tests.
        detail::set_silence_limit(kSilenceLimit);
        Exchange::TearDown();
    }

    // The exchange, cancelled should it outlast the test's wait limit (as a hang would).
    static IpcResult request_or_give_up(const IpcRequest& request) {
        CancellationToken cancel;
        std::promise<void> done;
        // The guard cancels only if the exchange is still running after test::kWaitLimit, so a
        // hang shows up as a failed result. It is declared after `cancel` and `done`, so it is
        // joined before they are destroyed. set_value lets wait_for return early.
        std::jthread guard([&cancel, ended = done.get_future()] {
            if (ended.wait_for(test::kWaitLimit) == std::future_status::timeout) cancel.cancel();
        });
        auto r = send_request(DefaultPipe{}, request, cancel);
        done.set_value();
        return r;
    }
};

TEST_F(Silence, AnApplicationThatStopsSendingEndsTheExchange) {
    const struct {
        const char* name;
        FakeApp::Answer answer;
    } cases[] = {
        {"accepts and never answers", FakeApp::never_answer()},
        {"stops inside its line", FakeApp::stall_after(R"({"AppStatus":{"version":"1.2)")},
        {"sends a part slowly, then stops",
         FakeApp::trickled(FakeApp::stall_after(R"({"AppStatus":{"version":"1.2)"), std::chrono::milliseconds(100))},
        {"answers only after the limit", FakeApp::delayed(FakeApp::line(kStatus), 3 * kLimit)},
    };
    // Every case must end with the same timeout error of kind TimedOut. The last case shows that
    // silence from the start of the read counts, even when a full answer would eventually come.
    for (const auto& c : cases) {
        FakeApp app;
        use(app);
        app.push(c.answer);
        auto r = request_or_give_up(Status{});
        EXPECT_EQ(error_text(r), "I/O error: IPC response timed out: the application sent nothing for 2 s") << c.name;
        if (!r.ok() && r.error().is<IpcError::Io>()) {
            EXPECT_EQ(platform::kind_name(r.error().get<IpcError::Io>()->error.kind()), "TimedOut") << c.name;
        }
        // Only Hold-mode answers keep the app's end open, so the close the app sees there must
        // come from the client.
        if (c.answer.mode == FakeApp::Answer::Mode::Hold) {
            EXPECT_TRUE(app.wait_for_client_close()) << c.name << ": the connection stayed open";
        }
    }
}

TEST_F(Silence, AnAnswerThatKeepsComingIsReadWholeHoweverLongItTakes) {
    // One byte every 50 ms: more than twice the limit in all, never more than a fortieth of it
    // without a byte.
    FakeApp app;
    use(app);
    // The whole answer takes more than twice the limit to arrive, so a cap on total time would
    // fail this test. Each 50 ms gap is far below 2000 ms, so the silence clock restarts with
    // every byte.
    ASSERT_GT(kStatus.size() * 50, 2 * static_cast<std::size_t>(kLimit.count()));
    app.push(FakeApp::trickled(FakeApp::line(kStatus), std::chrono::milliseconds(50)));
    auto r = request_or_give_up(Status{});
    ASSERT_TRUE(r.ok()) << error_text(r);
    EXPECT_EQ(std::get<AppStatus>(*r), (AppStatus{"1.2.3", 2, 0, 1048576}));
}

}  // namespace
}  // namespace zyq::ipc
