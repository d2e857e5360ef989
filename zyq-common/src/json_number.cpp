// Lexing JSON numbers: integers stay exact while they fit 64 bits; everything else becomes a double.
#include "zyq/common/json_reader.hpp"

#include "json_syntax.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <limits>

#include <fmt/format.h>

namespace zyq::json {

namespace {

// 1e0 ... 1e308, each the nearest double.
const std::array<double, 309>& pow10_table() {
    // Built once, on first use, by letting strtod round each decimal literal. A function-local
    // static's initializer runs once even under concurrent first calls.
    static const std::array<double, 309> table = [] {
        std::array<double, 309> t{};
        for (std::size_t i = 0; i < t.size(); ++i) t[i] = std::strtod(fmt::format("1e{}", i).c_str(), nullptr);
        return t;
    }();
    return table;
}

// True when acc * 10 + digit would exceed max, tested without overflowing. For the uint64 maximum,
// max / 10 is 1844674407370955161 and max % 10 is 5. So acc 1844674407370955161 with digit 6
// overflows, while digit 5 still fits.
constexpr bool overflows(std::uint64_t acc, std::uint64_t digit, std::uint64_t max) {
    return acc >= max / 10 && (acc > max / 10 || digit > max % 10);
}

}  // namespace

// Called with pos_ at the first digit, any '-' already consumed and passed in as positive ==
// false. Digits accumulate exactly until one more would overflow 64 bits. The rest of the number
// then goes to the fraction, exponent or long-integer paths.
bool Reader::parse_integer(bool positive, Number& out) {
    if (at_end()) return error_here(Code::EofWhileParsingValue);
    const unsigned char c = byte();
    ++pos_;
    if (c == '0') {
        // One leading zero only.
        if (is_digit(peek_or_null())) return error_peek(Code::InvalidNumber);
        return parse_number(positive, 0, out);
    }
    // Reported after the offending byte, since pos_ has already moved past it.
    if (c < '1' || c > '9') return error_here(Code::InvalidNumber);
    std::uint64_t significand = c - '0';
    for (;;) {
        const unsigned char d = peek_or_null();
        if (!is_digit(d)) return parse_number(positive, significand, out);
        const std::uint64_t digit = d - '0';
        // For "18446744073709551616" the last digit would overflow. It is left unconsumed, and
        // parse_long_integer counts it as one power of ten, giving 1844674407370955161e1.
        if (overflows(significand, digit, std::numeric_limits<std::uint64_t>::max()))
            return parse_long_integer(positive, significand, out);
        ++pos_;
        significand = significand * 10 + digit;
    }
}

// Without a fraction or exponent the value stays an exact integer. Otherwise the significand
// gathered so far continues into the decimal or exponent parser.
bool Reader::parse_number(bool positive, std::uint64_t significand, Number& out) {
    const unsigned char c = peek_or_null();
    if (c == '.') return parse_decimal(positive, significand, 0, out);
    if (c == 'e' || c == 'E') return parse_exponent(positive, significand, 0, out);
    if (positive) {
        out = Number{Number::Kind::Unsigned, significand, 0, 0};
        return true;
    }
    // Negation in unsigned arithmetic and then reinterpretation as signed. 9223372036854775808
    // gives INT64_MIN and stays Signed. 9223372036854775809 wraps to INT64_MAX, which is >= 0 and
    // so becomes a double.
    const auto neg = static_cast<std::int64_t>(std::uint64_t{0} - significand);
    // "-0" and integers below the signed range become doubles.
    if (neg >= 0) out = Number{Number::Kind::Float, 0, 0, -static_cast<double>(significand)};
    else out = Number{Number::Kind::Signed, 0, neg, 0};
    return true;
}

// Integer digits past the 64-bit limit are consumed but not kept. Each one only raises the decimal
// exponent by one.
bool Reader::parse_long_integer(bool positive, std::uint64_t significand, Number& out) {
    int exponent = 0;
    for (;;) {
        const unsigned char c = peek_or_null();
        if (is_digit(c)) {
            ++pos_;
            ++exponent;
        } else if (c == '.') {
            return parse_decimal(positive, significand, exponent, out);
        } else if (c == 'e' || c == 'E') {
            return parse_exponent(positive, significand, exponent, out);
        } else {
            return f64_from_parts(positive, significand, exponent, out);
        }
    }
}

// Each fraction digit is appended to the significand and lowers the exponent by one. "1.25" gives
// significand 125 and exponent -2.
bool Reader::parse_decimal(bool positive, std::uint64_t significand, int exponent_before, Number& out) {
    ++pos_;  // '.'
    int exponent_after = 0;
    while (is_digit(peek_or_null())) {
        const std::uint64_t digit = byte() - '0';
        if (overflows(significand, digit, std::numeric_limits<std::uint64_t>::max()))
            return parse_decimal_overflow(positive, significand, exponent_before + exponent_after, out);
        ++pos_;
        significand = significand * 10 + digit;
        --exponent_after;
    }
    // At least one digit must follow the '.'. "1." at the end of input is an EOF error, while
    // "1.x" is an invalid number.
    if (exponent_after == 0)
        return error_peek(at_end() ? Code::EofWhileParsingValue : Code::InvalidNumber);
    const int exponent = exponent_before + exponent_after;
    const unsigned char c = peek_or_null();
    if (c == 'e' || c == 'E') return parse_exponent(positive, significand, exponent, out);
    return f64_from_parts(positive, significand, exponent, out);
}

bool Reader::parse_decimal_overflow(bool positive, std::uint64_t significand, int exponent, Number& out) {
    // Further digits cannot change the double; they are only consumed.
    while (is_digit(peek_or_null())) ++pos_;
    const unsigned char c = peek_or_null();
    if (c == 'e' || c == 'E') return parse_exponent(positive, significand, exponent, out);
    return f64_from_parts(positive, significand, exponent, out);
}

// Called with pos_ at 'e' or 'E'. starting_exp carries the shift from fraction digits or dropped
// integer digits. "1.5e3" arrives with significand 15 and starting_exp -1 and ends at exponent 2,
// so 1500.
bool Reader::parse_exponent(bool positive, std::uint64_t significand, int starting_exp, Number& out) {
    ++pos_;  // 'e' or 'E'
    bool positive_exp = true;
    if (peek_or_null() == '+') {
        ++pos_;
    } else if (peek_or_null() == '-') {
        ++pos_;
        positive_exp = false;
    }
    if (at_end()) return error_here(Code::EofWhileParsingValue);
    const unsigned char first = byte();
    ++pos_;
    if (!is_digit(first)) return error_here(Code::InvalidNumber);
    std::int32_t exp = first - '0';
    while (is_digit(peek_or_null())) {
        const std::int32_t digit = byte() - '0';
        ++pos_;
        if (overflows(static_cast<std::uint64_t>(exp), static_cast<std::uint64_t>(digit),
                      static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max()))) {
            // An exponent beyond 32 bits: zero or too large.
            if (significand != 0 && positive_exp) return error_here(Code::NumberOutOfRange);
            while (is_digit(peek_or_null())) ++pos_;
            out = Number{Number::Kind::Float, 0, 0, positive ? 0.0 : -0.0};
            return true;
        }
        exp = exp * 10 + digit;
    }
    // Combined in 64 bits so that adding starting_exp cannot overflow. The result is then clamped
    // into int range for f64_from_parts.
    const std::int64_t final_exp = positive_exp ? std::int64_t{starting_exp} + exp : std::int64_t{starting_exp} - exp;
    const auto clamped = static_cast<int>(std::clamp<std::int64_t>(final_exp, std::numeric_limits<std::int32_t>::min(),
                                                                   std::numeric_limits<std::int32_t>::max()));
    return f64_from_parts(positive, significand, clamped, out);
}

