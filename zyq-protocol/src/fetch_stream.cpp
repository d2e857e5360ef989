/*
 * Sends a plain GET after the scheme check and wraps the caller's handlers, so a non-2xx head
 * stops the transfer before any body byte and becomes the returned error.
 */
#include "zyq/protocol/fetch.hpp"

#include <optional>

namespace zyq::protocol {

Result<HttpOutcome, ProtocolError> fetch_stream(const HttpClient& client, const url::Url& url,
                                                const HttpHandlers& handlers) {
    if (auto scheme = ensure_http_scheme(url); !scheme) return make_err(std::move(scheme).error());

    HttpRequest request;
    request.method = "GET";
    request.url = url;

    std::optional<ProtocolError> refused;
    HttpHandlers wrapped;
    wrapped.cancel = handlers.cancel;
    wrapped.on_body = handlers.on_body;
    wrapped.stall_limit = handlers.stall_limit;
    wrapped.on_head = [&](const HttpResponseHead& head) {
        if (head.status < 200 || head.status > 299) {
            refused = ProtocolError::from_status(head.status, url);
            return false;
        }
        return handlers.on_head ? handlers.on_head(head) : true;
    };

    auto sent = client.send(request, wrapped);
    // A refusal outranks send's result, which in that case is an outcome marked aborted rather
    // than an error.
    if (refused) return make_err(std::move(*refused));
    return sent;
}

}  // namespace zyq::protocol
