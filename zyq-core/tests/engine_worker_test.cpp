#include "engine_fake_client.hpp"

#include "zyq/common/log.hpp"
#include "resume_state.hpp"
#include "segment_worker.hpp"
#include "segmented.hpp"
#include "write_buffer.hpp"
#include "zyq/test/wait.hpp"
#include "zyq/test/files.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>
#include <csignal>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;
using zyq::test::TempDir;
using zyq::test::read_file;
using namespace zyq;
using namespace zyq::core;
using zyq::core::testing::FakeClient;
using zyq::core::testing::partial;
using zyq::core::testing::ScriptedAnswer;

namespace {

url::Url test_url() { return url::Url::parse("http://user:secret@127.0.0.1:9/file.bin").value(); }

// A part file of `total` bytes (zeros) and the shared state of one segment table.
struct Fixture {
    TempDir dir;
    fs::path part_path = dir / "f.zyq.part";
    std::shared_ptr<FakeClient> client;
    std::shared_ptr<SegmentShared> shared;
    CancellationToken cancel;

    Fixture(std::vector<ScriptedAnswer> script, std::vector<SegmentState> table, std::uint64_t total,
            std::optional<ScriptedAnswer> fallback = std::nullopt) {
        client = std::make_shared<FakeClient>(std::move(script), std::move(fallback));
        auto part = PartFile::open(part_path);
        EXPECT_TRUE(part.ok());
        EXPECT_TRUE(part->set_len(total).ok());
        shared = std::make_shared<SegmentShared>(client, std::move(part).value(), std::move(table), 1, cancel,
                                                 nullptr, kStallLimit);
    }
    Result<void, DownloadError> run(const SegmentState& seg, std::uint32_t max_retries) {
        return download_segment(test_url(), seg, max_retries, shared);
    }
};

SegmentState seg(std::uint32_t index, std::uint64_t start, std::uint64_t end, std::uint64_t downloaded = 0) {
    return SegmentState{index, start, end, downloaded, false};
}

}  // namespace

TEST(SegmentWorker, WritesItsRangeAndKeepsTableAndCounterUpToDate) {
    Fixture f({partial(4, {"abc", "", "def"})}, {SegmentState{0, 0, 3, 4, true}, seg(1, 4, 9)}, 10);
    ASSERT_TRUE(f.run(seg(1, 4, 9), 0).ok());

    const auto reqs = f.client->requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].method, "GET");
    EXPECT_EQ(reqs[0].range, "bytes=4-9");
    EXPECT_EQ(read_file(f.part_path), std::string(4, '\0') + "abcdef");
    EXPECT_EQ(f.shared->downloaded.load(), 6u);
    EXPECT_EQ(f.shared->table.copy()[1], (SegmentState{1, 4, 9, 6, true}));
    EXPECT_EQ(f.shared->active.load(), 0u);
}

TEST(SegmentWorker, DoneSegmentSendsNothingEvenWhenCancelled) {
    Fixture f({}, {seg(0, 0, 9)}, 10);
    f.cancel.cancel();
    EXPECT_TRUE(f.run(SegmentState{0, 0, 9, 10, false}, 5).ok());
    EXPECT_TRUE(f.run(SegmentState{0, 0, 9, 0, true}, 5).ok());
    EXPECT_TRUE(f.client->requests().empty());
}

TEST(SegmentWorker, CancelledBeforeTheFirstAttemptPausesWithoutARequest) {
    Fixture f({}, {seg(0, 0, 9)}, 10);
    f.cancel.cancel();
    auto r = f.run(seg(0, 0, 9), 5);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "download paused");
    EXPECT_TRUE(f.client->requests().empty());
}

TEST(SegmentWorker, PrematureEndIsRetriedFromTheBytesAlreadyWritten) {
    const std::string first(3000, 'a');
    const std::string rest(1096, 'b');
    Fixture f({partial(0, {first}), partial(3000, {rest})}, {seg(0, 5000, 5099), seg(1, 0, 0), seg(2, 0, 4095)},
              4096);
    ASSERT_TRUE(f.run(seg(2, 0, 4095), 1).ok());
    const auto reqs = f.client->requests();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[0].range, "bytes=0-4095");
    EXPECT_EQ(reqs[1].range, "bytes=3000-4095");
    EXPECT_EQ(read_file(f.part_path), first + rest);
    EXPECT_EQ(f.shared->table.copy()[2], (SegmentState{2, 0, 4095, 4096, true}));
}

