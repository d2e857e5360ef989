/*
 * Renders ProtocolError's variant as text: message() and debug() each visit every alternative
 * through an overload set, and chain() adds the client text as the one cause, only for Http.
 */
#include "zyq/protocol/error.hpp"

#include "zyq/common/text.hpp"

#include <fmt/format.h>

namespace zyq::protocol {

namespace {
// Merges several lambdas into one callable, so std::visit calls the one matching the held
// alternative; the deduction guide below lets a braced list of lambdas deduce the types.
template <class... Ts>
struct Overloaded : Ts... {
    using Ts::operator()...;
};
template <class... Ts>
Overloaded(Ts...) -> Overloaded<Ts...>;
}  // namespace

std::string ProtocolError::message() const {
    return std::visit(
        Overloaded{
            [](const Http& e) { return fmt::format("HTTP error: {}", e.error.text); },
            [](const HttpStatus& e) { return fmt::format("unexpected HTTP status {} for {}", e.status, e.url); },
            [](const NotFound&) { return std::string("resource not found (404)"); },
            [](const UnsupportedScheme& e) { return fmt::format("unsupported URL scheme: {}", e.scheme); },
            [](const Other& e) { return e.text; },
        },
        variant());
}

std::string ProtocolError::debug() const {
    return std::visit(
        Overloaded{
            [](const Http& e) {
                // Doubled braces print as single literal braces in fmt.
                return fmt::format("Http(HttpClientError {{ text: {} }})", text::debug_quote(e.error.text));
            },
            [](const HttpStatus& e) {
                return fmt::format("HttpStatus {{ status: {}, url: {} }}", e.status, text::debug_quote(e.url));
            },
            [](const NotFound&) { return std::string("NotFound"); },
            [](const UnsupportedScheme& e) { return fmt::format("UnsupportedScheme({})", text::debug_quote(e.scheme)); },
            [](const Other& e) { return fmt::format("Other({})", text::debug_quote(e.text)); },
        },
        variant());
}

ErrorChain ProtocolError::chain() const {
    // The message already embeds the client text; the chain lists it again as the cause.
    if (const auto* h = get<Http>()) return ErrorChain(message(), {h->error.text});
    return ErrorChain(message());
}

}  // namespace zyq::protocol
