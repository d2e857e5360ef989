#include <netdb.h>
#include <unistd.h>

#include <algorithm>
#include <array>

#include <boost/asio/ip/address.hpp>

#include "zyq/api/handlers.hpp"
#include "zyq/common/text.hpp"

namespace zyq::api {
namespace {

// An empty view counts as all digits, so a bare trailing colon passes: "localhost:" yields the
// name "localhost".
bool all_digits(std::string_view s) {
    for (char c : s) {
        if (c < '0' || c > '9') return false;
    }
    return true;
}

bool is_loopback_address(const boost::asio::ip::address& address) {
    if (address.is_v6() && address.to_v6().is_v4_mapped()) {
        return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, address.to_v6()).is_loopback();
    }
    return address.is_loopback();
}

// A Host value taken apart: the name or address without its port, lowered; an address in
// brackets keeps no brackets.
struct HostName {
    std::string name;
    bool bracketed = false;
};

// "[::1]:8080" yields "::1" marked bracketed, and "Example.COM:80" yields "example.com". An
// unbracketed IPv6 address such as "::1" fails, because the text after its first colon is not all
// digits.
std::optional<HostName> host_name_of(std::string_view host) {
    if (host.starts_with('[')) {
        const auto close = host.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        const std::string_view after = host.substr(close + 1);
        // Only nothing, or a ':' followed by digits, may come after the closing bracket.
        if (!after.empty() && (after.front() != ':' || !all_digits(after.substr(1)))) return std::nullopt;
        return HostName{text::ascii_lowercase(host.substr(1, close - 1)), true};
    }
    const auto colon = host.find(':');
    if (colon != std::string_view::npos && !all_digits(host.substr(colon + 1))) return std::nullopt;
    const std::string_view name = host.substr(0, colon);
    if (name.empty()) return std::nullopt;
    return HostName{text::ascii_lowercase(name), false};
}

// The address a Host names literally: a dotted quad, or an IPv6 address in brackets (no zone).
std::optional<boost::asio::ip::address> literal_address(const HostName& host) {
    boost::system::error_code ec;
    if (host.bracketed) {
        // An address with a zone index ('%', as in fe80::1%eth0) is not taken as a literal
        // address.
        if (host.name.find('%') != std::string::npos) return std::nullopt;
        const auto v6 = boost::asio::ip::make_address_v6(host.name, ec);
        if (ec) return std::nullopt;
        return boost::asio::ip::address(v6);
    }
    // Only a dotted quad counts as an address here; make_address would also take IPv6 forms.
    if (host.name.find_first_not_of("0123456789.") != std::string::npos) return std::nullopt;
    const auto v4 = boost::asio::ip::make_address_v4(host.name, ec);
    if (ec) return std::nullopt;
    return boost::asio::ip::address(v4);
}

bool names_loopback(const HostName& host) {
    // "localhost" and any name under ".localhost" count as loopback without a lookup; a bracketed
    // value never matches them.
    if (!host.bracketed && (host.name == "localhost" || host.name.ends_with(".localhost"))) return true;
    const auto address = literal_address(host);
    return address && is_loopback_address(*address);
}

void add_name(std::vector<std::string>& names, std::string_view name) {
    while (name.ends_with('.')) name.remove_suffix(1);
    if (name.empty()) return;
    std::string lower = text::ascii_lowercase(name);
    if (std::find(names.begin(), names.end(), lower) == names.end()) names.push_back(std::move(lower));
}

}  // namespace

bool is_loopback_host(std::string_view host) {
    const auto name = host_name_of(host);
    return name && names_loopback(*name);
}

std::vector<std::string> this_machine_names() {
    std::vector<std::string> names;
    std::array<char, 256> buf{};
    // One byte of the zero-filled buffer is held back, so the name stays terminated even if
    // gethostname truncates it. If the call fails, the list stays empty.
    if (::gethostname(buf.data(), buf.size() - 1) != 0) return names;
    const std::string host(buf.data());
    add_name(names, host);
    // A host named "box" adds both "box" and "box.local".
    if (!host.empty()) add_name(names, host + ".local");
    addrinfo hints{};
    hints.ai_flags = AI_CANONNAME;
    addrinfo* found = nullptr;
    // The resolver's canonical name is added only when the lookup succeeds, and the result is
    // freed only on that path.
    if (::getaddrinfo(host.c_str(), nullptr, &hints, &found) == 0) {
        if (found && found->ai_canonname) add_name(names, found->ai_canonname);
        ::freeaddrinfo(found);
    }
    return names;
}

HostRule host_rule_for(const boost::asio::ip::address& listener, bool token_set) {
    if (is_loopback_address(listener)) return HostRule{HostRule::Kind::Loopback, {}};
    if (token_set) return HostRule{HostRule::Kind::Any, {}};
    // The names are gathered once, when the rule is built, not on each request.
    return HostRule{HostRule::Kind::ThisMachine, this_machine_names()};
}

std::optional<Answer> check_request_origin(std::optional<std::string_view> host,
                                           std::optional<std::string_view> origin, const HostRule& rule) {
    // With Kind::Any, or with no Host header, the Host check is skipped. Under the other kinds, a
    // Host that does not parse is refused.
    if (host && rule.kind != HostRule::Kind::Any) {
        const auto name = host_name_of(*host);
        bool allowed = name && names_loopback(*name);
        if (!allowed && name && rule.kind == HostRule::Kind::ThisMachine) {
            // Under ThisMachine any literal address is admitted, loopback or not. A plain name
            // must equal one of the gathered machine names after lowercasing.
            allowed = literal_address(*name).has_value() ||
                      (!name->bracketed && std::find(rule.machine_names.begin(), rule.machine_names.end(),
                                                     name->name) != rule.machine_names.end());
        }
        if (!allowed) return text_answer(403, "forbidden: the Host header must name this computer");
    }
    if (origin) {
        const bool own = host && text::ascii_lowercase(*origin) == "http://" + text::ascii_lowercase(*host);
        if (!own) return text_answer(403, "forbidden: cross-origin request");
    }
    return std::nullopt;
}

}  // namespace zyq::api
