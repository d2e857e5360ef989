#pragma once
// A literal IP socket address, "a.b.c.d:port" or "[v6]:port", as typed on a command line.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zyq {

struct SocketAddress {
    bool v6 = false;
    // Network byte order; an IPv4 address fills the first four bytes.
    std::array<std::uint8_t, 16> ip{};
    std::uint16_t port = 0;
    std::uint32_t scope_id = 0;  // IPv6 only: the number after "%"

    // The standard text form: "127.0.0.1:7890", "[::1]:7890", "[fe80::1%2]:80". IPv6 in
    // the compressed form of RFC 5952, an IPv4-mapped address as "::ffff:a.b.c.d".
    std::string to_string() const;

    friend bool operator==(const SocketAddress&, const SocketAddress&) = default;
};

// Parses a literal address with a port: four decimal parts without leading zeros, or a
// bracketed IPv6 address with an optional numeric "%scope"; the port is decimal, 0..=65535.
// Host names are not accepted.
std::optional<SocketAddress> parse_socket_address(std::string_view text);

}  // namespace zyq