TEST(SegmentWorker, PrematureEndWithoutRetriesNamesTheSegmentAndItsProgress) {
    Fixture f({partial(0, {std::string(3000, 'a')})}, {seg(0, 0, 0), seg(1, 0, 0), seg(2, 0, 4095)}, 4096);
    auto r = f.run(seg(2, 0, 4095), 0);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "download failed after retries: segment 2 ended prematurely (3000/4096)");
    // The progress made stays in the table for the state file.
    EXPECT_EQ(f.shared->table.copy()[2].downloaded, 3000u);
}

TEST(SegmentWorker, BytesPastTheSegmentEndAreDroppedAndReadingStops) {
    // The server sends more than asked: 15 bytes for a 10-byte segment, then more.
    Fixture f({partial(0, {"0123456789ABCDE", "FGHIJ"}, 20)}, {seg(0, 0, 9), seg(1, 10, 19)}, 20);
    ASSERT_TRUE(f.run(seg(0, 0, 9), 0).ok());
    EXPECT_EQ(read_file(f.part_path), std::string("0123456789") + std::string(10, '\0'));
    EXPECT_EQ(f.shared->downloaded.load(), 10u);
    EXPECT_EQ(f.shared->table.copy()[0], (SegmentState{0, 0, 9, 10, true}));
}

// Answers that would put bytes at the wrong offset are refused unwritten.
TEST(SegmentWorker, AnswersNotStartingAtTheAskedByteAreNotWritten) {
    ScriptedAnswer whole;  // a server ignoring the Range header
    whole.status = 200;
    whole.chunks = {"XXXXXXXXXXXXXXXXXXXX"};
    ScriptedAnswer shifted = partial(0, {"YYYYYYYYYY"}, 20);  // 206 for the wrong range
    ScriptedAnswer unlabelled;                                // 206 without Content-Range
    unlabelled.status = 206;
    unlabelled.chunks = {"ZZZZZZZZZZ"};

    for (const ScriptedAnswer& bad : {whole, shifted, unlabelled}) {
        Fixture f({bad}, {seg(0, 0, 9), seg(1, 10, 19)}, 20);
        auto r = f.run(seg(1, 10, 19), 0);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().message(),
                  "protocol error: unexpected HTTP status " + std::to_string(bad.status) +
                      " for http://user@127.0.0.1:9/file.bin");
        EXPECT_EQ(read_file(f.part_path), std::string(20, '\0'));
        EXPECT_EQ(f.shared->downloaded.load(), 0u);
    }
}

TEST(SegmentWorker, WholeResourceAnswerIsUsedForASegmentStartingAtZero) {
    ScriptedAnswer whole;
    whole.status = 200;
    whole.chunks = {"0123456789", "ABCDEFGHIJ"};
    Fixture f({whole}, {seg(0, 0, 9), seg(1, 10, 19)}, 20);
    ASSERT_TRUE(f.run(seg(0, 0, 9), 0).ok());
    EXPECT_EQ(read_file(f.part_path), std::string("0123456789") + std::string(10, '\0'));
}

TEST(SegmentWorker, FailuresAreRetriedWithWarningsUntilTheAttemptsAreSpent) {
    log::Capture capture("zyq=warn");

    ScriptedAnswer failing;
    failing.status = 503;
    Fixture f({}, {seg(0, 0, 0), seg(1, 0, 0), seg(2, 0, 9)}, 10, failing);
    auto r = f.run(seg(2, 0, 9), 5);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "protocol error: unexpected HTTP status 503 for http://user@127.0.0.1:9/file.bin");
    EXPECT_EQ(f.client->requests().size(), 6u);

    const std::string log_text = capture.text();
    const std::regex line_re(R"(WARN zyq_core::download: retrying segment after (\d+ms) segment=2 attempt=(\d) err=(.*)\n)");
    std::vector<std::string> backoffs, attempts;
    for (std::sregex_iterator it(log_text.begin(), log_text.end(), line_re), end; it != end; ++it) {
        backoffs.push_back((*it)[1]);
        attempts.push_back((*it)[2]);
        EXPECT_EQ((*it)[3], R"(Protocol(HttpStatus { status: 503, url: "http://user@127.0.0.1:9/file.bin" }))");
    }
    EXPECT_EQ(backoffs, (std::vector<std::string>{"100ms", "200ms", "300ms", "400ms", "500ms"}));
    EXPECT_EQ(attempts, (std::vector<std::string>{"1", "2", "3", "4", "5"}));
    EXPECT_EQ(log_text.find("secret"), std::string::npos);
}

