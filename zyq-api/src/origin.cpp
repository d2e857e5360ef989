#include <boost/asio/ip/address.hpp>

#include "zyq/api/handlers.hpp"
#include "zyq/common/text.hpp"

namespace zyq::api {
namespace {

bool all_digits(std::string_view s) {
    for (char c : s) {
        if (c < '0' || c > '9') return false;
    }
    return true;
}

bool is_loopback_address(std::string_view literal) {
    boost::system::error_code ec;
    const auto address = boost::asio::ip::make_address(std::string(literal), ec);
    if (ec) return false;
    if (address.is_v6() && address.to_v6().is_v4_mapped()) {
        return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, address.to_v6()).is_loopback();
    }
    return address.is_loopback();
}

}  // namespace

bool is_loopback_host(std::string_view host) {
    std::string_view name;
    if (host.starts_with('[')) {
        const auto close = host.find(']');
        if (close == std::string_view::npos) return false;
        const std::string_view after = host.substr(close + 1);
        if (!after.empty() && (after.front() != ':' || !all_digits(after.substr(1)))) return false;
        const std::string_view literal = host.substr(1, close - 1);
        if (literal.find('%') != std::string_view::npos) return false;
        return is_loopback_address(literal);
    }
    const auto colon = host.find(':');
    name = host.substr(0, colon);
    if (colon != std::string_view::npos && !all_digits(host.substr(colon + 1))) return false;
    if (name.empty()) return false;
    const std::string lower = text::ascii_lowercase(name);
    if (lower == "localhost" || lower.ends_with(".localhost")) return true;
    // Only a dotted quad counts as an address here; make_address would also take IPv6 forms.
    if (lower.find_first_not_of("0123456789.") != std::string::npos) return false;
    return is_loopback_address(lower);
}

std::optional<Answer> check_request_origin(std::optional<std::string_view> host,
                                           std::optional<std::string_view> origin, bool loopback_listener) {
    if (loopback_listener && host && !is_loopback_host(*host)) {
        return text_answer(403, "forbidden: the Host header must name this computer");
    }
    if (origin) {
        const bool own = host && text::ascii_lowercase(*origin) == "http://" + text::ascii_lowercase(*host);
        if (!own) return text_answer(403, "forbidden: cross-origin request");
    }
    return std::nullopt;
}

}  // namespace zyq::api
