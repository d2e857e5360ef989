#pragma once
// The probe strategy of a download (HEAD first, then the ranged GET probe) and the plain GET
// of a single-stream transfer.
#include "zyq/common/result.hpp"
#include "zyq/protocol/error.hpp"
#include "zyq/protocol/http_client.hpp"
#include "zyq/protocol/probe.hpp"
#include "zyq/url/url.hpp"

#include <chrono>
#include <optional>

namespace zyq::protocol {

// Checks the scheme, sends HEAD and keeps a 2xx answer that gives both a size and range
// support; a 404 ends the probe with NotFound. Otherwise the ranged GET probe decides, except
// that a 2xx HEAD answer stands when that GET fails.
// With `cancel`, a cancelled token ends the probe at once, even while the server is silent
// (the outcome is then an error the caller sets aside for its own "paused"). With
// `stall_limit`, each request ends once the server has been silent for that long.
Result<ProbeInfo, ProtocolError> probe_url(const HttpClient& client, const url::Url& url,
                                           const CancellationToken* cancel = nullptr,
                                           std::optional<std::chrono::milliseconds> stall_limit = {});

// Checks the scheme and sends GET for `url` with the client's default headers only. A 404 is
// NotFound and any other status outside 200-299 HttpStatus (the URL without its password);
// a 2xx answer, 206 included, is passed to `handlers.on_head` (when set) and its body streamed
// to `handlers.on_body`. The outcome says whether a handler or the token stopped the body.
Result<HttpOutcome, ProtocolError> fetch_stream(const HttpClient& client, const url::Url& url,
                                                const HttpHandlers& handlers);

}  // namespace zyq::protocol
