/*
 * Turns the host text of a URL into its serialised form, choosing among three paths in parse_host.
 * Bracketed input goes to the IPv6 parser. Opaque input (non-special schemes) is checked for
 * forbidden characters and then percent-encoded. Any other input is percent-decoded and taken
 * through UTS 46 per label, using libidn2 plus the local Punycode coder for the hyphen and length
 * cases libidn2 refuses, and is then re-read as IPv4 when its last label is numeric. valid_a_label
 * and label_to_ascii call each other, and none of the functions keeps state between calls.
 */
#include "host.hpp"

#include "zyq/common/socket_address.hpp"
#include "zyq/common/text.hpp"

#include <idn2.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <vector>

namespace zyq::url::detail {
namespace {

using Kind = ParseError::Kind;

bool is_digit(int c) { return c >= '0' && c <= '9'; }
// Bytes that no host may contain, opaque or not; '%' is absent, so percent-escapes pass through
// opaque hosts.
bool is_forbidden_host_code_point(unsigned char c) {
    switch (c) {
        case 0x00: case '\t': case '\n': case '\r': case ' ': case '#': case '/': case ':':
        case '<': case '>': case '?': case '@': case '[': case '\\': case ']': case '^': case '|':
            return true;
        default:
            return false;
    }
}

// Domains also refuse every C0 control, '%' and DEL, on top of the host set.
bool is_forbidden_domain_code_point(unsigned char c) {
    return is_forbidden_host_code_point(c) || c <= 0x1F || c == '%' || c == 0x7F;
}

// Always returns at least one part: "" gives {""}, and "a.b." gives {"a", "b", ""}, so a trailing
// dot shows up as an empty last part.
std::vector<std::string_view> split_dots(std::string_view s) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    for (;;) {
        const std::size_t dot = s.find('.', start);
        if (dot == std::string_view::npos) {
            parts.push_back(s.substr(start));
            return parts;
        }
        parts.push_back(s.substr(start, dot - start));
        start = dot + 1;
    }
}

// ---- IPv4 -----------------------------------------------------------------------------

// One IPv4 part in decimal, octal ("0" prefix) or hexadecimal ("0x" prefix). Values above
// 2^32 saturate: they fail the range checks anyway.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view in) {
    // An empty part, as in "1..2", is not a number.
    if (in.empty()) return std::nullopt;
    int radix = 10;
    if (in.size() >= 2 && in[0] == '0' && (in[1] == 'x' || in[1] == 'X')) {
        in.remove_prefix(2);
        radix = 16;
    } else if (in.size() >= 2 && in[0] == '0') {
        in.remove_prefix(1);
        radix = 8;
    }
    // A bare "0x" or a lone leading "0" stripped to nothing counts as zero.
    if (in.empty()) return 0;
    std::uint64_t value = 0;
    // With radix at most 16, value * 16 + 15 stays far below 2^64 once values are capped at 2^40,
    // so the loop can never overflow.
    constexpr std::uint64_t kCap = std::uint64_t{1} << 40;
    for (char ch : in) {
        int d;
        if (radix == 16 && text::is_hex_digit(ch)) {
            d = text::hex_digit_value(ch);
        } else if (radix == 10 && is_digit(ch)) {
            d = ch - '0';
        } else if (radix == 8 && ch >= '0' && ch <= '7') {
            d = ch - '0';
        } else {
            return std::nullopt;
        }
        value = value * static_cast<std::uint64_t>(radix) + static_cast<std::uint64_t>(d);
        if (value > kCap) value = kCap;
    }
    return value;
}

// Says whether the host's last label (ignoring one trailing dot) reads as a number, so the host
// must be parsed as IPv4 or rejected.
bool ends_in_a_number(std::string_view in) {
    auto parts = split_dots(in);
    if (parts.back().empty()) {
        // The input was empty, so it has no label to test.
        if (parts.size() == 1) return false;
        parts.pop_back();
    }
    const std::string_view last = parts.back();
    if (!last.empty()) {
        bool all_digits = true;
        for (char ch : last) {
            if (!is_digit(ch)) {
                all_digits = false;
                break;
            }
        }
        if (all_digits) return true;
    }
    // Catches prefixed forms such as "0x1f"; "0x" alone also counts, since it parses as zero.
    return parse_ipv4_number(last).has_value();
}

