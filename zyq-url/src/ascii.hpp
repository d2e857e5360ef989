#pragma once
// Small text helpers shared by the URL parser's pieces.
#include <string_view>

namespace zyq::url::detail {

// True when every byte is below 0x80.
inline bool is_ascii(std::string_view text) {
    for (unsigned char c : text) {
        if (c >= 0x80) return false;
    }
    return true;
}

}  // namespace zyq::url::detail