TEST(SegmentWorker, ProgressDoesNotResetTheAttemptCounter) {
    // Every attempt writes two bytes and then breaks off: three attempts in all with two retries.
    std::vector<ScriptedAnswer> script;
    for (std::uint64_t first : {0u, 2u, 4u, 6u}) {
        auto a = partial(first, {"xy"}, 10);
        a.break_off = true;
        script.push_back(a);
    }
    Fixture f(script, {seg(0, 0, 9)}, 10);
    auto r = f.run(seg(0, 0, 9), 2);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "protocol error: HTTP error: connection reset");
    EXPECT_EQ(f.client->requests().size(), 3u);
    EXPECT_EQ(f.shared->table.copy()[0].downloaded, 6u);
}

TEST(SegmentWorker, NotFoundAndUnsentRequestsAreRetriedLikeAnyFailure) {
    ScriptedAnswer not_found;
    not_found.status = 404;
    ScriptedAnswer unsent;
    unsent.fail_to_send = true;
    Fixture f({not_found, unsent, partial(0, {"0123456789"}, 10)}, {seg(0, 0, 9)}, 10);
    ASSERT_TRUE(f.run(seg(0, 0, 9), 2).ok());
    EXPECT_EQ(f.client->requests().size(), 3u);

    Fixture g({}, {seg(0, 0, 9)}, 10, not_found);
    auto r = g.run(seg(0, 0, 9), 1);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "protocol error: resource not found (404)");
    EXPECT_EQ(g.client->requests().size(), 2u);
}

TEST(SegmentWorker, CancellationDuringTheBackOffPausesAtOnce) {
    ScriptedAnswer failing;
    failing.status = 500;
    Fixture f({}, {seg(0, 0, 9)}, 10, failing);
    std::jthread canceller([&] {
        EXPECT_TRUE(zyq::test::eventually([&] { return !f.client->requests().empty(); }));
        f.cancel.cancel();
    });
    // A back-off of 100 s would follow the first failure; the token ends it.
    auto r = f.run(seg(0, 0, 9), 1000);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "download paused");
}

TEST(SegmentWorker, CancellationOnAChunkStopsBeforeWriting) {
    Fixture f({}, {seg(0, 0, 9)}, 10);
    // The first chunk is held, the token fires, the second chunk is dropped, and after the
    // cancel the writer takes nothing more: none of it is counted or written.
    struct CancellingClient : FakeClient {
        CancellationToken token;
        explicit CancellingClient(CancellationToken t) : FakeClient({}), token(std::move(t)) {}
        Result<protocol::HttpOutcome, protocol::ProtocolError> send(
            const protocol::HttpRequest& req, const protocol::HttpHandlers& h) const override {
            protocol::HttpOutcome out;
            out.head.status = 206;
            out.head.url = req.url;
            out.head.headers = {{"Content-Range", "bytes 0-9/10"}};
            if (!h.on_head(out.head)) return out;
            const std::string a = "01234", b = "56789";
            if (!h.on_body(std::span<const char>(a.data(), a.size()))) return out;
            token.cancel();
            out.aborted = !h.on_body(std::span<const char>(b.data(), b.size()));
            return out;
        }
    };
    auto client = std::make_shared<CancellingClient>(f.cancel);
    auto part = PartFile::open(f.dir / "g.part");
    ASSERT_TRUE(part.ok());
    ASSERT_TRUE(part->set_len(10).ok());
    auto shared = std::make_shared<SegmentShared>(client, std::move(part).value(), std::vector{seg(0, 0, 9)}, 1,
                                                  f.cancel, nullptr, kStallLimit);
    auto r = download_segment(test_url(), seg(0, 0, 9), 5, shared);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "download paused");
    EXPECT_EQ(shared->table.copy()[0].downloaded, 0u);
    EXPECT_EQ(shared->downloaded.load(), 0u);
    EXPECT_EQ(read_file(f.dir / "g.part"), std::string(10, '\0'));
}

