/*
 * Exercises the JSON Reader and Writer. Each read test builds a Reader over a text, makes one read
 * call, then calls finish to confirm nothing but whitespace follows. On failure, error() gives a
 * message with a 1-based line and column, a path to the value being read, and a category. Records
 * are read through read_record, which calls back with a field index for each value. The Writer
 * tests check escaping and the comma and indentation rules of both layouts.
 */
#include "zyq/common/json_reader.hpp"
#include "zyq/common/json_writer.hpp"

#include <gtest/gtest.h>

namespace {

using namespace zyq::json;

// A small schema in the style of a request body: url required, filename and path optional.
struct Body {
    std::string url;
    std::optional<std::string> filename, path;
};

bool read_body(Reader& r, Body& b) {
    // The field order sets the index the callback receives and the element order in the array
    // form; a field marked false is optional, while url, left at the default, must be present.
    static constexpr Reader::Field kFields[] = {{"url"}, {"filename", false}, {"path", false}};
    // read_record accepts an object matched by key, skipping unknown keys, or an array with
    // exactly one element per field.
    return r.read_record("struct Body", kFields, [&](std::size_t i) {
        switch (i) {
            case 0: return r.read_string(b.url);
            case 1: return r.read_optional_string(b.filename);
            default: return r.read_optional_string(b.path);
        }
    });
}

// Expects the body read or finish to fail and returns the recorded error; a default JsonError
// comes back if neither failed, so the caller's comparisons then fail visibly.
JsonError body_error(std::string_view text) {
    Reader r(text);
    Body b;
    EXPECT_FALSE(read_body(r, b) && r.finish()) << text;
    return r.failed() ? r.error() : JsonError{};
}

TEST(JsonRecord, ReadsBothFormsAndSkipsUnknownKeys) {
    // The same Body must come out of each form: reordered keys with an unknown key x given twice
    // and nested, the array form in field order, and an object surrounded by JSON whitespace.
    const char* accepted[] = {
        R"({"url":"u","filename":"f","path":null})",
        R"({"path":null,"x":{"deep":[[1,2.5e3,-0,true,null,"s"]]},"filename":"f","url":"u","x":1})",
        R"(["u","f",null])",
        " \t\r\n{ \"url\" : \"u\" , \"filename\" : \"f\" }\n",
    };
    for (const char* text : accepted) {
        Reader r(text);
        Body b;
        ASSERT_TRUE(read_body(r, b) && r.finish()) << text << ": " << r.error().message();
        EXPECT_EQ(b.url, "u");
        EXPECT_EQ(b.filename, "f");
        EXPECT_EQ(b.path, std::nullopt);
    }
}

TEST(JsonRecord, FailuresCarryMessagePositionPathAndCategory) {
    using C = ErrorCategory;
    const struct {
        const char* text;
        const char* message;
        // The path is empty when the fault lies in the record itself (missing or duplicate field,
        // wrong length); an unknown key being skipped, like x, still names the path.
        const char* path;
        // Eof when the text ends early, Syntax for malformed text including trailing characters
        // and bad byte sequences, Data for well-formed JSON that does not fit the schema.
        ErrorCategory category;
    } cases[] = {
        {"", "EOF while parsing a value at line 1 column 0", "", C::Eof},
        {"5", "invalid type: integer `5`, expected struct Body at line 1 column 1", "", C::Data},
        {"\"u\"", "invalid type: string \"u\", expected struct Body at line 1 column 3", "", C::Data},
        {"{}", "missing field `url` at line 1 column 2", "", C::Data},
        {R"({"filename":"f"})", "missing field `url` at line 1 column 16", "", C::Data},
        {R"({"url":5})", "invalid type: integer `5`, expected a string at line 1 column 8", "url", C::Data},
        {R"({"url":"u","path":[]})", "invalid type: sequence, expected a string at line 1 column 18", "path", C::Data},
        {R"({"url":"u","url":"v"})", "duplicate field `url` at line 1 column 16", "", C::Data},
        {"[]", "invalid length 0, expected struct Body with 3 elements at line 1 column 2", "", C::Data},
        {R"(["u",null])", "invalid length 2, expected struct Body with 3 elements at line 1 column 10", "", C::Data},
        {R"(["u",null,null,1])", "trailing characters at line 1 column 16", "", C::Syntax},
        {R"([5,null,null])", "invalid type: integer `5`, expected a string at line 1 column 2", "[0]", C::Data},
        {R"({"url":"u",})", "trailing comma at line 1 column 12", "", C::Syntax},
        {R"({"x":[1,},"url":"u"})", "expected value at line 1 column 9", "x", C::Syntax},
        {R"({"url" "u"})", "expected `:` at line 1 column 8", "url", C::Syntax},
        {R"({"url":"u")", "EOF while parsing an object at line 1 column 10", "", C::Eof},
        {R"({"url":"u"} {})", "trailing characters at line 1 column 13", "", C::Syntax},
        {"\xEF\xBB\xBF{\"url\":\"u\"}", "expected value at line 1 column 1", "", C::Syntax},
        {"{\"url\":\"\xFF\"}", "invalid unicode code point at line 1 column 10", "url", C::Syntax},
        {"{\"x\":\"\xC0\xAF\",\"url\":\"u\"}", "invalid unicode code point at line 1 column 9", "x", C::Syntax},
        {"{\"url\":\n  \"u\",\n  \"path\": x}", "expected value at line 3 column 11", "path", C::Syntax},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const JsonError e = body_error(c.text);
        EXPECT_EQ(e.message(), c.message);
        EXPECT_EQ(e.path, c.path);
        EXPECT_EQ(e.category, c.category);
    }
}

TEST(JsonRecord, PathsNestFieldsAndIndexes) {
    // Outer requires inner and may have list; list is read as a one-field record, so its array
    // form is an array holding one Body.
    static constexpr Reader::Field kOuter[] = {{"inner"}, {"list", false}};
    auto path_of = [](std::string_view text) {
        Reader r(text);
        Body b;
        const bool ok = r.read_record("struct Outer", kOuter, [&](std::size_t i) {
            if (i == 0) return read_body(r, b);
            return r.read_record("struct List", std::span(kOuter).subspan(0, 1), [&](std::size_t) { return read_body(r, b); });
        });
        EXPECT_FALSE(ok) << text;
        return r.error().path;
    };
    // Nested reads extend the path: a key is joined with a dot and an array position is written in
    // brackets, as in list[0].url.
    EXPECT_EQ(path_of(R"({"inner":["u",5,null]})"), "inner[1]");
    EXPECT_EQ(path_of(R"({"inner":{"url":"u"},"list":[{"url":null}]})"), "list[0].url");
    EXPECT_EQ(path_of(R"([{"url":"u","path":{}}])"), "[0].path");
    EXPECT_EQ(path_of(R"({"inner":{}})"), "inner");
}

TEST(JsonNumbers, ClassifiesLikeTheMessagesSay) {
    const struct {
        const char* text;
        const char* described;
    } cases[] = {
        {"0", "integer `0`"},
        {"18446744073709551615", "integer `18446744073709551615`"},
        {"-9223372036854775808", "integer `-9223372036854775808`"},
        {"-9223372036854775809", "floating point `-9.223372036854776e18`"},
        {"18446744073709551616", "floating point `1.8446744073709552e19`"},
        {"-0", "floating point `-0.0`"},
        {"1.5", "floating point `1.5`"},
        {"1E2", "floating point `100.0`"},
        {"2.5e-3", "floating point `0.0025`"},
        {"1e-7", "floating point `1e-7`"},
        {"1e15", "floating point `1000000000000000.0`"},
        {"1e16", "floating point `1e16`"},
        {"123456789.125", "floating point `123456789.125`"},
        {"1e300", "floating point `1e300`"},
        {"1e-400", "floating point `0.0`"},
    };
    for (const auto& c : cases) {
        Reader r(c.text);
        Number n;
        ASSERT_TRUE(r.read_number(n, "a number") && r.finish()) << c.text << ": " << r.error().message();
        EXPECT_EQ(describe(n), c.described) << c.text;
    }
    // 1e309 is beyond the largest double and is refused, while 1e-400 above underflows to 0.0; the
    // column is that of the last digit.
    Reader big("1e309");
    Number n;
    EXPECT_FALSE(big.read_number(n, "a number"));
    EXPECT_EQ(big.error().message(), "number out of range at line 1 column 5");
}

// Object members are kept as an ordered list of pairs, so the repeated key b stays twice in place
// rather than one replacing the other.
TEST(JsonValue, ReadsAnyValueInOrderWithRepeats) {
    Reader r(R"({"b":[1,-2,1.5,"s\u00e9",true,null,{}],"a":false,"b":[]})");
    Value v;
    ASSERT_TRUE(r.read_value(v) && r.finish()) << r.error().message();
    const auto& o = std::get<Value::Object>(v.data);
    ASSERT_EQ(o.size(), 3u);
    EXPECT_EQ(o[0].first, "b");
    EXPECT_EQ(o[1].first, "a");
    EXPECT_EQ(o[2].first, "b");
    const auto& items = std::get<Value::Array>(o[0].second.data);
    std::vector<std::string> described;
    for (const auto& item : items) described.push_back(describe(item));
    EXPECT_EQ(described, (std::vector<std::string>{"integer `1`", "integer `-2`", "floating point `1.5`",
                                                   "string \"s\xC3\xA9\"", "boolean `true`", "null", "map"}));
    EXPECT_EQ(describe(o[2].second), "sequence");
}

// An array nested depth levels deep: depth opening brackets, then as many closing.
std::string nested(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST(JsonDepth, LimitAppliesOnlyWhenAskedAndCountsSkippedValues) {
    // 127 levels pass a limit of 128; the 128th container is refused where it opens.
    enum Mode { Tree, Skip, Check };
    for (const Mode mode : {Tree, Skip, Check}) {
        SCOPED_TRACE(mode);
        // ReaderOptions{128} sets the depth limit, and the three modes must agree on every text.
        auto read = [&](const std::string& text, ReaderOptions options) {
            Reader r(text, options);
            Value v;
            const bool ok =
                (mode == Tree ? r.read_value(v) : mode == Skip ? r.skip_value() : r.check_value()) && r.finish();
            return ok ? std::string("ok") : r.error().message();
        };
        EXPECT_EQ(read(nested(127), {128}), "ok");
        EXPECT_EQ(read(nested(128), {128}), "recursion limit exceeded at line 1 column 128");
        // The object and 127 arrays make 128 containers; the last bracket opens at column 5 + 127
        // = 132.
        EXPECT_EQ(read(R"({"a":)" + nested(127) + "}", {128}), "recursion limit exceeded at line 1 column 132");
    }
    // A tree always has a limit (128 unless set); skipping has none unless set.
    const std::string deep = nested(200), deeper = nested(1'000'000);
    Reader tree(deep);
    Value v;
    EXPECT_FALSE(tree.read_value(v));
    EXPECT_EQ(tree.error().message(), "recursion limit exceeded at line 1 column 128");
    // With no limit set, skipping a million levels succeeds and raw spans all 2,000,000
    // characters.
    Reader skip(deeper);
    std::string_view raw;
    ASSERT_TRUE(skip.skip_value(&raw) && skip.finish());
    EXPECT_EQ(raw.size(), 2'000'000u);
    Reader check(deeper);
    ASSERT_TRUE(check.check_value(&raw) && check.finish());
    EXPECT_EQ(raw.size(), 2'000'000u);
}

TEST(JsonValue, CheckingRefusesExactlyWhatReadingRefuses) {
    // Skipping looks at the syntax only; checking must also refuse what only reading the
    // value finds (a number out of range), with the same message at the same place.
    const std::vector<std::string> texts = {
        R"({"a":[1,-2,1.5,"s\u00e9",true,null,{}],"a":false})",
        " [ 0 , -0 , 1e-400 , 18446744073709551616 ] ",
        "[1e400]", "-1e400", R"({"a":[1,{"b":1e999}]})",
        "[1,]", R"({"a":1,})", "[1 2]", R"({"a" 1})", R"({1:2})", "[01]", "[-]", "[1.]", "[1e]",
        R"(["\x"])", "[\"\xFF\"]", R"(["\udc00"])", "[nul]", "[", R"({"a":)", "",
    };
    for (const auto& text : texts) {
        SCOPED_TRACE(text);
        Reader tree(text), check(text);
        Value v;
        std::string_view raw;
        const bool read_ok = tree.read_value(v);
        ASSERT_EQ(check.check_value(&raw), read_ok);
        // On success, checking must stop at the same offset as reading, with raw ending there and
        // starting at the value's first non-space character.
        if (read_ok) {
            EXPECT_EQ(check.offset(), tree.offset());
            EXPECT_EQ(raw.data() + raw.size(), text.data() + check.offset());
            EXPECT_EQ(raw.front(), text[text.find_first_not_of(' ')]);
        } else {
            EXPECT_EQ(check.error().message(), tree.error().message());
        }
    }
    // Here the two part ways: skipping accepts 1e400 on syntax alone, while checking refuses it at
    // column 6, its last digit.
    Reader skip("[1e400]"), check("[1e400]");
    EXPECT_TRUE(skip.skip_value());
    EXPECT_FALSE(check.check_value());
    EXPECT_EQ(check.error().message(), "number out of range at line 1 column 6");
}

TEST(JsonValue, DestroysADeepTreeWithoutRecursion) {
    Value root;
    Value* at = &root;
    // Builds a million nested one-element arrays, each level reached through the previous one's
    // only element.
    for (int i = 0; i < 1'000'000; ++i) {
        at->data = Value::Array(1);
        at = &std::get<Value::Array>(at->data)[0];
    }
    root = Value{};  // would overflow the stack if each level's destructor recursed
    SUCCEED();
}

TEST(JsonStrings, DecodeEscapesAndRefuseBrokenOnes) {
    Reader ok(R"("a\"\\\/\b\f\n\r\t\u0041\u00e9\ud83d\ude00")");
    std::string s;
    ASSERT_TRUE(ok.read_string(s) && ok.finish());
    EXPECT_EQ(s, "a\"\\/\b\f\n\r\tA\xC3\xA9\xF0\x9F\x98\x80");

    const struct {
        const char* text;
        const char* message;
    } refused[] = {
        {R"("\ud800\u0041")", "lone leading surrogate in hex escape at line 1 column 13"},
        {R"("\ud800x")", "unexpected end of hex escape at line 1 column 8"},
        {R"("\ud800)", "EOF while parsing a string at line 1 column 7"},
        {R"("\u00G0")", "invalid escape at line 1 column 6"},
        {R"("\u00)", "EOF while parsing a string at line 1 column 5"},
        {R"("\)", "EOF while parsing a string at line 1 column 2"},
        {"\"a\x01\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
        {"\"\xED\xA0\x80\"", "invalid unicode code point at line 1 column 5"},
    };
    for (const auto& c : refused) {
        Reader r(c.text);
        EXPECT_FALSE(r.read_string(s)) << c.text;
        EXPECT_EQ(r.error().message(), c.message) << c.text;
    }
}

TEST(JsonEnum, ReadsBothTagFormsAndNamesTheVariants) {
    const std::string_view names[] = {"ping", "status", "add_download"};
    // begin_enum reports whether the variant is a bare string or a one-key object holding content;
    // read_variant turns the name into its index in names, and for the content form the caller
    // reads the content and then calls end_enum.
    auto variant = [&](std::string_view text) {
        Reader r(text);
        Reader::TagForm form;
        std::size_t index = 0;
        if (!r.begin_enum(form) || !r.read_variant(form, names, index)) return r.error().message();
        if (form == Reader::TagForm::Content && (!r.read_null() || !r.end_enum())) return r.error().message();
        return r.finish() ? std::string(names[index]) : r.error().message();
    };
    EXPECT_EQ(variant(R"("status")"), "status");
    EXPECT_EQ(variant(R"({"ping":null})"), "ping");
    EXPECT_EQ(variant(R"("Ping")"),
              "unknown variant `Ping`, expected one of `ping`, `status`, `add_download` at line 1 column 6");
    EXPECT_EQ(variant(R"({"ping":null,"x":1})"), "expected value at line 1 column 12");
    // One expected name is written alone, two are joined by "or", and three or more follow "one
    // of" as a comma list.
    EXPECT_EQ(unknown_variant_text("x", std::span(names, 1)), "unknown variant `x`, expected `ping`");
    EXPECT_EQ(unknown_variant_text("x", std::span(names, 2)), "unknown variant `x`, expected `ping` or `status`");
}

TEST(JsonWriter, EscapesOnlyWhatJsonRequires) {
    std::string out;
    // The explicit length 14 keeps the embedded zero byte inside the string.
    write_string(std::string("a\"\\/\x7f\b\t\n\f\r\x00\x1b\xC3\xA9", 14), out);
    EXPECT_EQ(out, "\"a\\\"\\\\/\x7f\\b\\t\\n\\f\\r\\u0000\\u001b\xC3\xA9\"");
}

TEST(JsonWriter, EscapesOnlyQuotesBackslashesAndControls) {
    const struct {
        std::string in, out;
    } cases[] = {
        {"plain/path", R"("plain/path")"},
        {"q\"b\\", R"("q\"b\\")"},
        {"\b\t\n\f\r", R"("\b\t\n\f\r")"},
        {std::string("\x00\x01\x1b\x1f", 4), R"("\u0000\u0001\u001b\u001f")"},
        {"\x7f caf\xC3\xA9 \xE2\x80\xA8", "\"\x7f caf\xC3\xA9 \xE2\x80\xA8\""},
    };
    for (const auto& c : cases) {
        // Starting from "x" confirms that write_string appends instead of replacing.
        std::string out = "x";
        write_string(c.in, out);
        EXPECT_EQ(out, "x" + c.out);
    }
}

// Every kind of value, empty and nested containers in both kinds of parent, and a key that
// needs escaping.
void write_sample(Writer& w) {
    w.begin_object();
    w.key("id").string("a\"b");
    w.key("total").optional_number(std::nullopt);
    w.key("done").optional_number(18446744073709551615ull);
    w.key("name").optional_string(std::nullopt);
    w.key("k\n").optional_string("v");
    w.key("flags").begin_array().boolean(true).boolean(false).null().end_array();
    w.key("none").begin_array().end_array();
    w.key("empty").begin_object().end_object();
    w.key("rows").begin_array();
    w.begin_object().key("n").number(0).end_object();
    w.begin_array().number(1).begin_array().end_array().end_array();
    w.end_array();
    w.end_object();
}

TEST(JsonWriter, PlacesCommasAndIndentationInBothLayouts) {
    std::string compact = "x";  // appends to what is there
    Writer c(compact);
    write_sample(c);
    // optional_number and optional_string write null for an empty optional; the unsigned 64-bit
    // maximum is written in full.
    EXPECT_EQ(compact,
              "x{\"id\":\"a\\\"b\",\"total\":null,\"done\":18446744073709551615,\"name\":null,\"k\\n\":\"v\","
              "\"flags\":[true,false,null],\"none\":[],\"empty\":{},\"rows\":[{\"n\":0},[1,[]]]}");

    std::string indented;
    // Each member or element goes on its own line, two spaces deeper per level, with a space after
    // the colon; empty containers stay on one line.
    Writer i(indented, Writer::Layout::Indented);
    write_sample(i);
    EXPECT_EQ(indented,
              "{\n"
              "  \"id\": \"a\\\"b\",\n"
              "  \"total\": null,\n"
              "  \"done\": 18446744073709551615,\n"
              "  \"name\": null,\n"
              "  \"k\\n\": \"v\",\n"
              "  \"flags\": [\n"
              "    true,\n"
              "    false,\n"
              "    null\n"
              "  ],\n"
              "  \"none\": [],\n"
              "  \"empty\": {},\n"
              "  \"rows\": [\n"
              "    {\n"
              "      \"n\": 0\n"
              "    },\n"
              "    [\n"
              "      1,\n"
              "      []\n"
              "    ]\n"
              "  ]\n"
              "}");
}

TEST(JsonWriter, WritesALoneScalarWithoutLayout) {
    // A scalar or an empty container with nothing to lay out comes out the same in both layouts,
    // with no trailing newline.
    for (const auto layout : {Writer::Layout::Compact, Writer::Layout::Indented}) {
        std::string a, b, c;
        Writer(a, layout).string("Ok");
        Writer(b, layout).number(7);
        Writer(c, layout).begin_array().end_array();
        EXPECT_EQ(a + b + c, "\"Ok\"7[]");
    }
}

}  // namespace
