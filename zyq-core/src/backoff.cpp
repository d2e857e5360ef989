/*
 * Formats a duration for the retry warning in the largest unit that is at least one, with only as
 * many decimals as needed.
 */
#include "backoff.hpp"

namespace zyq::core {

namespace {

// `whole`, then '.' and the fraction's digits without trailing zeros, then the unit.
std::string decimal(std::uint64_t whole, std::uint64_t frac, std::uint64_t frac_scale, const char* unit) {
    std::string out = std::to_string(whole);
    if (frac != 0) {
        out += '.';
        // Writes one digit per power of ten and stops once the remainder is zero. For 1.5 s, frac
        // is 500000000 with scale 1e9; div 1e8 gives '5' and the loop ends, giving "1.5s".
        for (std::uint64_t div = frac_scale / 10; div > 0 && frac != 0; div /= 10) {
            out += static_cast<char>('0' + frac / div);
            frac %= div;
        }
    }
    out += unit;
    return out;
}

}  // namespace

std::string duration_debug(std::chrono::nanoseconds d) {
    // A negative duration is clamped to 0 and prints as "0ns".
    const auto total = static_cast<std::uint64_t>(d.count() < 0 ? 0 : d.count());
    const std::uint64_t secs = total / 1'000'000'000;
    const std::uint64_t nanos = total % 1'000'000'000;
    if (secs > 0) return decimal(secs, nanos, 1'000'000'000, "s");
    if (nanos >= 1'000'000) return decimal(nanos / 1'000'000, nanos % 1'000'000, 1'000'000, "ms");
    if (nanos >= 1'000) return decimal(nanos / 1'000, nanos % 1'000, 1'000, "\xC2\xB5s");
    // frac 0 makes decimal print only the whole count, for example "20ns".
    return decimal(nanos, 0, 1, "ns");
}

}  // namespace zyq::core
