#pragma once
// Small UTF-8 helpers shared by the URL parser's pieces.
#include <string>
#include <string_view>

namespace zyq::url::detail {

// `text` as valid UTF-8: every ill-formed sequence (each maximal subpart) becomes U+FFFD.
std::string utf8_lossy(std::string_view text);

// True when every byte is below 0x80.
inline bool is_ascii(std::string_view text) {
    for (unsigned char c : text) {
        if (c >= 0x80) return false;
    }
    return true;
}

}  // namespace zyq::url::detail
