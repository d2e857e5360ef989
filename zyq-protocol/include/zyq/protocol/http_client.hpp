#pragma once
// The HTTP/HTTPS client every command uses: one configuration, a shared connection pool,
// requests from many threads at once.
#include "zyq/common/cancellation.hpp"
#include "zyq/common/result.hpp"
#include "zyq/common/version.hpp"
#include "zyq/protocol/error.hpp"
#include "zyq/url/url.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zyq::protocol {

inline const std::string kUserAgent = "ZYQ/" + std::string(kVersion);

struct HttpClientOptions {
    std::optional<std::string> proxy{};
    std::optional<std::string> user_agent{};
    std::optional<std::string> local_address{};  // an IPv4 or IPv6 address text
};

// The head of the final response (after redirects).
struct HttpResponseHead {
    std::uint16_t status = 0;
    url::Url url{};  // the URL that answered
    std::vector<std::pair<std::string, std::string>> headers{};  // in arrival order, names as sent

    // The first value of a header, name compared ignoring ASCII case.
    std::optional<std::string_view> header(std::string_view name) const;
};

struct HttpRequest {
    std::string method = "GET";  // "GET" or "HEAD"
    url::Url url{};
    // Headers of this request; one named like a default header (User-Agent) replaces it.
    std::vector<std::pair<std::string, std::string>> headers{};
};

// Callbacks of one request. Both run on the calling thread; an exception either throws ends
// the transfer and leaves send() as it was thrown.
struct HttpHandlers {
    // Called once with the final head before any body byte. Return false to stop the transfer
    // there (send() then returns the head with `aborted` set).
    std::function<bool(const HttpResponseHead&)> on_head;
    // Called with each piece of the body as it arrives (a view into the client's buffer).
    // Return false to stop the transfer.
    std::function<bool(std::span<const char>)> on_body;
    // When set, cancelling the token stops the transfer at once, even while the connection is
    // stalled (the cancel wakes the transfer's wait).
    const CancellationToken* cancel = nullptr;
    // When set, a transfer that receives nothing for this long ends with an `Http` error that
    // names the stall. Time spent inside on_head and on_body does not count: a caller that holds
    // the transfer back (a speed limit, a full write queue) is not a silent server.
    std::optional<std::chrono::milliseconds> stall_limit{};
};

struct HttpOutcome {
    HttpResponseHead head;
    bool aborted = false;  // a handler or the token stopped the transfer
};

class HttpClient {
public:
    virtual ~HttpClient() = default;
    // Sends one request and streams the answer to the handlers. An error means the request
    // could not be sent, the head did not arrive, or the body broke off (always `Http`).
    // Any status is returned as a head, not as an error.
    virtual Result<HttpOutcome, ProtocolError> send(const HttpRequest& request, const HttpHandlers& handlers) const = 0;
};

using HttpClientPtr = std::shared_ptr<const HttpClient>;

// Builds the client: User-Agent "ZYQ/0.1.0" (or options.user_agent), connect timeout 20 s,
// at most 10 redirects (http and https only), at most 16 idle connections per host,
// HTTP/1.1 only, no Accept-Encoding, the proxy of options.proxy or else the environment's.
Result<HttpClientPtr, ProtocolError> build_http_client(const HttpClientOptions& options);

}  // namespace zyq::protocol
