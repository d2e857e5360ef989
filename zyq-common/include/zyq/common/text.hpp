#pragma once
// Text helpers: UTF-8 validation and lossy decoding, Unicode white-space trimming,
// debug quoting and ASCII case folding.
#include <string>
#include <string_view>

namespace zyq::text {

// True when `s` is well-formed UTF-8 (no overlongs, no surrogates, nothing above U+10FFFF).
bool is_valid_utf8(std::string_view s);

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

// ASCII letters A-Z lowered; every other byte unchanged.
std::string ascii_lowercase(std::string_view s);
char ascii_lower(char c);

// Appends the UTF-8 encoding of `c` (a Unicode scalar value) to `out`.
void append_utf8(std::string& out, char32_t c);

}  // namespace zyq::text