Result<std::string, ParseError> parse_ipv4(std::string_view in) {
    const auto fail = make_err(ParseError(Kind::InvalidIpv4Address));
    auto parts = split_dots(in);
    // Only one trailing dot is forgiven: "1.2.3.4." passes, while "1.2.3.4.." keeps an empty part
    // that fails to parse.
    if (parts.back().empty() && parts.size() > 1) parts.pop_back();
    if (parts.size() > 4) return fail;
    std::vector<std::uint64_t> numbers;
    for (auto part : parts) {
        auto n = parse_ipv4_number(part);
        if (!n) return fail;
        numbers.push_back(*n);
    }
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
        if (numbers[i] > 255) return fail;
    }
    // With n numbers, the last one fills the 5 - n low bytes: one number may reach 2^32 - 1, and
    // four numbers leave the last at most 255.
    const std::uint64_t limit = std::uint64_t{1} << (8 * (5 - numbers.size()));
    if (numbers.back() >= limit) return fail;
    std::uint64_t ipv4 = numbers.back();
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
        ipv4 += numbers[i] << (8 * (3 - i));
    }
    std::string out;
    for (int shift = 24; shift >= 0; shift -= 8) {
        out += std::to_string((ipv4 >> shift) & 0xFF);
        if (shift) out.push_back('.');
    }
    return out;
}

// ---- IPv6 -----------------------------------------------------------------------------

Result<std::string, ParseError> parse_ipv6(std::string_view in) {
    const auto fail = make_err(ParseError(Kind::InvalidIpv6Address));
    // Pieces start at zero, so pieces skipped by "::" read as zero.
    std::array<std::uint16_t, 8> address{};
    int piece = 0;
    std::optional<int> compress;
    std::size_t p = 0;
    // Reads -1 past the end, which no character test accepts.
    auto at = [&](std::size_t i) -> int {
        return i < in.size() ? static_cast<unsigned char>(in[i]) : -1;
    };

    // A leading colon is only valid as "::"; compression then starts at piece 1.
    if (at(p) == ':') {
        if (at(p + 1) != ':') return fail;
        p += 2;
        ++piece;
        compress = piece;
    }
    while (at(p) != -1) {
        if (piece == 8) return fail;
        // A colon here means an empty piece, i.e. the second colon of "::"; a second "::" is an
        // error.
        if (at(p) == ':') {
            if (compress) return fail;
            ++p;
            ++piece;
            compress = piece;
            continue;
        }
        unsigned value = 0;
        int length = 0;
        // At most four hex digits are read; a fifth digit then fails as an unexpected character
        // below.
        while (length < 4 && text::is_hex_digit(static_cast<char>(at(p)))) {
            value = value * 16 + static_cast<unsigned>(text::hex_digit_value(static_cast<char>(at(p))));
            ++p;
            ++length;
        }
        if (at(p) == '.') {
            if (length == 0) return fail;
            // An embedded IPv4 address starts over at the beginning of the digits just read, which
            // must leave room for the two pieces it fills.
            p -= static_cast<std::size_t>(length);
            if (piece > 6) return fail;
            int numbers_seen = 0;
            while (at(p) != -1) {
                int ipv4_piece = -1;
                if (numbers_seen > 0) {
                    if (at(p) == '.' && numbers_seen < 4) {
                        ++p;
                    } else {
                        return fail;
                    }
                }
                if (!is_digit(at(p))) return fail;
                while (is_digit(at(p))) {
                    const int number = at(p) - '0';
                    if (ipv4_piece == -1) {
                        ipv4_piece = number;
                    } else if (ipv4_piece == 0) {
                        // A second digit after a leading zero fails, so "01" is refused.
                        return fail;
                    } else {
                        ipv4_piece = ipv4_piece * 10 + number;
                    }
                    if (ipv4_piece > 255) return fail;
                    ++p;
                }
                address[static_cast<std::size_t>(piece)] =
                    static_cast<std::uint16_t>(address[static_cast<std::size_t>(piece)] * 0x100 + ipv4_piece);
                ++numbers_seen;
                if (numbers_seen == 2 || numbers_seen == 4) ++piece;
            }
            if (numbers_seen != 4) return fail;
            // The IPv4 part must end the address.
            break;
        } else if (at(p) == ':') {
            ++p;
            // A single trailing colon, as in "1:", is refused.
            if (at(p) == -1) return fail;
        } else if (at(p) != -1) {
            return fail;
        }
        address[static_cast<std::size_t>(piece)] = static_cast<std::uint16_t>(value);
        ++piece;
    }
    if (compress) {
        // Moves the pieces written after the "::" to the end of the address. For "1::2", compress
        // is 1 and piece is 2; the one swap moves address[1] into address[7], giving
        // 1:0:0:0:0:0:0:2.
        int swaps = piece - *compress;
        piece = 7;
        while (piece != 0 && swaps > 0) {
            std::swap(address[static_cast<std::size_t>(piece)],
                      address[static_cast<std::size_t>(*compress + swaps - 1)]);
            --piece;
            --swaps;
        }
    } else if (piece != 8) {
        return fail;
    }

    return "[" + ipv6_text(address) + "]";
}

