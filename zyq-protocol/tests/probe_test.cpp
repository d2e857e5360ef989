#include "zyq/protocol/probe.hpp"
#include "zyq/test/http_server.hpp"

#include <gtest/gtest.h>

namespace zyq::protocol {
namespace {

using Headers = std::vector<std::pair<std::string, std::string>>;

url::Url parse(const std::string& s) {
    auto u = url::Url::parse(s);
    EXPECT_TRUE(u.ok()) << s;
    return u.ok() ? u.value() : url::Url();
}

HttpResponseHead head_of(Headers headers, const std::string& u = "http://h.test/dir/from%20url.bin") {
    HttpResponseHead h;
    h.status = 200;
    h.url = parse(u);
    h.headers = std::move(headers);
    return h;
}

TEST(EnsureHttpScheme, OnlyHttpAndHttpsPass) {
    for (std::string u : {"http://h/", "https://h/", "HTTPS://h/"}) EXPECT_TRUE(ensure_http_scheme(parse(u)).ok()) << u;
    for (std::string scheme : {"ftp", "ftps", "file", "ws", "mailto"}) {
        auto r = ensure_http_scheme(parse(scheme + (scheme == "mailto" ? ":a@b" : "://h/x")));
        ASSERT_FALSE(r.ok()) << scheme;
        EXPECT_EQ(r.error().message(), "unsupported URL scheme: " + scheme);
    }
}

TEST(ParseProbeResponse, SizeAndRangeSupport) {
    constexpr auto none = std::nullopt;
    struct Case {
        const char* what;
        bool partial;
        Headers headers;
        std::optional<std::uint64_t> total;
        bool accepts_ranges;
    };
    const std::vector<Case> cases = {
        {"HEAD with length and Bytes", false, {{"Content-Length", "1000"}, {"Accept-Ranges", "Bytes"}}, 1000, true},
        {"HEAD without Accept-Ranges", false, {{"Content-Length", "1000"}}, 1000, false},
        {"Accept-Ranges none", false, {{"Content-Length", "10"}, {"Accept-Ranges", "none"}}, 10, false},
        {"Accept-Ranges list", false, {{"Content-Length", "10"}, {"Accept-Ranges", "bytes, x"}}, 10, false},
        {"Accept-Ranges padded", false, {{"Content-Length", "10"}, {"Accept-Ranges", "bytes "}}, 10, false},
        {"206 total from Content-Range", true, {{"Content-Range", "bytes 0-0/5000"}, {"Content-Length", "1"}}, 5000, true},
        {"206 unknown total is no size", true, {{"Content-Range", "bytes 0-0/*"}, {"Content-Length", "1"}}, none, true},
        {"206 without Content-Range", true, {{"Content-Length", "1"}}, none, true},
        {"206 unusable Content-Range", true, {{"Content-Range", "garbage"}}, none, true},
        {"206 spaces around the total", true, {{"Content-Range", " bytes 0-0/ 5000 "}}, 5000, true},
        {"206 total after the last slash", true, {{"Content-Range", "bytes 0-0/7/9"}}, 9, true},
        {"206 plus sign on the total", true, {{"Content-Range", "bytes 0-0/+12"}}, 12, true},
        {"200 ignores Content-Range", false, {{"Content-Range", "bytes 0-0/5000"}}, none, false},
        {"200 ignores Content-Range, uses length", false, {{"Content-Range", "bytes 0-0/5000"}, {"Content-Length", "6"}}, 6, false},
        {"plus sign", false, {{"Content-Length", "+42"}}, 42, false},
        {"minus sign", false, {{"Content-Length", "-1"}}, none, false},
        {"sign alone", false, {{"Content-Length", "+"}}, none, false},
        {"largest", false, {{"Content-Length", "18446744073709551615"}}, 18446744073709551615ull, false},
        {"overflow", false, {{"Content-Length", "18446744073709551616"}}, none, false},
        {"length is not trimmed", false, {{"Content-Length", " 42"}}, none, false},
        {"first value only", false, {{"Content-Length", "abc"}, {"Content-Length", "5"}}, none, false},
        {"name case ignored", false, {{"content-length", "5"}, {"ACCEPT-RANGES", "BYTES"}}, 5, true},
        {"zero", false, {{"Content-Length", "0"}, {"Accept-Ranges", "bytes"}}, 0, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto info = parse_probe_response(head_of(c.headers), c.partial);
        EXPECT_EQ(info.total_size, c.total);
        EXPECT_EQ(info.accepts_ranges, c.accepts_ranges);
        EXPECT_EQ(info.resumable, c.accepts_ranges && c.total.has_value());
    }
}

TEST(ParseProbeResponse, ValidatorsAndTypeAsSentWhenVisibleAscii) {
    auto info = parse_probe_response(head_of({{"ETag", "W/\"abc\""},
                                              {"Last-Modified", "Tue, 15 Nov 1994 08:12:31 GMT"},
                                              {"Content-Type", "text/plain;\tcharset=utf-8"}}),
                                     false);
    EXPECT_EQ(info.etag, "W/\"abc\"");
    EXPECT_EQ(info.last_modified, "Tue, 15 Nov 1994 08:12:31 GMT");
    EXPECT_EQ(info.content_type, "text/plain;\tcharset=utf-8");
    EXPECT_EQ(info.final_url.as_str(), "http://h.test/dir/from%20url.bin");

    auto odd = parse_probe_response(head_of({{"ETag", ""}, {"Last-Modified", "caf\xC3\xA9"}, {"Content-Type", "a\x7F"},
                                             {"Content-Length", "1\x80"}}),
                                    false);
    EXPECT_EQ(odd.etag, "");
    EXPECT_FALSE(odd.last_modified);
    EXPECT_FALSE(odd.content_type);
    EXPECT_FALSE(odd.total_size);
}

TEST(ParseProbeResponse, FileNameFromContentDispositionOrUrl) {
    constexpr const char* from_url = "from url.bin";
    struct Case {
        std::optional<std::string> disposition;
        std::string name;
    };
    const std::vector<Case> cases = {
        {std::nullopt, from_url},
        {"attachment; filename*=UTF-8''na%C3%AFve%20x.txt; filename=\"plain.txt\"", "na\xC3\xAFve x.txt"},
        {"attachment; filename=\"plain.txt\"; filename*=UTF-8''na%C3%AFve.txt", "na\xC3\xAFve.txt"},
        {"attachment; filename*=UTF-8'en'x%20y.txt", "UTF-8'en'x y.txt"},  // no '' : the whole value
        {"attachment; filename*=\"UTF-8''q.txt\"", "q.txt"},
        {"attachment; filename*=UTF-8''a.txt''b", "a.txt"},
        {"attachment; filename=\"report.pdf\"", "report.pdf"},
        {"attachment; filename=  spaced.txt  ", "spaced.txt"},
        {"attachment; filename=%41.txt", "%41.txt"},  // the plain form is not decoded
        {"attachment; FILENAME=cap.txt", from_url},
        {"attachment; filename =space.txt", from_url},
        {"attachment; Filename*=UTF-8''cap.txt", from_url},
        {"attachment; filename=\"a;b.txt\"", "a"},
        {"attachment; filename=\"dir/\"", from_url},
        {"attachment; filename=\"../../etc/passwd\"", "passwd"},
        {"attachment; filename=\"C:\\\\Windows\\\\evil.exe\"", "evil.exe"},
        {"attachment; filename=\"a:b?.txt\"", "a_b_.txt"},
        {"attachment; filename=\"caf\xC3\xA9.txt\"", from_url},  // raw UTF-8: the header does not count
        {"attachment; filename*=UTF-8''; filename=b.txt", "b.txt"},
        {"attachment; filename*=UTF-8''%2E%2E; filename=b.txt", from_url},  // an empty first pass ends it
        {"attachment; filename*=UTF-8''%2Fetc%2Fshadow", "shadow"},
        {"attachment; filename=\"\"; filename=second.txt", "second.txt"},
        {"attachment", from_url},
        {"", from_url},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.disposition.value_or("(none)"));
        Headers h;
        if (c.disposition) h.emplace_back("Content-Disposition", *c.disposition);
        auto info = parse_probe_response(head_of(h), false);
        EXPECT_EQ(info.file_name, c.name);
    }
    auto nameless = parse_probe_response(head_of({}, "http://h.test/"), false);
    EXPECT_FALSE(nameless.file_name);
}

class ProbeRequestTest : public ::testing::Test {
protected:
    test::HttpServer server;
    HttpClientPtr client = build_http_client({.user_agent = "other/9"}).value();

