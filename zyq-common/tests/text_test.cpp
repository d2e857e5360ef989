#include "zyq/common/text.hpp"

#include <gtest/gtest.h>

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

TEST(AsciiLowercase, LowersOnlyAsciiLetters) {
    EXPECT_EQ(ascii_lowercase("FiLe.TORRENT \xC3\x89"), "file.torrent \xC3\x89");
}

}  // namespace
