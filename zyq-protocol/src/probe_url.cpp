#include "zyq/protocol/fetch.hpp"

#include <optional>

namespace zyq::protocol {

Result<ProbeInfo, ProtocolError> probe_url(const HttpClient& client, const url::Url& url,
                                           const CancellationToken* cancel,
                                           std::optional<std::chrono::milliseconds> stall_limit) {
    if (auto scheme = ensure_http_scheme(url); !scheme) return make_err(std::move(scheme).error());

    HttpRequest head_request;
    head_request.method = "HEAD";
    head_request.url = url;
    std::optional<HttpResponseHead> head;
    HttpHandlers handlers;
    handlers.cancel = cancel;
    handlers.stall_limit = stall_limit;
    handlers.on_head = [&](const HttpResponseHead& h) {
        head = h;
        return true;
    };
    auto sent = client.send(head_request, handlers);
    if (cancel && cancel->is_cancelled()) return make_err(ProtocolError::http("probe cancelled"));

    if (sent && head) {
        // A missing resource is decisive already on HEAD; other refusals leave it to the GET probe.
        if (head->status == 404) return make_err(ProtocolError::from_status(head->status, url));
        if (head->status >= 200 && head->status <= 299) {
            ProbeInfo from_head = parse_probe_response(*head, false);
            if (from_head.total_size && from_head.accepts_ranges) return from_head;
            auto ranged = probe_request(client, url, cancel, stall_limit);
            if (ranged) {
                if (!ranged->total_size) ranged->head_size = from_head.total_size;
                return ranged;
            }
            return from_head;
        }
    }
    return probe_request(client, url, cancel, stall_limit);
}

}  // namespace zyq::protocol
