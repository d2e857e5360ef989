#pragma once
// Unicode White_Space handling on UTF-8 text, for trimming user-typed sources.
#include <string_view>

namespace zyq::torrent::detail {

// Length in bytes of the White_Space character at the start of `s`, or 0.
inline std::size_t leading_space_len(std::string_view s) {
    if (s.empty()) return 0;
    auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
    unsigned char c = b(0);
    if ((c >= 0x09 && c <= 0x0D) || c == 0x20) return 1;
    if (c == 0xC2 && s.size() >= 2 && (b(1) == 0x85 || b(1) == 0xA0)) return 2;
    if (s.size() >= 3) {
        unsigned c1 = b(1), c2 = b(2);
        if (c == 0xE1 && c1 == 0x9A && c2 == 0x80) return 3;                 // U+1680
        if (c == 0xE2 && c1 == 0x80 && (c2 <= 0x8A || c2 == 0xA8 || c2 == 0xA9 || c2 == 0xAF))
            return 3;                                                        // U+2000-200A, 2028, 2029, 202F
        if (c == 0xE2 && c1 == 0x81 && c2 == 0x9F) return 3;                 // U+205F
        if (c == 0xE3 && c1 == 0x80 && c2 == 0x80) return 3;                 // U+3000
    }
    return 0;
}

// Length in bytes of the White_Space character at the end of `s`, or 0.
inline std::size_t trailing_space_len(std::string_view s) {
    for (std::size_t n = 1; n <= 3 && n <= s.size(); ++n) {
        std::string_view tail = s.substr(s.size() - n);
        if (leading_space_len(tail) == n) return n;
    }
    return 0;
}

inline std::string_view trim_start(std::string_view s) {
    while (std::size_t n = leading_space_len(s)) s.remove_prefix(n);
    return s;
}

inline std::string_view trim(std::string_view s) {
    s = trim_start(s);
    while (std::size_t n = trailing_space_len(s)) s.remove_suffix(n);
    return s;
}

}  // namespace zyq::torrent::detail