TEST(SegmentWorker, ContentRangeStartIsRead) {
    EXPECT_EQ(content_range_start("bytes 100-199/1000"), 100u);
    EXPECT_EQ(content_range_start("  Bytes 0-0/*"), 0u);
    EXPECT_EQ(content_range_start("bytes */1000"), std::nullopt);
    EXPECT_EQ(content_range_start("items 1-2/3"), std::nullopt);
    EXPECT_EQ(content_range_start("bytes 99999999999999999999-1/2"), std::nullopt);
    EXPECT_EQ(content_range_total("bytes 100-199/1000"), 1000u);
    EXPECT_EQ(content_range_total("bytes 0-0/*"), std::nullopt);
    EXPECT_EQ(content_range_total("bytes 0-0/12x"), std::nullopt);
    EXPECT_EQ(content_range_total("bytes 0-0/99999999999999999999"), std::nullopt);
}

// The head of the answer to "Range: bytes=<first>-..." decides whether its body may be written
// from byte <first>.
TEST(SegmentWorker, RangeAnswerIsCheckedAgainstWhatWasAsked) {
    struct Case {
        const char* name;
        std::uint16_t status;
        std::optional<std::string> content_range;
        std::uint64_t first;
        std::optional<std::uint64_t> total;  // the probed size
        bool if_range;
        bool usable;
    };
    const Case cases[] = {
        {"206 at the byte asked, probed total", 206, "bytes 100-199/1000", 100, 1000, true, true},
        {"206, total unknown to the probe", 206, "bytes 100-199/*", 100, std::nullopt, false, true},
        {"206 whose end differs from the one asked", 206, "bytes 100-149/1000", 100, 1000, false, true},
        {"206 at another start", 206, "bytes 0-199/1000", 100, 1000, false, false},
        {"206 with another total", 206, "bytes 100-199/999", 100, 1000, false, false},
        {"206 without a total", 206, "bytes 100-199/*", 100, 1000, false, false},
        {"206 without Content-Range", 206, std::nullopt, 100, 1000, false, false},
        {"206 without Content-Range, total unknown", 206, std::nullopt, 0, std::nullopt, false, false},
        {"206 with a Content-Range of another form", 206, "items 100-199/1000", 100, 1000, false, false},
        {"200 ignoring Range, segment from byte 0", 200, std::nullopt, 0, 1000, false, true},
        {"200 ignoring Range, segment further on", 200, std::nullopt, 100, 1000, false, false},
        {"200 to If-Range: the file changed", 200, std::nullopt, 0, 1000, true, false},
        {"404", 404, std::nullopt, 0, 1000, false, false},
        {"416", 416, "bytes */1000", 100, 1000, false, false},
        {"304", 304, std::nullopt, 0, 1000, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        protocol::HttpResponseHead head;
        head.status = c.status;
        if (c.content_range) head.headers.emplace_back("Content-Range", *c.content_range);
        auto r = check_range_answer(head, test_url(), c.first, c.total, c.if_range);
        EXPECT_EQ(r.ok(), c.usable);
        if (r.ok()) continue;
        // Refused with the status and the URL (without its password).
        EXPECT_TRUE(r.error().is<DownloadError::Protocol>());
        EXPECT_EQ(r.error().message(), c.status == 404 ? "protocol error: resource not found (404)"
                                                       : "protocol error: unexpected HTTP status " +
                                                             std::to_string(c.status) +
                                                             " for http://user@127.0.0.1:9/file.bin");
    }
}

TEST(SegmentedTransfer, WorkerThatThrowsEndsTheDownloadAsFailed) {
    struct ThrowingClient : protocol::HttpClient {
        Result<protocol::HttpOutcome, protocol::ProtocolError> send(const protocol::HttpRequest&,
                                                                    const protocol::HttpHandlers&) const override {
            throw std::runtime_error("bad \"state\"\n");
        }
    };
    TempDir dir;
    protocol::ProbeInfo probe;
    probe.final_url = test_url();
    probe.total_size = 10;
    probe.accepts_ranges = probe.resumable = true;
    DownloadOptions options;
    auto r = run_segments(TransferContext{.options = options,
                                          .client = std::make_shared<ThrowingClient>(),
                                          .probe = probe,
                                          .part_path = dir / "f.zyq.part",
                                          .state_path = dir / "f.zyq.state",
                                          .file_name = "f"},
                          PartFile::claim(dir / "f.zyq.part", dir / "f").value());
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(std::regex_match(r.error().message(), std::regex(R"(download failed after retries: task \d+ )"
                                                                 R"(panicked with message "bad \\"state\\"\\n")")))
        << r.error().message();
    // The end sequence ran: the state file describes the untouched segment.
    auto saved = deserialize_resume_state(read_file(dir / "f.zyq.state"));
    ASSERT_TRUE(saved.ok());
    EXPECT_EQ(saved->url, "http://user@127.0.0.1:9/file.bin");
    EXPECT_EQ(saved->segments, (std::vector<SegmentState>{{0, 0, 9, 0, false}}));
}

namespace {

// Wraps the scripted client: after every delivery, the bytes that the segment table counts as
// downloaded must already be in the part file.
class CheckingClient : public protocol::HttpClient {
public:
    CheckingClient(std::shared_ptr<FakeClient> inner, std::function<void()> check)
        : inner_(std::move(inner)), check_(std::move(check)) {}
    Result<protocol::HttpOutcome, protocol::ProtocolError> send(const protocol::HttpRequest& request,
                                                                const protocol::HttpHandlers& handlers) const override {
        protocol::HttpHandlers wrapped = handlers;
        wrapped.on_body = [&](std::span<const char> chunk) {
            const bool go_on = handlers.on_body(chunk);
            check_();
            return go_on;
        };
        return inner_->send(request, wrapped);
    }

private:
    std::shared_ptr<FakeClient> inner_;
    std::function<void()> check_;
};

}  // namespace

TEST(SegmentWorker, CountsOnlyBytesThatAreInTheFileAndKeepsThemWhenTheTransferBreaks) {
    // 3 MiB + 5 bytes of a 4 MiB segment arrive in 64 KiB pieces, then the connection breaks.
    std::string body;
    for (std::size_t i = 0; i < (3u << 20) + 5; ++i) body.push_back(static_cast<char>('a' + i % 23));
    std::vector<std::string> chunks;
    for (std::size_t at = 0; at < body.size(); at += 65536) chunks.push_back(body.substr(at, 65536));
    auto answer = partial(0, chunks, 4u << 20);
    answer.break_off = true;

    Fixture f({answer}, {seg(0, 0, (4u << 20) - 1)}, 4u << 20);
    std::size_t checks = 0;
    auto checking = std::make_shared<CheckingClient>(f.client, [&] {
        const auto counted = f.shared->table.copy()[0].downloaded;
        EXPECT_EQ(f.shared->downloaded.load(), counted);
        EXPECT_EQ(read_file(f.part_path).substr(0, counted), body.substr(0, counted));
        ++checks;
    });
    auto shared = std::make_shared<SegmentShared>(checking, PartFile::open(f.part_path).value(),
                                                  f.shared->table.copy(), 1, f.cancel, nullptr, kStallLimit);
    f.shared = shared;

    auto r = f.run(seg(0, 0, (4u << 20) - 1), 0);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(checks, chunks.size());
    // Everything that arrived went to the file before the worker gave up, and counts.
    EXPECT_EQ(f.shared->table.copy()[0].downloaded, body.size());
    EXPECT_EQ(f.shared->downloaded.load(), body.size());
    EXPECT_EQ(read_file(f.part_path).substr(0, body.size()), body);
}

namespace {

std::string pattern_of(std::size_t n, std::size_t seed = 0) {
    std::string s;
    s.reserve(n);
    for (std::size_t i = 0; i < n; ++i) s.push_back(static_cast<char>('a' + (i + seed) % 23));
    return s;
}

std::vector<std::string> pieces(const std::string& body, std::size_t size) {
    std::vector<std::string> out;
    for (std::size_t at = 0; at < body.size(); at += size) out.push_back(body.substr(at, size));
    return out;
}

// The fixture's shared state rebuilt around a CheckingClient that asserts, after every delivery,
// that what the table and the counter claim is in the part file.
void check_every_delivery(Fixture& f, const std::string& expected_file, std::size_t seg_index, std::uint64_t seg_start) {
    auto checking = std::make_shared<CheckingClient>(f.client, [&f, &expected_file, seg_index, seg_start] {
        f.shared->writer->wait_for_segment(static_cast<std::uint32_t>(seg_index));  // nothing in flight
        const auto counted = f.shared->table.copy()[seg_index].downloaded;
        EXPECT_EQ(f.shared->downloaded.load(), counted);
        EXPECT_EQ(read_file(f.part_path).substr(seg_start, counted), expected_file.substr(seg_start, counted));
    });
    f.shared = std::make_shared<SegmentShared>(checking, PartFile::open(f.part_path).value(),
                                               f.shared->table.copy(), 1, f.cancel, nullptr, kStallLimit);
}

}  // namespace

TEST(SegmentWorker, SegmentEndingInsideAChunkWritesNothingPastItsEnd) {
    // A 300000-byte segment in the middle of the file; the server goes on to the file's end in
    // 70000-byte chunks, so the segment's last byte arrives inside a chunk.
    const std::uint64_t total = 600000, start = 100000, len = 300000;
    const std::string body = pattern_of(total - start);
    Fixture f({partial(start, pieces(body, 70000), total)}, {seg(0, start, start + len - 1)}, total);
    const std::string before(total, 'Z');
    {
        std::ofstream out(f.part_path, std::ios::binary | std::ios::in | std::ios::out);
        out.write(before.data(), static_cast<std::streamsize>(before.size()));
    }
    std::string expected = before;
    expected.replace(start, len, body.substr(0, len));
    check_every_delivery(f, expected, 0, start);

    ASSERT_TRUE(f.run(seg(0, start, start + len - 1), 0).ok());
    EXPECT_EQ(read_file(f.part_path), expected);
    EXPECT_EQ(f.shared->downloaded.load(), len);
    EXPECT_EQ(f.shared->table.copy()[0], (SegmentState{0, start, start + len - 1, len, true}));
}

namespace {

// Lowers the file size limit of this process for the lifetime of the guard: writes that reach
// past `limit` fail with EFBIG (the signal that would come with them is ignored meanwhile).
struct FileSizeLimit {
    rlimit old{};
    void (*old_handler)(int) = nullptr;
    explicit FileSizeLimit(rlim_t limit) {
        old_handler = std::signal(SIGXFSZ, SIG_IGN);
        ::getrlimit(RLIMIT_FSIZE, &old);
        rlimit lower = old;
        lower.rlim_cur = limit;
        EXPECT_EQ(::setrlimit(RLIMIT_FSIZE, &lower), 0);
    }
    ~FileSizeLimit() {
        ::setrlimit(RLIMIT_FSIZE, &old);
        std::signal(SIGXFSZ, old_handler);
    }
};

}  // namespace

TEST(SegmentWorker, FailedWriteIsReportedAndNoneOfItCounts) {
    // Writes past byte 600000 fail: the write that crosses it puts part of its bytes in the file
    // and then fails, and none of that write may count.
    const std::uint64_t total = 1u << 20, limit = 600000;
    const std::string body = pattern_of(total);
    Fixture f({partial(0, pieces(body, 16384), total)}, {seg(0, 0, total - 1)}, total);
    check_every_delivery(f, body, 0, 0);

    Result<void, DownloadError> r{};
    {
        FileSizeLimit guard(limit);
        r = f.run(seg(0, 0, total - 1), 0);
    }
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().is<DownloadError::Io>()) << r.error().debug();
    const auto counted = f.shared->table.copy()[0].downloaded;
    EXPECT_EQ(f.shared->downloaded.load(), counted);
    EXPECT_LE(counted, limit);
    EXPECT_GT(counted + kWriteBufferSize, limit);  // only the failed write is missing
    EXPECT_FALSE(f.shared->table.copy()[0].completed);
    EXPECT_EQ(read_file(f.part_path).substr(0, counted), body.substr(0, counted));
}

