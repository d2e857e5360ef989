#pragma once
// Text helpers: UTF-8 validation and decoding, Unicode white-space trimming, debug quoting,
// ASCII case folding, hex digits and percent-decoding.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace zyq::text {

// True when `s` is well-formed UTF-8 (no overlongs, no surrogates, nothing above U+10FFFF).
bool is_valid_utf8(std::string_view s);

// Where and how a text stops being UTF-8.
struct Utf8Error {
    std::size_t valid_up_to = 0;  // the bytes before this index are valid UTF-8
    // Length of the invalid sequence (1 to 3 bytes: its maximal valid prefix, at least its first
    // byte); 0 when the text ends inside a sequence that was valid so far.
    std::size_t error_len = 0;
    // "invalid utf-8 sequence of {} bytes from index {}" or
    // "incomplete utf-8 byte sequence from index {}".
    std::string message() const;
    bool operator==(const Utf8Error&) const = default;
};
// The first fault of `s` as UTF-8, none when it is valid.
std::optional<Utf8Error> check_utf8(std::string_view s);

// The sequence that starts at byte `i` (< s.size()): its code point and length; for invalid
// input `valid` is false and `len` covers the maximal invalid subpart (at least 1 byte).
struct Utf8Char {
    char32_t cp = 0;
    std::size_t len = 1;
    bool valid = false;
};
Utf8Char decode_utf8_at(std::string_view s, std::size_t i);
// The code points of `s`, each maximal invalid subpart as U+FFFD.
std::u32string to_code_points(std::string_view s);

// `s` as valid UTF-8: every maximal invalid subpart becomes one U+FFFD.
std::string from_utf8_lossy(std::string_view s);

// True for the 25 code points with the Unicode White_Space property.
bool is_unicode_whitespace(char32_t c);

// Removes leading and/or trailing Unicode white space. `s` must be valid UTF-8.
std::string_view trim(std::string_view s);
std::string_view trim_start(std::string_view s);
std::string_view trim_end(std::string_view s);

// The quoted debug form of a string: `"a\"b\\c\n"`; control and other unprintable
// characters as `\u{1f}`; bytes that are not valid UTF-8 as `\xFF`.
std::string debug_quote(std::string_view s);

// Text from outside made safe for a terminal: C0 controls, DEL and the C1 controls (which
// start escape sequences) become `\u{1b}`; with `keep_line_breaks` line feeds and tabs stay.
// Bytes that are not valid UTF-8 become U+FFFD.
std::string escape_controls(std::string_view s, bool keep_line_breaks = false);

// True when every byte is below 0x80.
bool is_ascii(std::string_view s);
// ASCII letters A-Z lowered; every other byte unchanged.
std::string ascii_lowercase(std::string_view s);
char ascii_lower(char c);
// Equal when lowering ASCII letters makes them equal (header names, schemes, hosts).
bool ascii_iequals(std::string_view a, std::string_view b);

// The value of an ASCII hex digit (0-9, a-f, A-F), or -1 for any other byte.
int hex_digit_value(char c);
inline bool is_hex_digit(char c) { return hex_digit_value(c) >= 0; }

// Appends "%" and the byte's two upper-case hex digits ("%2F").
void append_percent_encoded(std::string& out, unsigned char byte);
// The bytes as lower-case hex digits, two per byte.
std::string to_hex(std::string_view bytes);

// Percent-decoding as URLs define it: "%" followed by two hex digits becomes that byte; every
// other byte, a "%" without two hex digits included, stays as it is. The result may not be UTF-8.
std::string percent_decode(std::string_view s);

// Appends the UTF-8 encoding of `c` (a Unicode scalar value) to `out`.
void append_utf8(std::string& out, char32_t c);

}  // namespace zyq::text