// Converts the significand to double first, which rounds above 2^53, then scales it by a tabled
// power of ten. Exponents beyond ±308 are stepped toward the table by 1e308 at a time.
bool Reader::f64_from_parts(bool positive, std::uint64_t significand, int exponent, Number& out) {
    const auto& pow10 = pow10_table();
    double f = static_cast<double>(significand);
    for (;;) {
        // The magnitude is taken in unsigned arithmetic, so an exponent of INT_MIN does not
        // overflow.
        const std::uint64_t magnitude =
            exponent < 0 ? std::uint64_t{0} - static_cast<std::uint64_t>(static_cast<std::int64_t>(exponent))
                         : static_cast<std::uint64_t>(exponent);
        if (magnitude < pow10.size()) {
            if (exponent >= 0) {
                f *= pow10[magnitude];
                // A finite input whose product reaches infinity, such as 2e308, is refused rather
                // than stored as inf.
                if (std::isinf(f)) return error_here(Code::NumberOutOfRange);
            } else {
                // Negative exponents divide by the positive power, so one table serves both
                // directions.
                f /= pow10[magnitude];
            }
            break;
        }
        // A zero significand stays zero for any exponent, so huge exponents on 0 are accepted.
        if (f == 0) break;
        if (exponent >= 0) return error_here(Code::NumberOutOfRange);
        // For 1e-320 the magnitude 320 is outside the table. f becomes 1e-308 and the exponent
        // becomes -12, which the next pass divides out.
        f /= 1e308;
        exponent += 308;
    }
    out = Number{Number::Kind::Float, 0, 0, positive ? f : -f};
    return true;
}

}  // namespace zyq::json