TEST(SegmentWorker, BytesThatWaitTooLongAreWrittenBeforeTheBufferIsFull) {
    // A slow connection: two small chunks far apart. The first is in the file and counted once
    // the second arrives, long before a buffer would be full.
    const std::string a(1000, 'a'), b(1000, 'b');
    Fixture f({partial(0, {a, b, std::string(8000, 'c')}, 10000)}, {seg(0, 0, 9999)}, 10000);
    std::vector<std::uint64_t> counted_after;
    auto slow = std::make_shared<CheckingClient>(f.client, [&] {
        f.shared->writer->wait_for_segment(0);  // what was handed over is written
        counted_after.push_back(f.shared->table.copy()[0].downloaded);
        if (counted_after.size() == 1) std::this_thread::sleep_for(kWriteBufferMaxAge + std::chrono::milliseconds(50));
    });
    f.shared = std::make_shared<SegmentShared>(slow, PartFile::open(f.part_path).value(),
                                               f.shared->table.copy(), 1, f.cancel, nullptr, kStallLimit);
    ASSERT_TRUE(f.run(seg(0, 0, 9999), 0).ok());
    ASSERT_EQ(counted_after.size(), 3u);
    EXPECT_GE(counted_after[1], 1000u);
    EXPECT_EQ(counted_after[2], 10000u);
    EXPECT_EQ(read_file(f.part_path), a + b + std::string(8000, 'c'));
}

