#pragma once
// A literal IP socket address, "a.b.c.d:port" or "[v6]:port", as typed on a command line,
// and the one writer of IPv6 address text.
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

// An IPv6 address's eight 16-bit groups as text: lower-case hexadecimal without leading
// zeros, the first longest run of two or more zero groups written "::" (RFC 5952, without
// its dotted form for IPv4-mapped addresses), no brackets.
std::string ipv6_text(const std::array<std::uint16_t, 8>& groups);

// Parses a literal address with a port: four decimal parts without leading zeros, or a
// bracketed IPv6 address with an optional numeric "%scope"; the port is decimal, 0..=65535.
// Host names are not accepted.
std::optional<SocketAddress> parse_socket_address(std::string_view text);

}  // namespace zyq
