#pragma once
// The fixture of the download engine's tests through its entry (download_file): the scripted
// loopback server, the real HTTP client and a scratch folder. The tests are written inside
// zyq::core::testing, where the names below are at hand.
#include "zyq/core/download.hpp"
#include "zyq/protocol/http_client.hpp"
#include "zyq/test/files.hpp"
#include "zyq/test/http_server.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <stdlib.h>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace zyq::core::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace zyq::test;  // the scripted server, scratch folders and files

// Bytes that differ at every offset of interest, so a misplaced range shows.
inline std::string pattern(std::size_t n) {
    std::string s(n, '\0');
    std::uint32_t x = 12345;
    for (auto& c : s) {
        x = x * 1103515245u + 12345u;
        c = static_cast<char>(x >> 24);
    }
    return s;
}

class Download : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* v : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
            ::unsetenv(v);
        auto c = protocol::build_http_client({});
        ASSERT_TRUE(c.ok());
        client = c.value();
    }

    DownloadOptions options(const std::string& path, const fs::path& output) {
        DownloadOptions o;
        o.url = url::Url::parse(server.url(path)).value();
        o.output = output;
        return o;
    }

    struct Run {
        Result<DownloadResult, DownloadError> result;
        DownloadProgress last;  // the channel's value after the call
    };
    Run run(DownloadOptions o, CancellationToken cancel = {}) {
        auto [tx, rx] = watch_channel(DownloadProgress{});
        auto r = download_file(std::move(o), client, cancel, std::move(tx));
        EXPECT_FALSE(rx.sender_alive());  // the engine drops its sender when it returns
        return Run{std::move(r), rx.borrow()};
    }

    // `run` with a guard against hanging: past a generous deadline the download is paused, so a
    // transfer that never ends fails its test instead of holding the suite.
    Run run_guarded(DownloadOptions o) {
        CancellationToken cancel, finished;
        std::jthread guard([finished, cancel]() mutable {
            if (!finished.wait_for(60s)) cancel.cancel();
        });
        Run r = run(std::move(o), cancel);
        finished.cancel();
        return r;
    }

    // A run of `path` into `out` with one retry, which must fail with `message` and leave no
    // target.
    void expect_fails_after_one_retry(const std::string& path, const fs::path& out, const std::string& message) {
        auto o = options(path, out);
        o.max_retries = 1;
        auto r = run(o);
        ASSERT_FALSE(r.result.ok());
        EXPECT_EQ(r.result.error().message(), message);
        EXPECT_FALSE(fs::exists(out));
    }

    // `path` answered by its probe and then `cut` once: a run with the default retries must
    // complete `out` with `body` all the same.
    void expect_completes_after_one_cut(const std::string& path, const fs::path& out, Reply cut,
                                        const std::string& body) {
        server.script(path, "GET", Reply{});
        server.script(path, "GET", std::move(cut));
        auto again = run(options(path, out));
        ASSERT_TRUE(again.result.ok()) << again.result.error().message();
        EXPECT_EQ(read_file(out), body);
    }

    // The Range headers of the GET requests for `path` other than the one-byte probe.
    std::vector<std::string> segment_ranges(const std::string& path) {
        std::vector<std::string> out;
        for (const auto& r : server.requests(path, "GET"))
            if (r.range() && *r.range() != "bytes=0-0") out.push_back(*r.range());
        std::sort(out.begin(), out.end());
        return out;
    }

    HttpServer server;
    TempDir tmp_{"zyq-download"};
    const fs::path dir = tmp_.path();
    protocol::HttpClientPtr client;
};

}  // namespace zyq::core::testing
