#pragma once
// The errors of the transfer protocols.
#include "zyq/common/error_base.hpp"
#include "zyq/url/url.hpp"

#include <cstdint>
#include <string>
#include <variant>

namespace zyq::protocol {

// An error of the HTTP client (building it, the proxy text, sending a request, a body that broke
// off). Its text is the client's own description.
struct HttpClientError {
    std::string text;
    bool operator==(const HttpClientError&) const = default;
};

// The alternatives of ProtocolError.
struct ProtocolErrorCases {
    struct Http { HttpClientError error; };
    struct HttpStatus { std::uint16_t status; std::string url; };  // url: password already removed
    struct NotFound {};
    struct UnsupportedScheme { std::string scheme; };
    struct Other { std::string text; };
    using Variant = std::variant<Http, HttpStatus, NotFound, UnsupportedScheme, Other>;
};

class ProtocolError : public ErrorBase<ProtocolError, ProtocolErrorCases> {
public:
    using ErrorBase::ErrorBase;
    static ProtocolError http(std::string text) { return ProtocolError(Http{HttpClientError{std::move(text)}}); }
    static ProtocolError other(std::string text) { return ProtocolError(Other{std::move(text)}); }
    // The error for a response to `requested` that cannot be used: 404 is NotFound, any other
    // status HttpStatus with the URL kept without its password.
    static ProtocolError from_status(std::uint16_t status, const url::Url& requested) {
        if (status == 404) return ProtocolError(NotFound{});
        return ProtocolError(HttpStatus{status, requested.redacted()});
    }

    // The one-line text ("HTTP error: {}", "unexpected HTTP status {} for {}", ...).
    std::string message() const;
    // The derived debug form, e.g. `HttpStatus { status: 503, url: "http://h/" }`.
    std::string debug() const;
    // The text with its causes: only Http has one (the client error).
    ErrorChain chain() const;
};

}  // namespace zyq::protocol
