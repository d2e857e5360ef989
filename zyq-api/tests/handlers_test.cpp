/*
 * Unit tests for the request handlers, called directly with no server or socket: the bearer-token
 * check, recognising a JSON Content-Type, parsing the add-download body, percent-decoding ids,
 * turning application outcomes into answers, the fixed health and dashboard answers, and the
 * Host/Origin rules. Each test fills a table of inputs and expected results and loops over it. The
 * row's input is streamed into the failure message so a failing row names itself. Answers are
 * compared on status, body and content type, which the server tests then check again over real
 * connections.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "zyq/api/handlers.hpp"
#include "zyq/common/text.hpp"

namespace zyq::api {
namespace {

using std::nullopt;

// With no token configured, check_bearer returns an empty optional for any header, including none,
// a different scheme or a control byte.
TEST(CheckBearer, WithoutTokenEverythingPasses) {
    EXPECT_FALSE(check_bearer(nullopt, nullopt));
    EXPECT_FALSE(check_bearer(nullopt, "Basic abc"));
    EXPECT_FALSE(check_bearer(nullopt, "\x01"));
}

// A header passes only as "Bearer", one space, then bytes equal to the token. Scheme case, a
// doubled space, a trailing tab and any length or case difference in the token are all refused.
TEST(CheckBearer, TokenTable) {
    struct Case {
        std::optional<std::string> token;
        std::optional<std::string_view> header;
        bool passes;
    };
    // Each row: the configured token, the Authorization value after the HTTP layer has trimmed it,
    // and whether it should pass.
    const Case cases[] = {
        {"s3cret", "Bearer s3cret", true},
        {"s3cret", nullopt, false},
        {"s3cret", "", false},
        {"s3cret", "bearer s3cret", false},
        {"s3cret", "BEARER s3cret", false},
        {"s3cret", "Bearer  s3cret", false},
        {"s3cret", "Bearer s3cre", false},
        {"s3cret", "Bearer s3crett", false},
        {"s3cret", "Bearer S3cret", false},
        {"s3cret", "Basic s3cret", false},
        {"s3cret", "s3cret", false},
        {"s3cret", "Bearer", false},
        {"s3cret", "Bearer s3cret\t", false},
        {"two words", "Bearer two words", true},
        {"tab\there", "Bearer tab\there", true},
        // An empty token would need "Bearer " with its space, which the HTTP layer trims away.
        {"", "Bearer", false},
        {"", "Bearer ", true},
        // Tokens no header value can carry.
        {"caf\xc3\xa9", "Bearer caf\xc3\xa9", false},
        {"s3cret", "Bearer s3cret\x7f", false},
    };
    for (const auto& c : cases) {
        const auto rejection = check_bearer(c.token, c.header);
        // A rejection is an optional Answer, so passing means it is empty. Every row sets a token,
        // so *c.token always has a value for the message.
        EXPECT_EQ(!rejection, c.passes) << *c.token << " / " << c.header.value_or("(none)");
        if (rejection) {
            // Every refusal is the same 401 plain-text answer, whether the header is missing,
            // malformed or carries the wrong token.
            EXPECT_EQ(rejection->status, 401u);
            EXPECT_EQ(rejection->body, "missing or invalid bearer token");
            EXPECT_EQ(rejection->content_type, "text/plain; charset=utf-8");
        }
    }
}

// Per the rows: type and subtype are compared without regard to case, and the subtype must be
// "json" or end in "+json" under "application". Parameters after ';' are ignored. Anything else
// after the subtype, control bytes, non-ASCII bytes and an absent or empty value are refused.
TEST(ContentType, JsonMediaTypes) {
    const std::pair<std::optional<std::string_view>, bool> cases[] = {
        {"application/json", true},
        {"application/json; charset=utf-8", true},
        {"application/json;charset=UTF-8", true},
        {"APPLICATION/JSON", true},
        {"Application/Json", true},
        {"application/problem+json", true},
        {"application/vnd.api+JSON; q=1", true},
        {nullopt, false},
        {"", false},
        {"text/plain", false},
        {"text/json", false},
        {"application/jsonx", false},
        {"application/xml", false},
        {"application/json-patch", false},
        {"application", false},
        {"application/", false},
        {"/json", false},
        {"application/json garbage", false},
        {"application/json\x01", false},
        {"application/js\xc3\xb6n", false},
    };
    for (const auto& [value, json] : cases) {
        EXPECT_EQ(is_json_content_type(value), json) << value.value_or("(none)");
    }
    // Both refusals are fixed texts; the server tests expect the same 415 and 413 bodies over the
    // wire.
    EXPECT_EQ(unsupported_media_type().status, 415u);
    EXPECT_EQ(unsupported_media_type().body, "Expected request with `Content-Type: application/json`");
    EXPECT_EQ(body_too_large().status, 413u);
    EXPECT_EQ(body_too_large().body, "Failed to buffer the request body: length limit exceeded");
}

// Renders an optional as its quoted value or "none", so the three fields compare as one string;
// url "u" with nothing else gives "u" in quotes, then "none none".
std::string opt(const std::optional<std::string>& s) { return s ? "\"" + *s + "\"" : "none"; }

// Accepted bodies: an object whose url is required and whose filename and path may be null or
// absent, or a three-element array in the order url, filename, path. Unknown keys at any depth and
// surrounding whitespace are ignored, and JSON escapes are decoded.
TEST(AddRequest, AcceptedBodies) {
    struct Case {
        std::string_view body;
        std::string expected;  // url / filename / path
    };
    // An empty string is kept as a present value, unlike null: the third row gives "" for url and
    // filename but none for path.
    const Case cases[] = {
        {R"({"url":"u"})", "\"u\" none none"},
        {R"({"url":"u","filename":"f","path":"/p"})", "\"u\" \"f\" \"/p\""},
        {R"({"path":null,"url":"","filename":""})", "\"\" \"\" none"},
        {R"({"url":"u","extra":{"deep":[[[[1]]]]},"more":true})", "\"u\" none none"},
        {" \t\r\n{\"url\":\"u\"} \n", "\"u\" none none"},
        // Array form: url, filename, path.
        {R"(["u",null,null])", "\"u\" none none"},
        {R"(["u","f","p"])", "\"u\" \"f\" \"p\""},
        {R"({"url":"a\"b\u00e9"})", "\"a\"b\xc3\xa9\" none none"},
    };
    for (const auto& c : cases) {
        const auto r = parse_add_request(c.body);
        // ASSERT ends the test on the first refusal; the streamed r.error() is only evaluated when
        // r holds an error.
        ASSERT_TRUE(r) << c.body << " -> " << r.error().body;
        EXPECT_EQ(opt(r->url) + " " + opt(r->filename) + " " + opt(r->path), c.expected) << c.body;
    }
}

// Refusals come in two phases: malformed JSON is 400 with the parse prefix, and well-formed JSON
// of the wrong shape is 422 with the deserialize prefix. Both end with a line and column;
// `{"url":"u"` is 10 bytes, so its end of input is reported at column 10.
TEST(AddRequest, RefusedBodies) {
    struct Case {
        std::string_view body;
        unsigned status;
        std::string_view text;
    };
    const std::string parse = "Failed to parse the request body as JSON: ";
    const std::string shape = "Failed to deserialize the JSON body into the target type: ";
    // A fourth array element counts as trailing characters (400), while an empty array is a length
    // error (422).
    const Case cases[] = {
        {"", 400, "EOF while parsing a value at line 1 column 0"},
        {R"({"url":"u")", 400, "EOF while parsing an object at line 1 column 10"},
        {R"({"url":"u"} x)", 400, "trailing characters at line 1 column 13"},
        {R"(["u",null,null,null])", 400, "trailing characters at line 1 column 16"},
        {"{}", 422, "missing field `url` at line 1 column 2"},
        {R"({"filename":"f"})", 422, "missing field `url` at line 1 column 16"},
        {R"({"url":5})", 422, "url: invalid type: integer `5`, expected a string at line 1 column 8"},
        {R"({"url":"a","url":"b"})", 422, "duplicate field `url` at line 1 column 16"},
        {"[]", 422, "invalid length 0, expected struct AddDownloadRequest with 3 elements at line 1 column 2"},
        {"5", 422, "invalid type: integer `5`, expected struct AddDownloadRequest at line 1 column 1"},
    };
    for (const auto& c : cases) {
        const auto r = parse_add_request(c.body);
        ASSERT_FALSE(r) << c.body;
        EXPECT_EQ(r.error().status, c.status) << c.body;
        EXPECT_EQ(r.error().body, (c.status == 400 ? parse : shape) + std::string(c.text)) << c.body;
        EXPECT_EQ(r.error().content_type, "text/plain; charset=utf-8");
    }
}

// kBodyLimit opening brackets must come back as a 400 or 422 refusal rather than ending the
// process; the test takes either status.
TEST(AddRequest, DeepNestingIsRefusedWithoutCrashing) {
    const std::string brackets(kBodyLimit, '[');
    const auto r = parse_add_request(brackets);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().status == 400 || r.error().status == 422) << r.error().status;
    // Nesting 100000 deep under an unknown key is still accepted, so deep nesting inside a skipped
    // value is not refused by itself.
    const std::string nested_in_unknown_key = R"({"url":"u","x":)" + std::string(100000, '[') + std::string(100000, ']') + "}";
    EXPECT_TRUE(parse_add_request(nested_in_unknown_key));
}

// Only well-formed %XX escapes are decoded, in either hex case; a bare '%', "%zz" and '+' stay as
// they are. The decoded bytes must be valid UTF-8.
TEST(DecodeId, PercentDecodingAndUtf8) {
    const std::pair<std::string_view, std::string_view> decoded[] = {
        {"a%2Fb", "a/b"}, {"50%", "50%"}, {"a+b", "a+b"}, {"%e2%82%ac", "\xe2\x82\xac"},
        {"%22q%22%20x", "\"q\" x"}, {"%zz", "%zz"}, {"7", "7"},
    };
    for (const auto& [raw, id] : decoded) {
        const auto r = decode_id(raw);
        ASSERT_TRUE(r) << raw;
        EXPECT_EQ(*r, id);
    }
    // Byte sequences that do not form valid UTF-8 after decoding are refused with a fixed 400 text
    // naming `id`.
    for (std::string_view raw : {"%FF", "%e2%82", "a%C0%AFb"}) {
        const auto r = decode_id(raw);
        ASSERT_FALSE(r) << raw;
        EXPECT_EQ(r.error().status, 400u);
        EXPECT_EQ(r.error().body, "Invalid URL: Invalid UTF-8 in `id`");
    }
}

// An IPC failure built from errno 2, whose system text appears in the expected 503 bodies below.
ipc::IpcResult io_failure() { return make_err(ipc::IpcError(ipc::IpcError::Io{platform::IoError::from_errno(2)})); }

// Every success variant gives 200 and ok true. The message is the id for Added, even an empty one,
// and "ok" for the rest. The application's Error gives 400 with ok false and its text
// JSON-escaped.
TEST(Relay, ActionAnswers) {
    struct Case {
        ipc::IpcResult outcome;
        unsigned status;
        std::string body;
    };
    const std::vector<Case> cases = {
        {ipc::IpcResponse{ipc::Ok{}}, 200, R"({"ok":true,"message":"ok"})"},
        {ipc::IpcResponse{ipc::Added{"id-1"}}, 200, R"({"ok":true,"message":"id-1"})"},
        {ipc::IpcResponse{ipc::Added{""}}, 200, R"({"ok":true,"message":""})"},
        {ipc::IpcResponse{ipc::Error{"no \"such\"\ndownload"}}, 400, R"({"ok":false,"message":"no \"such\"\ndownload"})"},
        {ipc::IpcResponse{ipc::Pong{"1.0"}}, 200, R"({"ok":true,"message":"ok"})"},
        {ipc::IpcResponse{ipc::Downloads{}}, 200, R"({"ok":true,"message":"ok"})"},
        {ipc::IpcResponse{ipc::AppStatus{"1", 1, 2, 3}}, 200, R"({"ok":true,"message":"ok"})"},
    };
    for (const auto& c : cases) {
        const Answer a = action_answer(c.outcome);
        EXPECT_EQ(a.status, c.status);
        EXPECT_EQ(a.body, c.body);
        EXPECT_EQ(a.content_type, "application/json");
    }
    // A failed exchange, unlike an Error answer, becomes 503 plain text with the I/O error's
    // message.
    const Answer down = action_answer(io_failure());
    EXPECT_EQ(down.status, 503u);
    EXPECT_EQ(down.content_type, "text/plain; charset=utf-8");
    EXPECT_EQ(down.body, "I/O error: No such file or directory (os error 2)");
}

// Downloads are written with a fixed key order, and an absent total_bytes is written as null.
// Markup in strings passes through with JSON escaping only. Any other success variant becomes
// "[]". Error becomes 502 with its raw text as plain text, and an I/O failure becomes 503.
TEST(Relay, ListMapping) {
    ipc::DownloadSummary sized{"1", "http://h/a", "a.bin", "Downloading", 100, 50, 7};
    ipc::DownloadSummary unsized{"a/b", "u", "<b>&amp;", "Paused", std::nullopt, 0, 0};
    const std::string both =
        R"([{"id":"1","url":"http://h/a","file_name":"a.bin","status":"Downloading","total_bytes":100,)"
        R"("downloaded_bytes":50,"speed_bps":7},{"id":"a/b","url":"u","file_name":"<b>&amp;","status":"Paused",)"
        R"("total_bytes":null,"downloaded_bytes":0,"speed_bps":0}])";
    struct Case {
        ipc::IpcResult outcome;
        unsigned status;
        std::string content_type;
        std::string body;
    };
    const std::vector<Case> cases = {
        {ipc::IpcResponse{ipc::Downloads{{sized, unsized}}}, 200, "application/json", both},
        {ipc::IpcResponse{ipc::Downloads{}}, 200, "application/json", "[]"},
        {ipc::IpcResponse{ipc::Error{"busy"}}, 502, "text/plain; charset=utf-8", "busy"},
        {ipc::IpcResponse{ipc::Ok{}}, 200, "application/json", "[]"},
        {ipc::IpcResponse{ipc::Pong{"1"}}, 200, "application/json", "[]"},
        {ipc::IpcResponse{ipc::Added{"x"}}, 200, "application/json", "[]"},
        {ipc::IpcResponse{ipc::AppStatus{}}, 200, "application/json", "[]"},
        {io_failure(), 503, "text/plain; charset=utf-8", "I/O error: No such file or directory (os error 2)"},
    };
    for (const auto& c : cases) {
        const Answer a = list_answer(c.outcome);
        EXPECT_EQ(a.status, c.status);
        EXPECT_EQ(a.content_type, c.content_type);
        EXPECT_EQ(a.body, c.body);
    }
}

// The health answer takes no input and is the same on every call.
TEST(Health, FixedAnswer) {
    const Answer a = health_answer();
    EXPECT_EQ(a.status, 200u);
    EXPECT_EQ(a.content_type, "application/json");
    EXPECT_EQ(a.body, R"({"status":"ok","version":"0.1.0"})");
}

// Beyond a few layout markers, the page must contain none of the banned substrings. The page
// therefore never turns download data into markup and never sends an Authorization header.
TEST(Dashboard, PageNeverWritesMarkupFromData) {
    const Answer a = dashboard_answer();
    EXPECT_EQ(a.status, 200u);
    EXPECT_EQ(a.content_type, "text/html; charset=utf-8");
    EXPECT_TRUE(a.body.starts_with("<!DOCTYPE html>\n<html lang=\"en\">\n"));
    EXPECT_NE(a.body.find("<title>ZYQ Remote Dashboard</title>"), std::string::npos);
    EXPECT_NE(a.body.find("Zyqora \xe2\x80\x94 Remote"), std::string::npos);
    EXPECT_NE(a.body.find(R"(<div class="card" id="list">Loading...</div>)"), std::string::npos);
    EXPECT_NE(a.body.find(R"(<input type="text" id="url" placeholder="Paste download URL...">)"), std::string::npos);
    EXPECT_NE(a.body.find("setInterval(refresh, 1500)"), std::string::npos);
    for (std::string_view banned : {"innerHTML", "outerHTML", "insertAdjacentHTML", "document.write", "onclick",
                                    "Authorization"}) {
        EXPECT_EQ(a.body.find(banned), std::string::npos) << banned;
    }
}

// check_request_origin refuses with 403 when the Host fails the rule, or when an Origin is present
// but is not http with the same host and port, compared without regard to case. An absent Host
// passes only while there is no Origin.
TEST(Origin, HostAndOriginTable) {
    using Kind = HostRule::Kind;
    // Loopback admits IP literals in 127/8, ::1 and its v4-mapped form, and "localhost" or any
    // name ending in ".localhost". An optional port must be numeric.
    const HostRule loopback{Kind::Loopback, {}};
    // A listener on all interfaces without a token; this machine is called "nas" in the ".lan" domain.
    const HostRule machine{Kind::ThisMachine, {"nas", "nas.local", "nas.lan"}};
    // Any admits every Host; only the Origin comparison can still refuse.
    const HostRule with_token{Kind::Any, {}};
    struct Case {
        std::optional<std::string_view> host;
        std::optional<std::string_view> origin;
        const HostRule& rule;
        bool refused;
    };
    // Rows: Host, Origin, rule, and whether a refusal is expected. Under ThisMachine any IP
    // literal and the listed names pass, but a trailing dot, an IPv6 zone id, or a listed name
    // used as a prefix of another name does not.
    const Case cases[] = {
        {"127.0.0.1:7890", nullopt, loopback, false},
        {"localhost:7890", nullopt, loopback, false},
        {"LOCALHOST", nullopt, loopback, false},
        {"app.localhost:1", nullopt, loopback, false},
        {"127.3.4.5", nullopt, loopback, false},
        {"[::1]:7890", nullopt, loopback, false},
        {"[::ffff:127.0.0.1]:80", nullopt, loopback, false},
        {nullopt, nullopt, loopback, false},
        {"127.0.0.1:7890", "http://127.0.0.1:7890", loopback, false},
        {"[::1]:7890", "http://[::1]:7890", loopback, false},
        {"localhost:7890", "HTTP://LocalHost:7890", loopback, false},
        // DNS rebinding: a foreign name that resolves to us.
        {"evil.example:7890", nullopt, loopback, true},
        {"evil.example:7890", "http://evil.example:7890", loopback, true},
        {"localhost.evil.example", nullopt, loopback, true},
        {"127.0.0.1.evil.example", nullopt, loopback, true},
        {"10.0.0.1:7890", nullopt, loopback, true},
        {"[::2]:7890", nullopt, loopback, true},
        {"[127.0.0.1]:7890", nullopt, loopback, true},
        {"127.0.0.1:x", nullopt, loopback, true},
        {"nas:7890", nullopt, loopback, true},
        // Cross-origin pages.
        {"127.0.0.1:7890", "http://evil.example", loopback, true},
        {"127.0.0.1:7890", "http://127.0.0.1:7891", loopback, true},
        {"127.0.0.1:7890", "https://127.0.0.1:7890", loopback, true},
        {"127.0.0.1:7890", "null", loopback, true},
        {nullopt, "http://127.0.0.1:7890", loopback, true},
        // Listening on all interfaces without a token: addresses, localhost and our own names.
        {"192.168.1.20:7890", nullopt, machine, false},
        {"[fe80::1]:7890", nullopt, machine, false},
        {"127.0.0.1:7890", nullopt, machine, false},
        {"localhost:7890", nullopt, machine, false},
        {"NAS:7890", nullopt, machine, false},
        {"nas.local", nullopt, machine, false},
        {"nas.lan:7890", "http://nas.lan:7890", machine, false},
        {"nas.lan.:7890", nullopt, machine, true},
        {"attacker.example:7890", nullopt, machine, true},
        {"attacker.example:7890", "http://attacker.example:7890", machine, true},
        {"nas.attacker.example", nullopt, machine, true},
        {"192.168.1.20.nip.io:7890", nullopt, machine, true},
        {"[fe80::1%eth0]:7890", nullopt, machine, true},
        {"nas.lan:7890", "http://evil.example", machine, true},
        // With a token any name passes; the origin check stays.
        {"attacker.example:7890", nullopt, with_token, false},
        {"nas.lan:7890", "http://nas.lan:7890", with_token, false},
        {"nas.lan:7890", "http://evil.example", with_token, true},
    };
    for (const auto& c : cases) {
        const auto refusal = check_request_origin(c.host, c.origin, c.rule);
        EXPECT_EQ(refusal.has_value(), c.refused)
            << c.host.value_or("(none)") << " / " << c.origin.value_or("(none)") << " / "
            << static_cast<int>(c.rule.kind);
        // Every refusal from this check is 403, whichever part failed.
        if (refusal) {
            EXPECT_EQ(refusal->status, 403u);
        }
    }
}

// Per the rows, a loopback listener gives Loopback with or without a token. An unspecified address
// gives ThisMachine without a token and Any with one, and v4-mapped addresses follow their IPv4
// form.
TEST(Origin, RuleFollowsTheListenerAndTheToken) {
    using boost::asio::ip::make_address;
    struct Case {
        std::string_view listener;
        bool token;
        HostRule::Kind kind;
    };
    const Case cases[] = {
        {"127.0.0.1", false, HostRule::Kind::Loopback},
        {"127.0.0.2", true, HostRule::Kind::Loopback},
        {"::1", false, HostRule::Kind::Loopback},
        {"::ffff:127.0.0.1", false, HostRule::Kind::Loopback},
        {"0.0.0.0", false, HostRule::Kind::ThisMachine},
        {"::", false, HostRule::Kind::ThisMachine},
        {"0.0.0.0", true, HostRule::Kind::Any},
        {"::ffff:0.0.0.0", true, HostRule::Kind::Any},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(host_rule_for(make_address(std::string(c.listener)), c.token).kind, c.kind) << c.listener;
    }
    // The machine's own name is among its names, whatever this machine is called.
    char name[256] = {};
    // Passing one byte less than the buffer keeps its final zero, so the name stays terminated
    // even if gethostname truncates it.
    ASSERT_EQ(::gethostname(name, sizeof name - 1), 0);
    // The list must hold the host name in lowercase both as it is and with ".local" appended,
    // whatever the machine is called.
    const auto names = this_machine_names();
    EXPECT_NE(std::find(names.begin(), names.end(), text::ascii_lowercase(name)), names.end());
    EXPECT_NE(std::find(names.begin(), names.end(), text::ascii_lowercase(name) + ".local"), names.end());
}

}  // namespace
}  // namespace zyq::api
