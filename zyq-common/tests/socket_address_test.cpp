/*
 * Checks that parse_socket_address accepts only a numeric IPv4 address or a bracketed IPv6
 * address, each followed by a port. It also checks that to_string prints the parsed address in a
 * standard short form. The first test parses each input, prints it and compares the text, then
 * reads the fields of one IPv4 address. The second test feeds inputs that must all be refused.
 */
#include "zyq/common/socket_address.hpp"

#include <gtest/gtest.h>

namespace {

TEST(SocketAddress, LiteralAddressesParseAndPrintInStandardForm) {
    struct Case { const char* in; const char* shown; };
    // The printed form lowercases hex digits and turns the longest run of zero groups into '::'.
    // It writes a dotted tail as two hex groups, except after ::ffff:. It keeps a nonzero zone
    // index and drops a zone of 0.
    const Case cases[] = {
        {"127.0.0.1:7890", "127.0.0.1:7890"},
        {"0.0.0.0:0", "0.0.0.0:0"},
        {"255.255.255.255:65535", "255.255.255.255:65535"},
        {"1.2.3.4:0080", "1.2.3.4:80"},  // the port may have leading zeros
        {"[::1]:7890", "[::1]:7890"},
        {"[::]:1", "[::]:1"},
        {"[0:0:0:0:0:0:0:1]:1", "[::1]:1"},
        {"[2001:DB8:0:0:1:0:0:1]:443", "[2001:db8::1:0:0:1]:443"},  // first of equal runs
        {"[2001:db8:0:1:1:1:1:1]:1", "[2001:db8:0:1:1:1:1:1]:1"},   // one zero group stays
        {"[1::]:1", "[1::]:1"},
        {"[::ffff:10.0.0.1]:5", "[::ffff:10.0.0.1]:5"},
        {"[1:2:3:4:5:6:1.2.3.4]:5", "[1:2:3:4:5:6:102:304]:5"},
        {"[fe80::1%2]:80", "[fe80::1%2]:80"},
        {"[fe80::1%0]:80", "[fe80::1]:80"},
    };
    for (const auto& c : cases) {
        auto a = zyq::parse_socket_address(c.in);
        ASSERT_TRUE(a.has_value()) << c.in;
        EXPECT_EQ(a->to_string(), c.shown) << c.in;
    }
    auto v4 = zyq::parse_socket_address("10.1.2.3:8");
    EXPECT_FALSE(v4->v6);
    EXPECT_EQ(v4->ip[0], 10);
    EXPECT_EQ(v4->ip[3], 3);
    EXPECT_EQ(v4->port, 8);
}

TEST(SocketAddress, HostNamesMissingPortsAndMalformedLiteralsAreRefused) {
    // The refused inputs cover host names, missing or out-of-range ports, a sign or space in the
    // port, a leading zero in an octet, unbracketed IPv6, more than eight groups, a '::' that
    // stands for no group or appears twice, an over-long group, a dotted part not at the end, a
    // named or empty zone, and trailing junk.
    for (const char* in : {"", "localhost:80", "127.0.0.1", "127.0.0.1:", "127.0.0.1:65536", "127.0.0.1:-1",
                           "127.0.0.1:+1", "127.0.0.1: 1", "127.0.0.01:1", "256.0.0.1:1", "1.2.3:1", "1.2.3.4.5:1",
                           "::1:80", "[::1]", "[::1]:", "[::1]80", "[::1:80", "[1:2:3:4:5:6:7:8:9]:1",
                           "[1:2:3:4:5:6:7::8]:1", "[1::2::3]:1", "[12345::]:1", "[:1::]:1", "[1:]:1",
                           "[1.2.3.4::]:1", "[fe80::1%eth0]:80", "[fe80::1%]:80", "[::g]:1", "1.2.3.4:1x"}) {
        EXPECT_FALSE(zyq::parse_socket_address(in).has_value()) << in;
    }
}

}  // namespace
