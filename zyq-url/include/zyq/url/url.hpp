#pragma once
// A URL parsed by the URL Standard's basic URL parser, as browsers parse what users paste.
#include "zyq/common/error_chain.hpp"
#include "zyq/common/result.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zyq::url {

// Why a text is not a URL. message() gives the user-facing text.
class ParseError {
public:
    enum class Kind {
        EmptyHost,                  // "empty host"
        IdnaError,                  // "invalid international domain name"
        InvalidPort,                // "invalid port number"
        InvalidIpv4Address,         // "invalid IPv4 address"
        InvalidIpv6Address,         // "invalid IPv6 address"
        InvalidDomainCharacter,     // "invalid domain character"
        RelativeUrlWithoutBase,     // "relative URL without a base"
        RelativeUrlWithCannotBeABaseBase,  // "relative URL with a cannot-be-a-base base"
        Overflow,                   // "URLs more than 4 GB are not supported"
    };
    explicit ParseError(Kind k) : kind_(k) {}
    Kind kind() const { return kind_; }
    std::string message() const;
    // The error as a chain of its own: the message, no causes.
    ErrorChain chain() const { return ErrorChain(message()); }
    bool operator==(const ParseError&) const = default;

private:
    Kind kind_;
};

class Url {
public:
    // Parses `input` as an absolute URL, or relative to `base` when given.
    static Result<Url, ParseError> parse(std::string_view input, const Url* base = nullptr);

    // The serialised URL (the href).
    const std::string& as_str() const { return href_; }
    // Scheme without the ':' (always lower case).
    std::string_view scheme() const;
    std::string_view username() const;                 // percent-encoded, may be empty
    std::optional<std::string_view> password() const;  // percent-encoded
    bool has_host() const;
    // The serialised host: a domain, dotted IPv4, or "[v6]"; nullopt when the URL has none.
    std::optional<std::string_view> host_str() const;
    // The explicit port, absent when none was written or it equals the scheme's default.
    std::optional<std::uint16_t> port() const;
    // The port, else the scheme's default (http 80, https 443, ws 80, wss 443, ftp 21).
    std::optional<std::uint16_t> port_or_known_default() const;
    // The path (for an opaque path such as "mailto:a@b", the opaque text).
    std::string_view path() const;
    bool cannot_be_a_base() const;                // the path is opaque
    std::optional<std::string_view> query() const;     // without '?'
    std::optional<std::string_view> fragment() const;  // without '#'

    // The URL text with its password removed (for everything printed, logged or stored).
    std::string redacted() const;
    // A copy of this URL with its password removed (the username stays).
    Url without_password() const;

    bool operator==(const Url& o) const { return href_ == o.href_; }

    // An empty URL (no scheme, empty text); only a placeholder until a parsed one is assigned.
    Url() = default;

private:
    friend class Parser;
    std::string href_;
    // Offsets into href_ (the URL Standard's serialisation); filled by the parser.
    std::uint32_t scheme_end_ = 0;     // index of ':'
    std::uint32_t username_end_ = 0;
    std::uint32_t host_start_ = 0;
    std::uint32_t host_end_ = 0;
    std::optional<std::uint16_t> port_;
    std::uint32_t path_start_ = 0;
    std::optional<std::uint32_t> query_start_;     // index of '?'
    std::optional<std::uint32_t> fragment_start_;  // index of '#'
    bool has_authority_ = false;
    bool opaque_path_ = false;
};

}  // namespace zyq::url