// ---- Domains --------------------------------------------------------------------------

// Punycode (RFC 3492) parameters and its bias adaptation, shared by decoding and encoding.
constexpr std::uint64_t base = 36, tmin = 1, tmax = 26, skew = 38, damp = 700;

// Bias adaptation after each decoded or encoded code point; the first delta is divided by damp and
// later ones by 2.
std::uint64_t punycode_adapt(std::uint64_t delta, std::uint64_t numpoints, bool first) {
    delta = first ? delta / damp : delta / 2;
    delta += delta / numpoints;
    std::uint64_t k = 0;
    while (delta > ((base - tmin) * tmax) / 2) {
        delta /= base - tmin;
        k += base;
    }
    return k + (base - tmin + 1) * delta / (delta + skew);
}

// Punycode (RFC 3492) decoding into code points; nullopt for malformed input.
std::optional<std::u32string> punycode_decode(std::string_view in) {
    std::u32string out;
    // Basic code points sit before the last '-'. Without one, or with '-' only at position 0,
    // every character is treated as a digit.
    std::size_t b = in.rfind('-');
    if (b == std::string_view::npos) b = 0;
    for (std::size_t j = 0; j < b; ++j) {
        const auto c = static_cast<unsigned char>(in[j]);
        if (c >= 0x80) return std::nullopt;
        out.push_back(c);
    }
    std::uint64_t n = 128, i = 0, bias = 72;
    // Each pass reads one variable-length number i. That number fixes both the next code point n
    // and where it is inserted.
    for (std::size_t in_pos = (b > 0) ? b + 1 : 0; in_pos < in.size();) {
        const std::uint64_t oldi = i;
        std::uint64_t w = 1;
        for (std::uint64_t k = base;; k += base) {
            if (in_pos >= in.size()) return std::nullopt;
            const char c = in[in_pos++];
            std::uint64_t digit;
            if (c >= '0' && c <= '9') {
                digit = static_cast<std::uint64_t>(c - '0' + 26);
            } else if (c >= 'a' && c <= 'z') {
                digit = static_cast<std::uint64_t>(c - 'a');
            } else if (c >= 'A' && c <= 'Z') {
                digit = static_cast<std::uint64_t>(c - 'A');
            } else {
                return std::nullopt;
            }
            i += digit * w;
            // The 0x7FFFFFFF caps on i and w make runaway input fail instead of overflowing.
            if (i > 0x7FFFFFFF) return std::nullopt;
            const std::uint64_t t = (k <= bias) ? tmin : (k >= bias + tmax) ? tmax : k - bias;
            if (digit < t) break;
            w *= base - t;
            if (w > 0x7FFFFFFF) return std::nullopt;
        }
        bias = punycode_adapt(i - oldi, out.size() + 1, oldi == 0);
        n += i / (out.size() + 1);
        // The decoded value must be a Unicode scalar: not past 0x10FFFF and not a surrogate.
        if (n > 0x10FFFF || (n >= 0xD800 && n <= 0xDFFF)) return std::nullopt;
        i %= out.size() + 1;
        out.insert(out.begin() + static_cast<std::ptrdiff_t>(i), static_cast<char32_t>(n));
        ++i;
    }
    return out;
}

