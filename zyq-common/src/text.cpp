/*
 * Decodes UTF-8 one sequence at a time through decode_at, and every checking, lossy, trimming and
 * quoting routine here is a loop over it. The file ends with plain ASCII, hex and percent helpers.
 * On bad input decode_at still reports how many bytes to skip, at least one, so each loop always
 * advances and each maximal invalid subpart is handled once. check_utf8 reports that subpart,
 * to_code_points and from_utf8_lossy replace it, and debug_quote prints its bytes.
 */
#include "zyq/common/text.hpp"

#include <algorithm>
#include <cstdint>
#include <iterator>

#include <fmt/format.h>

namespace zyq::text {

namespace {

struct Decoded {
    char32_t cp;
    std::size_t len;  // bytes consumed; for an invalid sequence, the maximal subpart (at least 1)
    bool valid;
    bool truncated = false;  // invalid only because the text ends inside the sequence
};

// Decodes the sequence at `i`. Invalid input yields the length of its maximal subpart:
// the longest prefix of a well-formed sequence, or one byte when none.
Decoded decode_at(std::string_view s, std::size_t i) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    if (b0 < 0x80) return {b0, 1, true};
    std::size_t need;
    // lo and hi bound only the first continuation byte and are reset to 80..BF after it. E0 needs
    // A0..BF and F0 needs 90..BF, refusing overlong forms; ED stops at 9F, refusing surrogates; F4
    // stops at 8F, keeping results at or below U+10FFFF.
    unsigned char lo = 0x80, hi = 0xBF;
    char32_t cp;
    // C0 and C1 are left out because they could only encode values below 0x80.
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        need = 1;
        cp = b0 & 0x1F;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        need = 2;
        cp = b0 & 0x0F;
        if (b0 == 0xE0) lo = 0xA0;
        if (b0 == 0xED) hi = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        need = 3;
        cp = b0 & 0x07;
        if (b0 == 0xF0) lo = 0x90;
        if (b0 == 0xF4) hi = 0x8F;
    } else {
        // Continuation bytes 80..BF and lead bytes F5..FF cannot begin a sequence, so they form a
        // one-byte invalid subpart.
        return {0, 1, false};
    }
    std::size_t len = 1;
    for (std::size_t k = 0; k < need; ++k) {
        // len counts the lead byte and the continuation bytes seen so far, so text ending in E2 82
        // gives len 2, truncated.
        if (i + len >= s.size()) return {0, len, false, true};
        const auto b = static_cast<unsigned char>(s[i + len]);
        // The offending byte is not counted, so the caller resumes on it: E2 41 gives len 1, and
        // 'A' is decoded next.
        if (b < lo || b > hi) return {0, len, false};
        lo = 0x80;
        hi = 0xBF;
        // Each continuation byte adds six bits: E2 82 AC starts cp at 2, then 0x82, then 0x20AC.
        cp = (cp << 6) | (b & 0x3F);
        ++len;
    }
    return {cp, len, true};
}

// Code points that a debug form shows escaped: controls, format characters, surrogates, private
// use, unassigned ones, separators other than the space, and grapheme extenders (combining
// marks and the like).
bool needs_escape(char32_t c) {
    // C0 controls are escaped, printable ASCII is not, and DEL and above go to the table.
    if (c < 0x20) return true;
    if (c < 0x7F) return false;
    struct Range {
        char32_t lo, hi;
    };
    static constexpr Range ranges[] = {
#include "debug_escapes.inc"
    };
    // The ranges are inclusive and must be sorted by lo without overlap; upper_bound finds the
    // first range starting above c, so only the range before it can hold c.
    const Range* it = std::upper_bound(std::begin(ranges), std::end(ranges), c,
                                       [](char32_t v, const Range& r) { return v < r.lo; });
    return it != std::begin(ranges) && c <= std::prev(it)->hi;
}

}  // namespace

// Picks 1 to 4 bytes from the size of c, with no range check; 0xE9 gives C0|3 = C3, then 80|0x29 =
// A9.
void append_utf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (c >> 6)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (c >> 12)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (c >> 18)));
        out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
}

bool is_valid_utf8(std::string_view s) { return !check_utf8(s).has_value(); }

std::optional<Utf8Error> check_utf8(std::string_view s) {
    for (std::size_t i = 0; i < s.size();) {
        auto d = decode_at(s, i);
        // error_len 0 marks text that ends inside a sequence; otherwise it is the maximal subpart
        // length, and valid_up_to is the offset where that subpart begins.
        if (!d.valid) return Utf8Error{i, d.truncated ? 0 : d.len};
        i += d.len;
    }
    return std::nullopt;
}

std::string Utf8Error::message() const {
    if (error_len == 0) return fmt::format("incomplete utf-8 byte sequence from index {}", valid_up_to);
    return fmt::format("invalid utf-8 sequence of {} bytes from index {}", error_len, valid_up_to);
}

// The length is passed on even for invalid input so a caller can step over it; i must be below
// s.size().
Utf8Char decode_utf8_at(std::string_view s, std::size_t i) {
    auto d = decode_at(s, i);
    return {d.cp, d.len, d.valid};
}

