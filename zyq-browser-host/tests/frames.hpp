#pragma once
// Native-messaging frames for the tests: a 4-byte little-endian length, then the body.
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace zyq::browser_host::test {

inline std::string length_prefix(std::uint32_t n) {
    std::string s(4, '\0');
    for (int i = 0; i < 4; ++i) s[i] = static_cast<char>((n >> (8 * i)) & 0xFF);
    return s;
}

inline std::string frame(std::string_view body) {
    return length_prefix(static_cast<std::uint32_t>(body.size())) + std::string(body);
}

// The bodies of the frames in `bytes`; throws when the bytes do not end on a frame boundary.
inline std::vector<std::string> split_frames(std::string_view bytes) {
    std::vector<std::string> out;
    while (!bytes.empty()) {
        if (bytes.size() < 4) throw std::runtime_error("partial length prefix");
        std::uint32_t n = 0;
        for (int i = 0; i < 4; ++i) n |= std::uint32_t{static_cast<unsigned char>(bytes[i])} << (8 * i);
        if (bytes.size() - 4 < n) throw std::runtime_error("partial body");
        out.emplace_back(bytes.substr(4, n));
        bytes.remove_prefix(4 + n);
    }
    return out;
}

// A ping padded with an ignored key to exactly `size` bytes.
inline std::string padded_ping(std::size_t size) {
    const std::string head = R"({"type":"ping","pad":")", tail = "\"}";
    return head + std::string(size - head.size() - tail.size(), 'p') + tail;
}

}  // namespace zyq::browser_host::test