std::string to_utf8(const std::u32string& s) {
    std::string out;
    for (char32_t c : s) text::append_utf8(out, c);
    return out;
}


// Punycode (RFC 3492) encoding of a label's code points (without the "xn--").
std::string punycode_encode(const std::u32string& in) {
    std::string out;
    for (char32_t c : in) {
        // Copies the basic (ASCII) code points first, in order; the '-' delimiter is added only
        // when there is at least one.
        if (c < 0x80) out.push_back(static_cast<char>(c));
    }
    const std::size_t basic = out.size();
    std::size_t h = basic;
    if (basic > 0) out.push_back('-');
    std::uint64_t n = 128, delta = 0, bias = 72;
    auto digit = [](std::uint64_t d) { return static_cast<char>(d < 26 ? 'a' + d : '0' + (d - 26)); };
    while (h < in.size()) {
        // Each round finds m, the smallest code point not yet handled (at least n), and then
        // encodes every occurrence of it.
        std::uint64_t m = 0x10FFFF + 1;
        for (char32_t c : in) {
            if (c >= n && c < m) m = c;
        }
        // The delta advance accounts for all insertion positions skipped while moving from n to m.
        delta += (m - n) * (h + 1);
        n = m;
        for (char32_t c : in) {
            if (c < n) ++delta;
            if (c == n) {
                std::uint64_t q = delta;
                for (std::uint64_t k = base;; k += base) {
                    const std::uint64_t t = (k <= bias) ? tmin : (k >= bias + tmax) ? tmax : k - bias;
                    if (q < t) break;
                    out.push_back(digit(t + (q - t) % (base - t)));
                    q = (q - t) / (base - t);
                }
                out.push_back(digit(q));
                bias = punycode_adapt(delta, h + 1, h == basic);
                delta = 0;
                ++h;
            }
        }
        ++delta;
        ++n;
    }
    return out;
}

bool starts_with_xn(std::string_view label) {
    return label.size() >= 4 && text::ascii_lower(label[0]) == 'x' && text::ascii_lower(label[1]) == 'n' &&
           label[2] == '-' && label[3] == '-';
}

bool is_rtl(char32_t c) {
    // Hebrew, Arabic, Syriac, Thaana, NKo and the other right-to-left blocks, with their
    // presentation forms.
    return (c >= 0x0590 && c <= 0x08FF) || (c >= 0xFB1D && c <= 0xFDFF) || (c >= 0xFE70 && c <= 0xFEFF) ||
           (c >= 0x10800 && c <= 0x10FFF) || (c >= 0x1E800 && c <= 0x1EFFF);
}

// One label through libidn2's UTS 46 processing (non-transitional, without the STD3 rules).
int idn2_label(const std::string& label, std::string& out) {
    // Returns libidn2's code so callers can tell the hyphen and length refusals apart from other
    // failures; out is changed only on success.
    uint8_t* res = nullptr;
    const int rc = idn2_lookup_u8(reinterpret_cast<const uint8_t*>(label.c_str()), &res,
                                  IDN2_NONTRANSITIONAL | IDN2_NFC_INPUT);
    if (rc == IDN2_OK) out = reinterpret_cast<const char*>(res);
    idn2_free(res);
    return rc;
}

// The code points an ACE text stands for ("xn--" labels decoded, others as they are).
std::optional<std::u32string> ace_to_unicode(std::string_view ace) {
    if (starts_with_xn(ace)) return punycode_decode(ace.substr(4));
    return text::to_code_points(ace);
}