    Result<ProbeInfo, ProtocolError> probe(const std::string& u) { return probe_request(*client, parse(u)); }
};

TEST_F(ProbeRequestTest, RangedProbeReadsSizeRangesAndValidators) {
    server.add_file("/files/data.bin", std::string(5000, 'd'),
                    {.etag = "\"e-1\"", .last_modified = "Wed, 21 Oct 2015 07:28:00 GMT", .content_type = "application/x"});
    auto r = probe(server.url("/files/data.bin"));
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r->total_size, 5000u);
    EXPECT_TRUE(r->accepts_ranges);
    EXPECT_TRUE(r->resumable);
    EXPECT_EQ(r->file_name, "data.bin");
    EXPECT_EQ(r->etag, "\"e-1\"");
    EXPECT_EQ(r->last_modified, "Wed, 21 Oct 2015 07:28:00 GMT");
    EXPECT_EQ(r->content_type, "application/x");
    EXPECT_EQ(r->final_url.as_str(), server.url("/files/data.bin"));

    auto log = server.requests();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].method, "GET");
    EXPECT_EQ(log[0].range(), "bytes=0-0");
    EXPECT_EQ(log[0].user_agent(), "ZYQ/0.1.0");  // whatever the client was built with
}

TEST_F(ProbeRequestTest, ServerThatIgnoresTheRange) {
    server.add_file("/a", std::string(300, 'a'), {.ignore_range = true});
    server.add_file("/b", std::string(300, 'b'), {.accept_ranges_header = false, .ignore_range = true});
    auto a = probe(server.url("/a"));
    ASSERT_TRUE(a.ok());
    EXPECT_EQ(a->total_size, 300u);
    EXPECT_TRUE(a->resumable);  // it still advertises byte ranges
    auto b = probe(server.url("/b"));
    ASSERT_TRUE(b.ok());
    EXPECT_EQ(b->total_size, 300u);
    EXPECT_FALSE(b->accepts_ranges);
    EXPECT_FALSE(b->resumable);
}