TEST(PartFile, ReserveKeepsTheBytesThereAndAllocatesTheRest) {
    TempDir dir;
    const fs::path path = dir / "r.part";
    auto part = PartFile::open(path);
    ASSERT_TRUE(part.ok());
    const std::uint64_t total = 4u << 20;
    ASSERT_TRUE(part->set_len(total).ok());
    const std::string kept = pattern_of(5000, 7);
    ASSERT_TRUE(part->write_at(1u << 20, std::span<const char>(kept.data(), kept.size())).ok());

    ASSERT_TRUE(part->reserve(total).ok());
    ASSERT_TRUE(part->reserve(0).ok());
    const std::string now = read_file(path);
    ASSERT_EQ(now.size(), total);
    EXPECT_EQ(now.substr(1u << 20, kept.size()), kept);
    EXPECT_EQ(now.substr(0, 1u << 20), std::string(1u << 20, '\0'));

    // Where the file system can allocate ahead, the blocks are there now.
    const int probe = ::open((dir / "probe").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
    ASSERT_GE(probe, 0);
    const bool can_allocate = ::fallocate(probe, 0, 0, 4096) == 0;
    ::close(probe);
    if (can_allocate) {
        struct stat st{};
        ASSERT_EQ(::stat(path.c_str(), &st), 0);
        EXPECT_GE(static_cast<std::uint64_t>(st.st_blocks) * 512, total);
    }
}

TEST(SegmentWorker, SpeedLimitIsChargedOncePerByteWhateverTheBufferBoundaries) {
    // Deliveries of 10000 bytes end neither on the limiter's pieces nor on the buffer's size.
    const std::uint64_t total = 1u << 20;
    const std::string body = pattern_of(total);
    Fixture f({partial(0, pieces(body, 10000), total)}, {seg(0, 0, total - 1)}, total);
    // A clock that stands still: the bucket is only ever drawn from, never refilled.
    const auto frozen = RateLimiter::Clock::now();
    const std::uint64_t rate = 1u << 30;
    auto limiter = std::make_shared<RateLimiter>(
        rate, RateLimiter::TimeSource{[frozen] { return frozen; },
                                      [](RateLimiter::Clock::duration, const CancellationToken*) {}});
    f.shared = std::make_shared<SegmentShared>(f.client, PartFile::open(f.part_path).value(),
                                               f.shared->table.copy(), 1, f.cancel, limiter, kStallLimit);
    ASSERT_TRUE(f.run(seg(0, 0, total - 1), 0).ok());
    EXPECT_EQ(limiter->tokens(), static_cast<double>(rate - total));
    EXPECT_EQ(read_file(f.part_path), body);
}
