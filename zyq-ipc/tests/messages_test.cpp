/*
 * Tests for the IPC message layer, all driven by case tables of exact expected text.
 * serialize_request writes requests as compact, externally tagged JSON: unit variants as bare
 * strings, the rest as one-key objects. parse_response reads every response variant in each form
 * it accepts, skips keys it does not know, and on refusal reports an exact message with a line and
 * column. to_indented_json and to_compact_json are checked for byte-exact layout, a round trip
 * checks that parse_response reads back what to_indented_json writes, and debug_text is checked
 * for quoting and escaping.
 */
#include "zyq/ipc/messages.hpp"

#include <gtest/gtest.h>

namespace {

using namespace zyq::ipc;

// Builds a summary with a fixed url, file name and "Running" status, so each case states only what
// differs; the defaults give a null total_bytes and zero downloaded bytes and speed.
DownloadSummary summary(std::string id, std::optional<std::uint64_t> total = std::nullopt, std::uint64_t done = 0,
                        std::uint64_t speed = 0) {
    return DownloadSummary{std::move(id), "https://h/f", "f.bin", "Running", total, done, speed};
}

// Unit variants come out as bare strings and the others as one-key objects. An absent optional
// field is written as null, not left out, as both AddDownload cases show.
TEST(SerializeRequest, WritesCompactExternallyTaggedJson) {
    const struct {
        IpcRequest request;
        std::string json;
    } cases[] = {
        {Ping{}, R"("Ping")"},
        {List{}, R"("List")"},
        {Status{}, R"("Status")"},
        {Quit{}, R"("Quit")"},
        {Pause{"7"}, R"({"Pause":{"id":"7"}})"},
        {Resume{"a b"}, R"({"Resume":{"id":"a b"}})"},
        {Cancel{"x"}, R"({"Cancel":{"id":"x"}})"},
        {AddDownload{"https://h/f", std::nullopt, std::nullopt}, R"({"AddDownload":{"url":"https://h/f","path":null,"filename":null}})"},
        {AddDownload{"u", "/tmp/d", "n.bin"}, R"({"AddDownload":{"url":"u","path":"/tmp/d","filename":"n.bin"}})"},
        // A line feed in a field stays escaped, so the request remains one line.
        {Pause{"a\nb"}, R"({"Pause":{"id":"a\nb"}})"},
    };
    // The comparison is byte-exact, so any added space or reordered key fails the case.
    for (const auto& c : cases) EXPECT_EQ(serialize_request(c.request), c.json);
}

// Builds one Pong answer whose unknown keys "x" and "y" hold 200,000 nested arrays and 200,000
// nested objects. The test expects it to parse as Pong{"1.2"}, so skipping an unknown key's value
// must cope with that depth for both kinds of nesting.
std::string big_nesting_inside_skipped_key() {
    const std::size_t depth = 200'000;
    std::string text = R"({"Pong":{"x":)";
    text.append(depth, '[');
    text.append(depth, ']');
    text += R"(,"y":)";
    for (std::size_t i = 0; i < depth; ++i) text += R"({"a":)";
    text += "null";
    text.append(depth, '}');
    text += R"(,"version":"1.2"}})";
    return text;
}

// "Both forms" means a unit variant given as a string or as {"X":null}, and a struct variant given
// as an object with named fields or as an array in field order. The cases also expect white space
// between tokens to be ignored and unknown keys to be skipped wherever they sit. String escapes
// are decoded to UTF-8, surrogate pairs included. The largest u32 and u64 values must be accepted,
// and an array-form summary may hold null for total_bytes.
TEST(ParseResponse, ReadsEveryVariantInBothForms) {
    const struct {
        std::string text;
        IpcResponse want;
    } cases[] = {
        {R"("Ok")", Ok{}},
        {R"({"Ok":null})", Ok{}},
        {" { \"Ok\" :\tnull\n} ", Ok{}},
        {R"({"Pong":{"version":"1.2"}})", Pong{"1.2"}},
        {R"({"Pong":["1.2"]})", Pong{"1.2"}},
        {R"({"Pong":{"extra":[[{"a":[]}]],"version":"1.2","more":{"b":1.5e3}}})", Pong{"1.2"}},
        {big_nesting_inside_skipped_key(), Pong{"1.2"}},
        {R"({"Added":{"id":"d1"}})", Added{"d1"}},
        {R"({"Error":"no such download"})", Error{"no such download"}},
        {R"({"Error":"a\nb\u00e9\ud83d\ude00\/"})", Error{"a\nb\xC3\xA9\xF0\x9F\x98\x80/"}},
        {R"({"Downloads":[]})", Downloads{}},
        {R"({"Downloads":[{"id":"1","url":"https://h/f","file_name":"f.bin","status":"Running","total_bytes":10,)"
         R"("downloaded_bytes":5,"speed_bps":2},["2","https://h/f","f.bin","Running",null,0,0]]})",
         Downloads{{summary("1", 10, 5, 2), summary("2")}}},
        // total_bytes may be missing or null; other keys may come in any order.
        {R"({"Downloads":[{"speed_bps":0,"downloaded_bytes":0,"status":"Running","file_name":"f.bin","url":"https://h/f","id":"3"}]})",
         Downloads{{summary("3")}}},
        {R"({"AppStatus":{"version":"1","active":2,"queued":0,"total_speed_bps":18446744073709551615}})",
         AppStatus{"1", 2, 0, 18446744073709551615ull}},
        {R"({"AppStatus":["1",4294967295,0,0]})", AppStatus{"1", 4294967295u, 0, 0}},
    };
    for (const auto& c : cases) {
        // The text is cut to 120 bytes because the deep-nesting case is over 800,000 bytes long.
        SCOPED_TRACE(c.text.substr(0, 120));
        auto r = parse_response(c.text);
        // ASSERT stops at the first failing case, so the dereference on the next line never runs
        // on an error.
        ASSERT_TRUE(r.ok()) << r.error().message;
        EXPECT_EQ(*r, c.want);
    }
}

// Columns count bytes, with the empty input at column 0. A value error points at the last byte
// consumed: after the 37-byte prefix, "4294967296" ends at 37 + 10 = 47, "-1" at 39, "1.5" at 40
// and "true" at 41. A bare string naming a struct or newtype variant is refused with no position
// at all. "-0", fractions, exponents and 2^64 are read as floating point and then refused as the
// wrong type.
TEST(ParseResponse, RefusesWithTheExactMessageAndPosition) {
    const std::string app = R"({"AppStatus":{"version":"1","active":)";  // 37 bytes
    const std::string tail = R"(,"queued":0,"total_speed_bps":0}})";
    const struct {
        std::string text;
        std::string message;
    } cases[] = {
        {"", "EOF while parsing a value at line 1 column 0"},
        {"[", "expected value at line 1 column 1"},
        {"null", "expected value at line 1 column 1"},
        {"\"Ok", "EOF while parsing a string at line 1 column 3"},
        {R"("Pong")", "invalid type: unit variant, expected struct variant"},
        {R"("Added")", "invalid type: unit variant, expected struct variant"},
        {R"("AppStatus")", "invalid type: unit variant, expected struct variant"},
        {R"("Error")", "invalid type: unit variant, expected newtype variant"},
        {R"("Downloads")", "invalid type: unit variant, expected newtype variant"},
        {R"("ok")", "unknown variant `ok`, expected one of `Ok`, `Pong`, `Added`, `Error`, `Downloads`, `AppStatus` "
                    "at line 1 column 4"},
        {R"({"Nope":1})", "unknown variant `Nope`, expected one of `Ok`, `Pong`, `Added`, `Error`, `Downloads`, "
                          "`AppStatus` at line 1 column 7"},
        {"{}", "expected value at line 1 column 2"},
        {"{", "EOF while parsing a value at line 1 column 1"},
        {R"({1:null})", "invalid type: integer `1`, expected variant identifier at line 1 column 2"},
        {R"({"Ok" null})", "expected `:` at line 1 column 7"},
        {R"({"Ok":{}})", "invalid type: map, expected unit at line 1 column 6"},
        {R"({"Ok":nul})", "expected ident at line 1 column 10"},
        {R"({"Ok":null)", "EOF while parsing an object at line 1 column 10"},
        {R"({"Ok":null,"Pong":{"version":"1"}})", "expected value at line 1 column 10"},
        {R"({"Error":"x"}y)", "trailing characters at line 1 column 14"},
        {R"("Ok" "Ok")", "trailing characters at line 1 column 6"},
        {R"({"Error":null})", "invalid type: null, expected a string at line 1 column 13"},
        {R"({"Error":5})", "invalid type: integer `5`, expected a string at line 1 column 10"},
        {R"({"Error":"a	b"})", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 12"},
        {R"({"Error":"\x"})", "invalid escape at line 1 column 12"},
        {R"({"Error":"\ud800"})", "unexpected end of hex escape at line 1 column 17"},
        {R"({"Error":"\udc00"})", "lone leading surrogate in hex escape at line 1 column 16"},
        {R"({"Error":"\u12"})", "invalid escape at line 1 column 15"},
        {R"({"Downloads":{}})", "invalid type: map, expected a sequence at line 1 column 13"},
        {R"({"Downloads":[1]})", "invalid type: integer `1`, expected struct DownloadSummary at line 1 column 15"},
        {R"({"Downloads":[{1:2}]})", "key must be a string at line 1 column 16"},
        {R"({"Downloads":[[],]})", "invalid length 0, expected struct DownloadSummary with 7 elements at line 1 column 16"},
        {R"({"Downloads":[{"id":"1","url":"u","file_name":"f","status":"s","downloaded_bytes":0}]})",
         "missing field `speed_bps` at line 1 column 84"},
        {R"({"Pong":{}})", "missing field `version` at line 1 column 10"},
        {R"({"Pong":{"version":"1","version":"2"}})", "duplicate field `version` at line 1 column 32"},
        {R"({"Pong":{"version":null}})", "invalid type: null, expected a string at line 1 column 23"},
        {R"({"Pong":[]})", "invalid length 0, expected struct variant IpcResponse::Pong with 1 element at line 1 column 10"},
        {R"({"Added":[]})", "invalid length 0, expected struct variant IpcResponse::Added with 1 element at line 1 column 11"},
        {R"({"AppStatus":["1",2,0]})",
         "invalid length 3, expected struct variant IpcResponse::AppStatus with 4 elements at line 1 column 22"},
        {R"({"Pong":["1","2"]})", "trailing characters at line 1 column 14"},
        {R"({"Pong":["1",]})", "trailing comma at line 1 column 14"},
        {R"({"Pong":"1"})", "invalid type: string \"1\", expected struct variant IpcResponse::Pong at line 1 column 11"},
        {R"({"Pong":{"version":"1",}})", "trailing comma at line 1 column 24"},
        {R"({"Pong":{"version":"1" "x":1}})", "expected `,` or `}` at line 1 column 24"},
        {R"({"Pong":{"x":[1,{"a":2],"version":"1"}})", "expected `,` or `}` at line 1 column 23"},
        {R"({"Pong":{"x":[1 2],"version":"1"}})", "expected `,` or `]` at line 1 column 17"},
        {R"({"Pong":{"x":01,"version":"1"}})", "invalid number at line 1 column 15"},
        {R"({"Pong":{"x":tru,"version":"1"}})", "expected ident at line 1 column 17"},
        {R"({"Pong":{"x":[)", "EOF while parsing a list at line 1 column 14"},
        // Numbers: range, sign, fraction, exponent, "-0" and 2^64.
        {app + "4294967296" + tail, "invalid value: integer `4294967296`, expected u32 at line 1 column 47"},
        {app + "-1" + tail, "invalid value: integer `-1`, expected u32 at line 1 column 39"},
        {app + "-0" + tail, "invalid type: floating point `-0.0`, expected u32 at line 1 column 39"},
        {app + "1.5" + tail, "invalid type: floating point `1.5`, expected u32 at line 1 column 40"},
        {app + "1e2" + tail, "invalid type: floating point `100.0`, expected u32 at line 1 column 40"},
        {app + "1.0" + tail, "invalid type: floating point `1.0`, expected u32 at line 1 column 40"},
        {app + "\"2\"" + tail, "invalid type: string \"2\", expected u32 at line 1 column 40"},
        {app + "true" + tail, "invalid type: boolean `true`, expected u32 at line 1 column 41"},
        {app + "02" + tail, "invalid number at line 1 column 39"},
        {app + "1." + tail, "invalid number at line 1 column 40"},
        {app + "1e400" + tail, "number out of range at line 1 column 42"},
        {app + "-" + tail, "invalid number at line 1 column 39"},
        {R"({"AppStatus":{"version":"1","active":0,"queued":0,"total_speed_bps":18446744073709551616}})",
         "invalid type: floating point `1.8446744073709552e19`, expected u64 at line 1 column 88"},
        {R"({"Downloads":[["1","u","f","s",-5,0,0]]})",
         "invalid value: integer `-5`, expected u64 at line 1 column 33"},
    };
    // Each case must fail; ASSERT_FALSE ends the test at the first input that unexpectedly parses.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto r = parse_response(c.text);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().message, c.message);
    }
}

// The expected layout uses two-space indents, ": " after keys, no trailing newline, "[]" for an
// empty list and null for a missing total. Keys stay in declaration order, and a quote or line
// feed in a value is escaped.
TEST(ToIndentedJson, LaysOutEachVariant) {
    const struct {
        IpcResponse response;
        std::string json;
    } cases[] = {
        {Ok{}, R"("Ok")"},
        {Pong{"1.0"}, "{\n  \"Pong\": {\n    \"version\": \"1.0\"\n  }\n}"},
        {Added{"d\"1"}, "{\n  \"Added\": {\n    \"id\": \"d\\\"1\"\n  }\n}"},
        {Error{"bad\nthing"}, "{\n  \"Error\": \"bad\\nthing\"\n}"},
        {Downloads{}, "{\n  \"Downloads\": []\n}"},
        {AppStatus{"2.1", 2, 0, 1048576},
         "{\n"
         "  \"AppStatus\": {\n"
         "    \"version\": \"2.1\",\n"
         "    \"active\": 2,\n"
         "    \"queued\": 0,\n"
         "    \"total_speed_bps\": 1048576\n"
         "  }\n"
         "}"},
        {Downloads{{summary("1", 10, 5, 2), summary("2")}},
         "{\n"
         "  \"Downloads\": [\n"
         "    {\n"
         "      \"id\": \"1\",\n"
         "      \"url\": \"https://h/f\",\n"
         "      \"file_name\": \"f.bin\",\n"
         "      \"status\": \"Running\",\n"
         "      \"total_bytes\": 10,\n"
         "      \"downloaded_bytes\": 5,\n"
         "      \"speed_bps\": 2\n"
         "    },\n"
         "    {\n"
         "      \"id\": \"2\",\n"
         "      \"url\": \"https://h/f\",\n"
         "      \"file_name\": \"f.bin\",\n"
         "      \"status\": \"Running\",\n"
         "      \"total_bytes\": null,\n"
         "      \"downloaded_bytes\": 0,\n"
         "      \"speed_bps\": 0\n"
         "    }\n"
         "  ]\n"
         "}"},
    };
    // Exact string equality, so the indentation and line breaks are part of what is checked.
    for (const auto& c : cases) EXPECT_EQ(to_indented_json(c.response), c.json);
}

// An empty list gives "[]". Otherwise the summaries use the same key order and null for a missing
// total as the indented form, with no spaces, and a quote inside an id is escaped.
TEST(ToCompactJson, WritesOneArrayWithoutWhiteSpace) {
    EXPECT_EQ(to_compact_json({}), "[]");
    EXPECT_EQ(to_compact_json({summary("1", 10, 5, 2), summary("a\"b")}),
              R"([{"id":"1","url":"https://h/f","file_name":"f.bin","status":"Running","total_bytes":10,)"
              R"("downloaded_bytes":5,"speed_bps":2},{"id":"a\"b","url":"https://h/f","file_name":"f.bin",)"
              R"("status":"Running","total_bytes":null,"downloaded_bytes":0,"speed_bps":0}])");
}

// Each response is written with to_indented_json and parsed back. The values include a tab, a
// control byte, UTF-8 text and the largest u32 and u64, so escaping and number range must agree on
// both sides.
TEST(WritersAndReader, AgreeOnEveryVariant) {
    const IpcResponse responses[] = {
        Ok{}, Pong{"1"}, Added{"x\ty"}, Error{"\x01\xC3\xA9"}, Downloads{}, Downloads{{summary("1", 3), summary("2")}},
        AppStatus{"v", 4294967295u, 1, 18446744073709551615ull},
    };
    for (const auto& response : responses) {
        auto back = parse_response(to_indented_json(response));
        ASSERT_TRUE(back.ok()) << back.error().message;
        // Equality of the whole variant, so a field lost or altered on either side fails.
        EXPECT_EQ(*back, response);
    }
}

// Struct variants print as `Name { field: value }` and newtype variants as `Name(value)`. An
// optional total prints as Some(n) or None. Strings are quoted, with a quote or backslash inside
// escaped by a backslash.
TEST(DebugText, ShowsVariantsAndQuotesTexts) {
    const struct {
        IpcResponse response;
        std::string text;
    } cases[] = {
        {Ok{}, "Ok"},
        {Pong{"1.0"}, R"(Pong { version: "1.0" })"},
        {Added{"it's"}, R"(Added { id: "it's" })"},
        {Error{"a\"b\\c"}, R"(Error("a\"b\\c"))"},
        {Downloads{}, "Downloads([])"},
        {AppStatus{"1", 2, 0, 1048576}, R"(AppStatus { version: "1", active: 2, queued: 0, total_speed_bps: 1048576 })"},
        {Downloads{{DownloadSummary{"7", "u", "f", "Paused", std::nullopt, 0, 0}}},
         R"(Downloads([DownloadSummary { id: "7", url: "u", file_name: "f", status: "Paused", total_bytes: None, )"
         R"(downloaded_bytes: 0, speed_bps: 0 }]))"},
        {Downloads{{summary("1", 10, 5, 2), summary("2")}},
         R"(Downloads([DownloadSummary { id: "1", url: "https://h/f", file_name: "f.bin", status: "Running", )"
         R"(total_bytes: Some(10), downloaded_bytes: 5, speed_bps: 2 }, DownloadSummary { id: "2", )"
         R"(url: "https://h/f", file_name: "f.bin", status: "Running", total_bytes: None, downloaded_bytes: 0, )"
         R"(speed_bps: 0 }]))"},
        // Controls, U+007F and combining marks are escaped; printable non-ASCII stays.
        {Error{std::string("\0\t\r\n\x01\x1b\x7f", 7)}, R"(Error("\0\t\r\n\u{1}\u{1b}\u{7f}"))"},
        {Error{"e\xCC\x81 \xC3\xA9 \xE2\x80\x8B \xC2\xAD \xE6\x97\xA5"},
         "Error(\"e\\u{301} \xC3\xA9 \\u{200b} \\u{ad} \xE6\x97\xA5\")"},
    };
    // Exact comparison, so spacing and separators matter as much as escaping.
    for (const auto& c : cases) EXPECT_EQ(debug_text(c.response), c.text);
}

}  // namespace