TEST_F(ProbeRequestTest, PartialAnswerWithoutTotalLeavesTheSizeUnknown) {
    server.script("/star", "GET",
                  {.raw = "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 0-0/*\r\nContent-Length: 1\r\n\r\nx"});
    auto r = probe(server.url("/star"));
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_FALSE(r->total_size);
    EXPECT_TRUE(r->accepts_ranges);
    EXPECT_FALSE(r->resumable);
}

TEST_F(ProbeRequestTest, RedirectGivesTheFinalUrlAndItsName) {
    server.add_file("/store/final%20name.iso", std::string(10, 'x'));
    server.add_redirect("/get", "/store/final%20name.iso");
    auto r = probe(server.url("/get?id=1"));
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r->final_url.as_str(), server.url("/store/final%20name.iso"));
    EXPECT_EQ(r->file_name, "final name.iso");
    EXPECT_EQ(r->total_size, 10u);
}

TEST_F(ProbeRequestTest, StatusErrorsNameTheRequestedUrlWithoutPassword) {
    server.add_file("/empty", "");
    server.add_redirect("/first", "/empty");
    auto u = "http://user:secret@127.0.0.1:" + std::to_string(server.port()) + "/first";
    auto r = probe(u);
    ASSERT_FALSE(r.ok());
    const auto* status = r.error().get<ProtocolError::HttpStatus>();
    ASSERT_NE(status, nullptr) << r.error().message();
    EXPECT_EQ(status->status, 416);
    std::string shown = "http://user@127.0.0.1:" + std::to_string(server.port()) + "/first";
    EXPECT_EQ(r.error().message(), "unexpected HTTP status 416 for " + shown);
    EXPECT_EQ(r.error().debug(), "HttpStatus { status: 416, url: \"" + shown + "\" }");

    server.script("/busy", "GET", {.status = 503});
    auto busy = probe(server.url("/busy"));
    ASSERT_FALSE(busy.ok());
    EXPECT_EQ(busy.error().message(), "unexpected HTTP status 503 for " + server.url("/busy"));

    auto missing = probe(server.url("/missing"));
    ASSERT_FALSE(missing.ok());
    EXPECT_TRUE(missing.error().is<ProtocolError::NotFound>());
}

TEST_F(ProbeRequestTest, UnreachableServerIsHttp) {
    std::string u = server.url("/x");
    server.stop();
    auto r = probe(u);
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().is<ProtocolError::Http>());
}

}  // namespace
}  // namespace zyq::protocol
