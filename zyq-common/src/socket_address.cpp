/*
 * Parses socket addresses written as a.b.c.d:port or [ipv6%scope]:port into SocketAddress and
 * writes them back as text. number reads every numeric part under per-part limits on digit count,
 * leading zeros and value. parse_v4 and parse_v6 build the address bytes, and parse_v6 splits at
 * the first "::" and reads each side with parse_groups. Any malformed part makes the whole parse
 * return nullopt. On output, ipv6_text shortens the longest run of zero groups to "::", and
 * v4-mapped addresses keep their dotted tail.
 */
#include "zyq/common/socket_address.hpp"

#include <vector>

#include <fmt/format.h>

namespace zyq {

namespace {

// Unsigned decimal or hex digits, the whole text; at most `max_digits` (0: any) and no
// leading zero when `zero_prefix` is false; nullopt on overflow past `limit`.
std::optional<std::uint64_t> number(std::string_view s, unsigned radix, std::size_t max_digits, bool zero_prefix,
                                    std::uint64_t limit) {
    if (s.empty() || (max_digits && s.size() > max_digits)) return std::nullopt;
    if (!zero_prefix && s.size() > 1 && s[0] == '0') return std::nullopt;
    std::uint64_t v = 0;
    for (char c : s) {
        unsigned d;
        if (c >= '0' && c <= '9')
            d = static_cast<unsigned>(c - '0');
        else if (radix == 16 && c >= 'a' && c <= 'f')
            d = static_cast<unsigned>(c - 'a' + 10);
        else if (radix == 16 && c >= 'A' && c <= 'F')
            d = static_cast<unsigned>(c - 'A' + 10);
        else
            return std::nullopt;
        v = v * radix + d;
        // v never exceeds the limit before the multiply, and the limits used here reach at most
        // 0xFFFFFFFF, so v * 16 + 15 cannot overflow 64 bits.
        if (v > limit) return std::nullopt;
    }
    return v;
}

std::optional<std::array<std::uint8_t, 4>> parse_v4(std::string_view s) {
    std::array<std::uint8_t, 4> out{};
    for (std::size_t i = 0; i < 4; ++i) {
        const auto dot = s.find('.');
        if ((i < 3) == (dot == std::string_view::npos)) return std::nullopt;
        auto part = number(s.substr(0, dot), 10, 3, false, 255);
        if (!part) return std::nullopt;
        out[i] = static_cast<std::uint8_t>(*part);
        s = i < 3 ? s.substr(dot + 1) : std::string_view{};
    }
    return out;
}

// Colon-separated groups; the last may be a dotted IPv4 address when `v4_last` allows.
bool parse_groups(std::string_view s, bool v4_last, std::vector<std::uint16_t>& out) {
    // Empty text gives no groups; this serves the sides of a leading or trailing "::".
    if (s.empty()) return true;
    for (;;) {
        const auto colon = s.find(':');
        const std::string_view group = s.substr(0, colon);
        if (colon == std::string_view::npos && v4_last && group.find('.') != std::string_view::npos) {
            auto v4 = parse_v4(group);
            if (!v4) return false;
            out.push_back(static_cast<std::uint16_t>((*v4)[0] << 8 | (*v4)[1]));
            out.push_back(static_cast<std::uint16_t>((*v4)[2] << 8 | (*v4)[3]));
            return true;
        }
        // A group has up to four hex digits, with leading zeros allowed. An empty group, as from a
        // trailing colon, fails.
        auto g = number(group, 16, 4, true, 0xFFFF);
        if (!g) return false;
        out.push_back(static_cast<std::uint16_t>(*g));
        if (colon == std::string_view::npos) return true;
        s = s.substr(colon + 1);
    }
}

std::optional<std::array<std::uint8_t, 16>> parse_v6(std::string_view s) {
    std::vector<std::uint16_t> head, tail;
    const auto gap = s.find("::");
    if (gap == std::string_view::npos) {
        if (!parse_groups(s, true, head) || head.size() != 8) return std::nullopt;
    } else {
        if (!parse_groups(s.substr(0, gap), false, head) || !parse_groups(s.substr(gap + 2), true, tail))
            return std::nullopt;
        // For "fe80::1" the head is [fe80] and the tail is [1]. The head is padded with zeros to 7
        // groups and the tail appended, giving 8. A second "::" lands in the tail and fails there
        // as an empty group.
        if (head.size() + tail.size() > 7) return std::nullopt;  // "::" stands for one group at least
        head.resize(8 - tail.size(), 0);
        head.insert(head.end(), tail.begin(), tail.end());
    }
    std::array<std::uint8_t, 16> out{};
    for (std::size_t i = 0; i < 8; ++i) {
        out[2 * i] = static_cast<std::uint8_t>(head[i] >> 8);
        out[2 * i + 1] = static_cast<std::uint8_t>(head[i] & 0xFF);
    }
    return out;
}

std::optional<std::uint16_t> parse_port(std::string_view s) {
    // Ports take any number of leading zeros, so "0080" reads as 80.
    auto p = number(s, 10, 0, true, 65535);
    if (!p) return std::nullopt;
    return static_cast<std::uint16_t>(*p);
}

std::string v6_text(const std::array<std::uint8_t, 16>& ip) {
    std::array<std::uint16_t, 8> g{};
    for (std::size_t i = 0; i < 8; ++i) g[i] = static_cast<std::uint16_t>(ip[2 * i] << 8 | ip[2 * i + 1]);
    if (g[0] == 0 && g[1] == 0 && g[2] == 0 && g[3] == 0 && g[4] == 0 && g[5] == 0xFFFF)
        return fmt::format("::ffff:{}.{}.{}.{}", ip[12], ip[13], ip[14], ip[15]);
    return ipv6_text(g);
}

}  // namespace

std::optional<SocketAddress> parse_socket_address(std::string_view text) {
    SocketAddress a;
    if (text.starts_with("[")) {
        const auto close = text.find(']');
        if (close == std::string_view::npos || text.substr(close + 1, 1) != ":") return std::nullopt;
        std::string_view host = text.substr(1, close - 1);
        if (const auto pct = host.find('%'); pct != std::string_view::npos) {
            auto scope = number(host.substr(pct + 1), 10, 0, true, 0xFFFFFFFFu);
            if (!scope) return std::nullopt;
            a.scope_id = static_cast<std::uint32_t>(*scope);
            host = host.substr(0, pct);
        }
        auto ip = parse_v6(host);
        auto port = parse_port(text.substr(close + 2));
        if (!ip || !port) return std::nullopt;
        a.v6 = true;
        a.ip = *ip;
        a.port = *port;
        return a;
    }
    // Without brackets the text is split at its last colon and must be IPv4, so an unbracketed
    // IPv6 address fails in parse_v4.
    const auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    auto ip = parse_v4(text.substr(0, colon));
    auto port = parse_port(text.substr(colon + 1));
    if (!ip || !port) return std::nullopt;
    std::copy(ip->begin(), ip->end(), a.ip.begin());
    a.port = *port;
    return a;
}

std::string ipv6_text(const std::array<std::uint16_t, 8>& groups) {
    std::size_t best = groups.size(), best_len = 0;
    for (std::size_t i = 0; i < groups.size();) {
        if (groups[i] != 0) {
            ++i;
            continue;
        }
        std::size_t j = i;
        while (j < groups.size() && groups[j] == 0) ++j;
        // Only runs of two or more zero groups qualify, and because the test is strict the first
        // of several equal-length runs wins.
        if (j - i > best_len && j - i >= 2) {
            best = i;
            best_len = j - i;
        }
        i = j;
    }
    std::string out;
    for (std::size_t i = 0; i < groups.size(); ++i) {
        // For groups [2001, db8, 0, 0, 1, 0, 0, 0] the run at index 5 is skipped whole, giving
        // "2001:db8:0:0:1::".
        if (i == best) {
            out += "::";
            i += best_len - 1;
            continue;
        }
        if (!out.empty() && out.back() != ':') out += ':';
        out += fmt::format("{:x}", groups[i]);
    }
    return out;
}

std::string SocketAddress::to_string() const {
    if (!v6) return fmt::format("{}.{}.{}.{}:{}", ip[0], ip[1], ip[2], ip[3], port);
    // The scope is shown after '%' only when it is nonzero.
    if (scope_id != 0) return fmt::format("[{}%{}]:{}", v6_text(ip), scope_id, port);
    return fmt::format("[{}]:{}", v6_text(ip), port);
}

}  // namespace zyq