std::u32string to_code_points(std::string_view s) {
    std::u32string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size();) {
        auto d = decode_at(s, i);
        out.push_back(d.valid ? d.cp : U'\uFFFD');
        i += d.len;
    }
    return out;
}

// Valid sequences are copied byte for byte, and each invalid subpart becomes one three-byte
// replacement: a, E2, 82, b gives a, replacement, b.
std::string from_utf8_lossy(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size();) {
        auto d = decode_at(s, i);
        if (d.valid)
            out.append(s.substr(i, d.len));
        else
            out += "\xEF\xBF\xBD";
        i += d.len;
    }
    return out;
}

bool is_unicode_whitespace(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

// Stops at the first invalid sequence as well as at non-whitespace; the result views s, so it
// lives only as long as s's storage.
std::string_view trim_start(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        auto d = decode_at(s, i);
        if (!d.valid || !is_unicode_whitespace(d.cp)) break;
        i += d.len;
    }
    return s.substr(i);
}

std::string_view trim_end(std::string_view s) {
    std::size_t end = s.size();
    while (end > 0) {
        // At most three continuation bytes are stepped over, the most a sequence holds after its
        // lead byte.
        std::size_t start = end - 1;
        // Step back over continuation bytes to the start of the last code point.
        while (start > 0 && end - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80)
            --start;
        auto d = decode_at(s, start);
        // Trimming stops unless start..end is exactly one valid sequence, so stray continuation
        // bytes end it; a trailing E3 80 80 decodes with len 3 and is removed.
        if (!d.valid || start + d.len != end || !is_unicode_whitespace(d.cp)) break;
        end = start;
    }
    return s.substr(0, end);
}

std::string_view trim(std::string_view s) { return trim_end(trim_start(s)); }

std::string debug_quote(std::string_view s) {
    std::string out = "\"";
    for (std::size_t i = 0; i < s.size();) {
        auto d = decode_at(s, i);
        if (!d.valid) {
            for (std::size_t k = 0; k < d.len; ++k)
                out += fmt::format("\\x{:02X}", static_cast<unsigned char>(s[i + k]));
            i += d.len;
            continue;
        }
        switch (d.cp) {
            case U'\0': out += "\\0"; break;
            case U'\t': out += "\\t"; break;
            case U'\r': out += "\\r"; break;
            case U'\n': out += "\\n"; break;
            case U'\\': out += "\\\\"; break;
            case U'"': out += "\\\""; break;
            default:
                if (needs_escape(d.cp))
                    out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(d.cp));
                else
                    out.append(s.substr(i, d.len));
        }
        i += d.len;
    }
    out.push_back('"');
    return out;
}

std::string escape_controls(std::string_view s, bool keep_line_breaks) {
    std::string valid;
    // Invalid input is repaired first, so each decode below is valid and d.cp is used unchecked; s
    // then views valid, which must outlive the loop.
    if (!is_valid_utf8(s)) {
        valid = from_utf8_lossy(s);
        s = valid;
    }
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size();) {
        auto d = decode_at(s, i);
        const bool control = d.cp < 0x20 || (d.cp >= 0x7f && d.cp <= 0x9f);
        // With keep_line_breaks only \n and \t stay raw; \r is still escaped.
        if (control && !(keep_line_breaks && (d.cp == U'\n' || d.cp == U'\t')))
            out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(d.cp));
        else
            out.append(s.substr(i, d.len));
        i += d.len;
    }
    return out;
}

// Only A..Z change, so the bytes of multibyte UTF-8 pass through untouched.
char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string ascii_lowercase(std::string_view s) {
    std::string out(s);
    for (auto& c : out) c = ascii_lower(c);
    return out;
}

bool is_ascii(std::string_view s) {
    for (unsigned char c : s)
        if (c >= 0x80) return false;
    return true;
}

bool ascii_iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
    return true;
}

int hex_digit_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Upper-case digits: byte 0x2F gives %2F.
void append_percent_encoded(std::string& out, unsigned char byte) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    out.push_back('%');
    out.push_back(kDigits[byte >> 4]);
    out.push_back(kDigits[byte & 0xF]);
}

std::string to_hex(std::string_view bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (unsigned char b : bytes) {
        out.push_back(kDigits[b >> 4]);
        out.push_back(kDigits[b & 0xF]);
    }
    return out;
}

std::string percent_decode(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        // A '%' needs two following hex digits; a short or non-hex tail such as %4G is copied
        // literally, and decoded bytes are not checked for UTF-8.
        if (s[i] == '%' && i + 2 < s.size()) {
            const int hi = hex_digit_value(s[i + 1]), lo = hex_digit_value(s[i + 2]);
            if (hi >= 0 && lo >= 0) {
                out.push_back(static_cast<char>(hi * 16 + lo));
                i += 2;
                continue;
            }
        }
        out.push_back(s[i]);
    }
    return out;
}

}  // namespace zyq::text