// Declared early because valid_a_label and label_to_ascii call each other.
std::optional<std::string> label_to_ascii(const std::string& label);

// An A-label ("xn--...") must decode to a non-ASCII label that UTS 46 processing maps to
// itself: otherwise it could never have come out of ToASCII.
bool valid_a_label(std::string_view label) {
    auto decoded = punycode_decode(label.substr(4));
    if (!decoded || decoded->empty()) return false;
    bool ascii = true;
    for (char32_t c : *decoded) {
        if (c >= 0x80) ascii = false;
    }
    if (ascii) return false;
    const std::string u = to_utf8(*decoded);
    // A decoded label that itself starts with "xn--" is refused.
    if (starts_with_xn(u)) return false;
    auto again = label_to_ascii(u);
    if (!again) return false;
    // The comparison is made against the lower-cased label, so "XN--..." is accepted whenever
    // "xn--..." is.
    return *again == text::ascii_lowercase(label);
}

// UTS 46 ToASCII of one label, with CheckHyphens and VerifyDnsLength off. libidn2 enforces
// both, so a label that it refuses for hyphens or length alone is processed again without
// its ASCII ends (which mapping and normalisation leave as they are, lower-cased) and
// then put together and encoded here.
std::optional<std::string> label_to_ascii(const std::string& label) {
    // ASCII labels are only lower-cased; labels starting with "xn--" must also pass the A-label
    // round trip.
    if (text::is_ascii(label)) {
        std::string lower = text::ascii_lowercase(label);
        if (starts_with_xn(lower) && !valid_a_label(lower)) return std::nullopt;
        return lower;
    }
    std::string ace;
    const int rc = idn2_label(label, ace);
    if (rc == IDN2_OK) return ace;
    if (rc != IDN2_2HYPHEN && rc != IDN2_HYPHEN_STARTEND && rc != IDN2_TOO_BIG_LABEL &&
        rc != IDN2_TOO_BIG_DOMAIN && rc != IDN2_PUNYCODE_BIG_OUTPUT) {
        return std::nullopt;
    }
    // Both scans stop, because a non-ASCII byte is known to exist. first is the first non-ASCII
    // byte, and last is one past the final one: in "ab--é" (é taking two bytes), first is 4 and
    // last is 6.
    std::size_t first = 0;
    while (static_cast<unsigned char>(label[first]) < 0x80) ++first;
    std::size_t last = label.size();
    while (static_cast<unsigned char>(label[last - 1]) < 0x80) --last;
    // An ASCII letter (or '=', '<', '>') right before the first non-ASCII character may
    // combine with what follows it, so it stays with the core.
    if (first > 0) {
        const char before = label[first - 1];
        if ((before >= 'a' && before <= 'z') || (before >= 'A' && before <= 'Z') || before == '=' ||
            before == '<' || before == '>') {
            --first;
        }
    }
    const std::string prefix = text::ascii_lowercase(label.substr(0, first));
    const std::string suffix = text::ascii_lowercase(label.substr(last));
    std::string core_ace;
    if (idn2_label(label.substr(first, last - first), core_ace) != IDN2_OK) return std::nullopt;
    // A core that maps to text containing '.' would become more than one label, so it is refused.
    if (core_ace.find('.') != std::string::npos) return std::nullopt;
    auto core = ace_to_unicode(core_ace);
    if (!core) return std::nullopt;
    std::u32string mapped = text::to_code_points(prefix) + *core + text::to_code_points(suffix);
    bool ascii = true, rtl = false;
    for (char32_t c : mapped) {
        if (c >= 0x80) ascii = false;
        if (is_rtl(c)) rtl = true;
    }
    // The ASCII ends were not checked against the bidi rule: refuse rather than guess.
    if (rtl && (!prefix.empty() || !suffix.empty())) return std::nullopt;
    // Mapping can leave a label all ASCII (when only width or case changed, for example), and such
    // a label is returned without "xn--".
    if (ascii) return to_utf8(mapped);
    const std::string mapped_utf8 = to_utf8(mapped);
    if (starts_with_xn(mapped_utf8)) return std::nullopt;
    return "xn--" + punycode_encode(mapped);
}

