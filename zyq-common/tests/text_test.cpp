#include "zyq/common/text.hpp"

#include <gtest/gtest.h>

#include <optional>

namespace {

using namespace zyq::text;
const std::string kFffd = "\xEF\xBF\xBD";

TEST(Utf8, ValidationRefusesOverlongsSurrogatesAndOutOfRange) {
    struct Case { std::string bytes; bool valid; };
    const Case cases[] = {
        {"", true},
        {"plain ascii", true},
        {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", true},
        {"\xF4\x8F\xBF\xBF", true},         // U+10FFFF
        {"\xC0\xAF", false},                // overlong '/'
        {"\xE0\x80\xAF", false},            // overlong
        {"\xED\xA0\x80", false},            // surrogate U+D800
        {"\xF4\x90\x80\x80", false},        // above U+10FFFF
        {"\xFF", false},
        {"abc\xE2\x82", false},             // truncated at the end
        {"\x80", false},                    // lone continuation byte
    };
    for (const auto& c : cases) EXPECT_EQ(is_valid_utf8(c.bytes), c.valid) << debug_quote(c.bytes);
}

TEST(Utf8, LossyReplacesEachMaximalSubpartOnce) {
    struct Case { std::string in, out; };
    const Case cases[] = {
        {"ok", "ok"},
        {"a\xFF" "b", "a" + kFffd + "b"},
        // A truncated three-byte sequence is one subpart; the next byte starts afresh.
        {"\xE2\x82" "A", kFffd + "A"},
        // E0 80: 80 is not allowed after E0, so E0 and 80 are replaced separately.
        {"\xE0\x80\xAF", kFffd + kFffd + kFffd},
        // ED A0 80 (a surrogate): three replacements.
        {"\xED\xA0\x80", kFffd + kFffd + kFffd},
        // F1 80 80 then end: one replacement for the incomplete sequence.
        {"\xF1\x80\x80", kFffd},
        // The classic sample from the decoding rules: 61 F1 80 80 E1 80 C2 62 80 63 80 BF 64
        {"\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64",
         "a" + kFffd + kFffd + kFffd + "b" + kFffd + "c" + kFffd + kFffd + "d"},
    };
    for (const auto& c : cases) EXPECT_EQ(from_utf8_lossy(c.in), c.out) << debug_quote(c.in);
}

TEST(Whitespace, TrimRemovesAllUnicodeWhiteSpaceOnly) {
    EXPECT_EQ(trim(" \t\r\n\v\f x y \n"), "x y");
    // U+00A0, U+1680, U+2000, U+200A, U+2028, U+2029, U+202F, U+205F, U+3000, U+0085
    EXPECT_EQ(trim("\xC2\xA0\xE1\x9A\x80\xE2\x80\x80\xE2\x80\x8A" "a" "\xE2\x80\xA8\xE2\x80\xA9\xE2\x80\xAF"
                   "\xE2\x81\x9F\xE3\x80\x80\xC2\x85"),
              "a");
    // U+200B (zero width space) and U+FEFF are not White_Space.
    EXPECT_EQ(trim("\xE2\x80\x8B" "a" "\xEF\xBB\xBF"), "\xE2\x80\x8B" "a" "\xEF\xBB\xBF");
    EXPECT_EQ(trim_start("  a  "), "a  ");
    EXPECT_EQ(trim_end("  a  "), "  a");
    EXPECT_EQ(trim("   "), "");
    int count = 0;
    for (char32_t c = 0; c < 0x110000; ++c) count += is_unicode_whitespace(c);
    EXPECT_EQ(count, 25);
}

TEST(DebugQuote, EscapesLikeADebugStringForm) {
    struct Case { std::string in, out; };
    const Case cases[] = {
        {"a\"b\\c\n", R"("a\"b\\c\n")"},
        {"tab\there\r", R"("tab\there\r")"},
        {std::string("nul\0x", 5), R"("nul\0x")"},
        {"\x1f\x7f", R"("\u{1f}\u{7f}")"},
        {"it's", R"("it's")"},
        {"caf\xC3\xA9", "\"caf\xC3\xA9\""},
        {"\xC2\xA0", R"("\u{a0}")"},
        {"bad\xFF", R"("bad\xFF")"},
        // Combining marks of any script and other grapheme extenders are escaped.
        {"e\xCC\x81", R"("e\u{301}")"},
        {"\xE0\xA4\x95\xE0\xA5\x8D", "\"\xE0\xA4\x95\\u{94d}\""},  // Devanagari KA + virama
        {"\xD6\xB0\xE2\x80\x8C", R"("\u{5b0}\u{200c}")"},             // Hebrew point, ZWNJ
        // Format characters, separators, private use and unassigned code points are escaped.
        {"\xE2\x80\x8D\xE2\x80\xA8\xE3\x80\x80\xEE\x80\x80\xCD\xB8", R"("\u{200d}\u{2028}\u{3000}\u{e000}\u{378}")"},
        {"\xF3\xA0\x80\x81\xF4\x8F\xBF\xBF", R"("\u{e0001}\u{10ffff}")"},
        // Printable non-ASCII stays: letters, CJK, symbols, emoji, U+FFFD.
        {"\xE6\x97\xA5\xE2\x82\xAC\xF0\x9F\x98\x80\xEF\xBF\xBD", "\"\xE6\x97\xA5\xE2\x82\xAC\xF0\x9F\x98\x80\xEF\xBF\xBD\""},
    };
    for (const auto& c : cases) EXPECT_EQ(debug_quote(c.in), c.out);
}

TEST(EscapeControls, NoEscapeSequenceReachesTheTerminal) {
    struct Case { std::string in; bool keep_lines; std::string out; };
    const Case cases[] = {
        {"\x1b]0;title\x07\x1b[2J", false, R"(\u{1b}]0;title\u{7}\u{1b}[2J)"},
        {"\xC2\x9b" "31m", false, R"(\u{9b}31m)"},  // the one-character CSI
        {"a\rb\x7f", false, R"(a\u{d}b\u{7f})"},
        {"line\n\tnext\n", false, R"(line\u{a}\u{9}next\u{a})"},
        {"line\n\tnext\n", true, "line\n\tnext\n"},
        {"caf\xC3\xA9 \xC2\xA0ok", false, "caf\xC3\xA9 \xC2\xA0ok"},
        {"bad\xFF", false, "bad\xEF\xBF\xBD"},
    };
    for (const auto& c : cases) EXPECT_EQ(escape_controls(c.in, c.keep_lines), c.out) << c.in;
}

TEST(Utf8, CheckNamesTheFirstFaultWithItsPosition) {
    struct Case { std::string bytes; std::optional<Utf8Error> fault; std::string message; };
    const Case cases[] = {
        {"caf\xC3\xA9", std::nullopt, ""},
        {"ab\xFF" "cd", Utf8Error{2, 1}, "invalid utf-8 sequence of 1 bytes from index 2"},
        // E2 82 followed by an ASCII byte: the two-byte prefix is the invalid sequence.
        {"\xE2\x82" "A", Utf8Error{0, 2}, "invalid utf-8 sequence of 2 bytes from index 0"},
        {"x\xF1\x80\x80" "y", Utf8Error{1, 3}, "invalid utf-8 sequence of 3 bytes from index 1"},
        {"\xED\xA0\x80", Utf8Error{0, 1}, "invalid utf-8 sequence of 1 bytes from index 0"},  // surrogate
        {"\xC0\xAF", Utf8Error{0, 1}, "invalid utf-8 sequence of 1 bytes from index 0"},      // overlong
        // The text ends inside a sequence that was valid so far.
        {"abc\xE2\x82", Utf8Error{3, 0}, "incomplete utf-8 byte sequence from index 3"},
        {"\xF0", Utf8Error{0, 0}, "incomplete utf-8 byte sequence from index 0"},
        // The first fault counts, even with a truncated sequence after it.
        {"\x80\xE2", Utf8Error{0, 1}, "invalid utf-8 sequence of 1 bytes from index 0"},
    };
    for (const auto& c : cases) {
        const auto fault = check_utf8(c.bytes);
        EXPECT_EQ(fault, c.fault) << debug_quote(c.bytes);
        if (fault && c.fault) {
            EXPECT_EQ(fault->message(), c.message);
        }
    }
}

TEST(Utf8, DecodesCodePointsAndReplacesFaults) {
    EXPECT_EQ(to_code_points("a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"), U"a\u00E9\u20AC\U0001F600");
    EXPECT_EQ(to_code_points("a\xFF\xE2\x82"), U"a\uFFFD\uFFFD");
    const auto c = decode_utf8_at("x\xE2\x82\xAC", 1);
    EXPECT_TRUE(c.valid);
    EXPECT_EQ(c.cp, U'\u20AC');
    EXPECT_EQ(c.len, 3u);
    EXPECT_FALSE(decode_utf8_at("\xE2\x82", 0).valid);
}

TEST(AsciiCase, LowersAndComparesOnlyAsciiLetters) {
    EXPECT_EQ(ascii_lowercase("FiLe.TORRENT \xC3\x89"), "file.torrent \xC3\x89");
    EXPECT_TRUE(ascii_iequals("Content-LENGTH", "content-length"));
    EXPECT_FALSE(ascii_iequals("\xC3\x89", "\xC3\xA9"));  // É and é differ outside ASCII
    EXPECT_FALSE(ascii_iequals("Location", "Locations"));
    EXPECT_TRUE(ascii_iequals("", ""));
    EXPECT_TRUE(is_ascii("plain\x7f"));
    EXPECT_FALSE(is_ascii("caf\xC3\xA9"));
}

TEST(PercentDecode, DecodesOnlyPercentWithTwoHexDigits) {
    struct Case { std::string in, out; };
    const Case cases[] = {
        {"a%20b", "a b"},
        {"%2f%2F", "//"},
        {"%41%6a", "Aj"},
        {"%", "%"},
        {"%4", "%4"},
        {"%zz%4g", "%zz%4g"},
        {"100%", "100%"},
        {"%%41", "%A"},
        {"%C3%A9", "\xC3\xA9"},
        {"%FF", "\xFF"},  // bytes, not necessarily UTF-8
        {"%00", std::string("\0", 1)},
    };
    for (const auto& c : cases) EXPECT_EQ(percent_decode(c.in), c.out) << c.in;
    for (int c = 0; c < 256; ++c) {
        const char ch = static_cast<char>(c);
        const bool hex = (ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f') || (ch >= 'A' && ch <= 'F');
        EXPECT_EQ(is_hex_digit(ch), hex) << c;
    }
    EXPECT_EQ(hex_digit_value('b'), 11);
    std::string encoded;
    const unsigned char bytes[] = {0x00, 0x2F, 0xAB, 0xFF};
    for (unsigned char b : bytes) append_percent_encoded(encoded, b);
    EXPECT_EQ(encoded, "%00%2F%AB%FF");
    EXPECT_EQ(percent_decode(encoded), std::string("\x00\x2F\xAB\xFF", 4));
    EXPECT_EQ(to_hex(std::string("\x00\x0F\xA0\xFF", 4)), "000fa0ff");
    EXPECT_EQ(hex_digit_value('F'), 15);
}

}  // namespace
