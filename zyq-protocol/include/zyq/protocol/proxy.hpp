#pragma once
// Reading a proxy text into the proxy URL the HTTP client uses.
#include "zyq/common/result.hpp"
#include "zyq/protocol/error.hpp"

#include <string>
#include <string_view>

namespace zyq::protocol {

// Parses a proxy text: a URL with a host, or, when the text has no scheme (or what looks like a
// scheme leaves no host, as in "host:port"), the same text behind "http://". The result is
// "scheme://[user[:password]@]host:port" with the port always written: the URL's own, else 1080
// for the SOCKS schemes, 80 for http and 443 for https. Schemes: http, https, socks4, socks4a,
// socks5, socks5h. Failures are `Http` builder errors; their text never holds the password.
Result<std::string, ProtocolError> parse_proxy_url(std::string_view text);

}  // namespace zyq::protocol
