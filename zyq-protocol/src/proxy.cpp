#include "zyq/protocol/proxy.hpp"

#include "zyq/url/url.hpp"

#include <fmt/format.h>

#include <array>
#include <optional>

namespace zyq::protocol {

namespace {

ProtocolError builder_error(std::string_view what) { return ProtocolError::http(fmt::format("builder error: {}", what)); }

std::optional<std::uint16_t> default_proxy_port(std::string_view scheme) {
    if (scheme == "http") return 80;
    if (scheme == "https") return 443;
    static constexpr std::array<std::string_view, 4> socks = {"socks4", "socks4a", "socks5", "socks5h"};
    for (auto s : socks)
        if (scheme == s) return 1080;
    return std::nullopt;  // not a proxy scheme the client speaks
}

}  // namespace

Result<std::string, ProtocolError> parse_proxy_url(std::string_view text) {
    auto first = url::Url::parse(text);
    std::optional<url::Url> proxy;
    if (first.ok() && first->has_host()) {
        proxy = std::move(first.value());
    } else {
        // No scheme at all, or a "scheme" that leaves no host ("localhost:3128"): try as http.
        bool retry = !first.ok() ? first.error().kind() == url::ParseError::Kind::RelativeUrlWithoutBase : true;
        std::string first_error =
            first.ok() ? std::string("proxy URL has no host") : first.error().message();
        if (!retry) return make_err(builder_error(fmt::format("invalid proxy URL: {}", first_error)));
        auto second = url::Url::parse("http://" + std::string(text));
        if (!second.ok() || !second->has_host())
            return make_err(builder_error(fmt::format("invalid proxy URL: {}", first_error)));
        proxy = std::move(second.value());
    }

    auto scheme = proxy->scheme();
    auto default_port = default_proxy_port(scheme);
    if (!default_port) return make_err(builder_error(fmt::format("unknown proxy scheme: {}", scheme)));
    std::uint16_t port = proxy->port().value_or(*default_port);

    std::string out = fmt::format("{}://", scheme);
    auto user = proxy->username();
    auto password = proxy->password();
    if (!user.empty() || password) {
        out += user;
        if (password) {
            out += ':';
            out += *password;
        }
        out += '@';
    }
    out += proxy->host_str().value_or("");
    out += fmt::format(":{}", port);
    return out;
}

}  // namespace zyq::protocol