Result<std::string, ParseError> domain_to_ascii(const std::string& domain) {
    std::string result;
    // Pure ASCII without any "xn--" label skips UTS 46 entirely and is only lower-cased.
    bool needs_idna = !text::is_ascii(domain);
    if (!needs_idna) {
        for (auto label : split_dots(domain)) {
            if (starts_with_xn(label)) needs_idna = true;
        }
    }
    if (!needs_idna) {
        result = text::ascii_lowercase(domain);
    } else {
        // Labels are processed one at a time; the full stops that UTS 46 maps to '.'
        // separate labels too. Capital sharp s maps to the small one (libidn2's table
        // predates that mapping and gives "ss").
        std::string mapped = domain;
        auto replace_all = [&mapped](std::string_view from, std::string_view to) {
            // Advancing past the replacement keeps replaced text from being scanned again.
            for (std::size_t pos = 0; (pos = mapped.find(from, pos)) != std::string::npos; pos += to.size()) {
                mapped.replace(pos, from.size(), to);
            }
        };
        for (std::string_view dot : {"\xE3\x80\x82", "\xEF\xBC\x8E", "\xEF\xBD\xA1"}) replace_all(dot, ".");
        replace_all("\xE1\xBA\x9E", "\xC3\x9F");
        bool first = true;
        for (auto label : split_dots(mapped)) {
            // An empty label, as in "a..b", comes back as an empty string, so the dots are kept.
            auto ascii = label_to_ascii(std::string(label));
            if (!ascii) {
                // A host with a character that hosts forbid reports that rather than the
                // IDNA failure it also causes.
                for (unsigned char ch : domain) {
                    if (is_forbidden_domain_code_point(ch)) {
                        return make_err(ParseError(Kind::InvalidDomainCharacter));
                    }
                }
                return make_err(ParseError(Kind::IdnaError));
            }
            if (!first) result.push_back('.');
            result += *ascii;
            first = false;
        }
    }
    // An empty result, from an empty input for example, counts as an IDNA failure.
    if (result.empty()) return make_err(ParseError(Kind::IdnaError));
    // Checked again after mapping, because UTS 46 output may contain characters that the raw input
    // did not.
    for (unsigned char ch : result) {
        if (is_forbidden_domain_code_point(ch)) return make_err(ParseError(Kind::InvalidDomainCharacter));
    }
    return result;
}

std::string percent_encode_c0(std::string_view in) {
    std::string out;
    for (unsigned char c : in) {
        // Encodes C0 controls, DEL and every non-ASCII byte; everything else, including '%', is
        // copied as is.
        if (c <= 0x1F || c > 0x7E)
            text::append_percent_encoded(out, c);
        else
            out.push_back(static_cast<char>(c));
    }
    return out;
}

}  // namespace

Result<std::string, ParseError> parse_host(std::string_view input, bool is_opaque) {
    if (!input.empty() && input.front() == '[') {
        // "[" alone, or a missing closing ']', is an IPv6 error before any parsing.
        if (input.size() < 2 || input.back() != ']') {
            return make_err(ParseError(Kind::InvalidIpv6Address));
        }
        return parse_ipv6(input.substr(1, input.size() - 2));
    }
    if (is_opaque) {
        for (unsigned char c : input) {
            if (is_forbidden_host_code_point(c)) return make_err(ParseError(Kind::InvalidDomainCharacter));
        }
        return percent_encode_c0(input);
    }
    // Special hosts are percent-decoded before IDNA, so "%41.com" becomes "a.com"; bytes that are
    // not valid UTF-8 are replaced rather than refused.
    const std::string domain = text::from_utf8_lossy(text::percent_decode(input));
    auto ascii = domain_to_ascii(domain);
    if (!ascii) return ascii;
    // "example.0x1" ends in a number, so it goes to the IPv4 parser and fails there instead of
    // staying a domain.
    if (ends_in_a_number(*ascii)) return parse_ipv4(*ascii);
    return ascii;
}

}  // namespace zyq::url::detail
