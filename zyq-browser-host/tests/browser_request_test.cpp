/*
 * Tests read_browser_request on JSON bodies in two shapes: an object tagged by its "type" member,
 * and an array whose first element is the tag. Errors found while scanning the body end with "at
 * line L column C". Errors found later, while filling a variant's fields, carry no position. The
 * last test checks that each request becomes the matching IPC request.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "zyq/browser_host/browser_request.hpp"

namespace zyq::browser_host {
namespace {

// Builds a ping whose "x" value is levels - 1 nested empty arrays, so the whole body nests
// `levels` deep counting the outer object; nested(3) gives {"type":"ping","x":[[]]}.
std::string nested(std::size_t levels) {
    return R"({"type":"ping","x":)" + std::string(levels - 1, '[') + std::string(levels - 1, ']') + "}";
}

TEST(BrowserRequest, AcceptedBodies) {
    const std::vector<std::pair<std::string, BrowserRequest>> cases = {
        {R"({"type":"ping"})", Ping{}},
        {" \t\r\n{ \"type\" : \"ping\" }\n ", Ping{}},
        {R"(["ping"])", Ping{}},
        {R"({"a":{"b":[1,2.5,-3,null,true,"s"]},"type":"ping","url":5})", Ping{}},
        {R"({"type":"status","filename":7})", Status{}},
        {R"(["status"])", Status{}},
        {R"({"type":"add_download","url":"https://h/a.iso"})", AddDownload{"https://h/a.iso", {}, {}}},
        {R"({"path":"/d","filename":"a.iso","url":"u","type":"add_download","other":[{}]})",
         AddDownload{"u", "a.iso", "/d"}},
        {R"({"type":"add_download","url":"","filename":null,"path":null})", AddDownload{"", {}, {}}},
        {R"({"type":"add_download","url":"a\u00e9\n\"","filename":"\ud83d\ude00"})",
         AddDownload{"a\xC3\xA9\n\"", "\xF0\x9F\x98\x80", {}}},
        {R"(["add_download","u",null,"/d"])", AddDownload{"u", {}, "/d"}},
        {R"(["add_download","u","f",null])", AddDownload{"u", "f", {}}},
        {R"({"url":"a","x":[{"url":1}],"type":"add_download","filename":"f","other":"url"})",
         AddDownload{"a", "f", {}}},
        // 128 levels of nesting, the request object included, are allowed.
        {nested(128), Ping{}},
    };
    for (const auto& [body, expected] : cases) {
        // Long bodies such as nested(128) are cut to 120 characters so the trace stays readable.
        SCOPED_TRACE(body.substr(0, 120));
        auto r = read_browser_request(body);
        // ASSERT ends the whole test at the first refusal, printing its message, before *r would
        // be dereferenced.
        ASSERT_TRUE(r.ok()) << r.error().message;
        EXPECT_EQ(*r, expected);
    }
}

TEST(BrowserRequest, FirstPhaseMessagesCarryThePosition) {
    // The column counts consumed characters: an empty body gives column 0 and two spaces give 2.
    // For nested(129), the prefix {"type":"ping","x": is 19 characters, and 128 '[' follow at
    // columns 20 to 147. The bracket at 147 is level 129 counting the object, one over the limit.
    // Likewise ["ping", is 8 characters, so the 128th '[' sits at column 136. A run of '{' fails
    // at column 2, since the second '{' is not a string key.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", "EOF while parsing a value at line 1 column 0"},
        {"  ", "EOF while parsing a value at line 1 column 2"},
        {R"("ping")", R"(invalid type: string "ping", expected internally tagged enum BrowserRequest at line 1 column 6)"},
        {"42", "invalid type: integer `42`, expected internally tagged enum BrowserRequest at line 1 column 2"},
        {"null", "invalid type: null, expected internally tagged enum BrowserRequest at line 1 column 4"},
        {"{}", "missing field `type` at line 1 column 2"},
        {"[]", "missing field `type` at line 1 column 1"},
        {R"({"url":"u"})", "missing field `type` at line 1 column 11"},
        {R"({"type":"ping","type":"ping"})", "duplicate field `type` at line 1 column 21"},
        {R"({"type":null})", "invalid type: null, expected variant identifier at line 1 column 12"},
        {R"({"type":1.5})", "invalid type: floating point `1.5`, expected variant identifier at line 1 column 11"},
        {R"([{"type":"ping"}])", "invalid type: map, expected variant identifier at line 1 column 1"},
        {R"({"type":"Ping"})",
         "unknown variant `Ping`, expected one of `ping`, `status`, `add_download` at line 1 column 14"},
        {R"(["PING"])", "unknown variant `PING`, expected one of `ping`, `status`, `add_download` at line 1 column 7"},
        // The tag is checked as soon as it is read, before the rest of the body.
        {R"({"type":"nope","x":})",
         "unknown variant `nope`, expected one of `ping`, `status`, `add_download` at line 1 column 14"},
        {R"({"type":"ping","x":})", "expected value at line 1 column 20"},
        // Members that no type uses are still read as values: a number out of range is refused.
        {R"({"type":"ping","x":[1e400]})", "number out of range at line 1 column 25"},
        {R"(["status",{"x":-1e999}])", "number out of range at line 1 column 21"},
        {R"({"type":"ping"} x)", "trailing characters at line 1 column 17"},
        {R"({"type":"ping"}{})", "trailing characters at line 1 column 16"},
        {R"({type:"ping"})", "key must be a string at line 1 column 2"},
        // Bytes that are not UTF-8 never reach a message (the reply must be UTF-8 itself).
        {"{\"type\":\"\xFF\"}", "invalid unicode code point at line 1 column 11"},
        {R"({"type":"ping")", "EOF while parsing an object at line 1 column 14"},
        {R"({"type":"pi)", "EOF while parsing a string at line 1 column 11"},
        // Deep nesting is refused where the limit is crossed; 200 bare brackets never get that
        // far, since the tag (the first element) cannot be an array.
        {nested(129), "recursion limit exceeded at line 1 column 147"},
        {R"(["ping",)" + std::string(200, '[') + std::string(200, ']') + "]",
         "recursion limit exceeded at line 1 column 136"},
        {std::string(200, '[') + std::string(200, ']'),
         "invalid type: sequence, expected variant identifier at line 1 column 1"},
        {std::string(100000, '{'), "key must be a string at line 1 column 2"},
    };
    // Each refused body must give exactly the expected text, position included.
    for (const auto& [body, message] : cases) {
        SCOPED_TRACE(body.substr(0, 120));
        auto r = read_browser_request(body);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().message, message);
    }
}

// These bodies pass the scan but fail when the add_download, ping or status fields are filled. url
// is a required string, while filename and path are strings or null. A repeated field is refused.
// In the array form, too few elements after the tag and too many give different messages. The
// count leaves out the tag, so ["add_download","u",null] reports length 2. Ping and status take
// zero elements after the tag.
TEST(BrowserRequest, SecondPhaseMessagesCarryNoPosition) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {R"({"type":"add_download"})", "missing field `url`"},
        {R"({"type":"add_download","filename":"f","path":"/d"})", "missing field `url`"},
        {R"({"url":null,"type":"add_download"})", "invalid type: null, expected a string"},
        {R"({"type":"add_download","url":7})", "invalid type: integer `7`, expected a string"},
        {R"({"type":"add_download","url":-7})", "invalid type: integer `-7`, expected a string"},
        {R"({"type":"add_download","url":1.0})", "invalid type: floating point `1.0`, expected a string"},
        {R"({"type":"add_download","url":"u","filename":true})", "invalid type: boolean `true`, expected a string"},
        {R"({"type":"add_download","url":"u","path":[]})", "invalid type: sequence, expected a string"},
        {R"({"type":"add_download","url":"u","path":{}})", "invalid type: map, expected a string"},
        {R"({"type":"add_download","url":"a","url":"b"})", "duplicate field `url`"},
        {R"({"type":"add_download","url":"a","path":null,"path":"b"})", "duplicate field `path`"},
        // Fields are checked in the order they stand.
        {R"({"type":"add_download","url":1,"url":"b"})", "invalid type: integer `1`, expected a string"},
        {R"(["add_download"])", "invalid length 0, expected struct variant BrowserRequest::AddDownload with 3 elements"},
        {R"(["add_download","u"])", "invalid length 1, expected struct variant BrowserRequest::AddDownload with 3 elements"},
        {R"(["add_download","u",null])",
         "invalid length 2, expected struct variant BrowserRequest::AddDownload with 3 elements"},
        {R"(["add_download",null,null,null])", "invalid type: null, expected a string"},
        {R"(["add_download","u",5,null])", "invalid type: integer `5`, expected a string"},
        {R"(["add_download","u",null,null,1])", "invalid length 4, expected 3 elements in sequence"},
        {R"(["add_download","u",null,null,1,[2],{}])", "invalid length 6, expected 3 elements in sequence"},
        // The first repeat ends the reading; what follows it is not looked at.
        {R"({"type":"add_download","url":"a","url":"b","url":1})", "duplicate field `url`"},
        {R"({"type":"add_download","path":1,"url":"a","path":2})", "invalid type: integer `1`, expected a string"},
        {R"(["ping",1])", "invalid length 1, expected 0 elements in sequence"},
        {R"(["status",1,2])", "invalid length 2, expected 0 elements in sequence"},
    };
    for (const auto& [body, message] : cases) {
        // Bodies here are short, so the whole body is traced.
        SCOPED_TRACE(body);
        auto r = read_browser_request(body);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().message, message);
    }
}

// Fields are carried over to the IPC request unchanged, and absent filename and path stay absent.
TEST(BrowserRequest, BecomesItsIpcRequest) {
    EXPECT_TRUE(std::holds_alternative<ipc::Ping>(to_ipc_request(Ping{})));
    EXPECT_TRUE(std::holds_alternative<ipc::Status>(to_ipc_request(Status{})));
    const auto add = std::get<ipc::AddDownload>(to_ipc_request(AddDownload{"u", "f", "/d"}));
    EXPECT_EQ(add.url, "u");
    EXPECT_EQ(add.filename, "f");
    EXPECT_EQ(add.path, "/d");
    const auto bare = std::get<ipc::AddDownload>(to_ipc_request(AddDownload{"u", {}, {}}));
    EXPECT_FALSE(bare.filename);
    EXPECT_FALSE(bare.path);
}

}  // namespace
}  // namespace zyq::browser_host
