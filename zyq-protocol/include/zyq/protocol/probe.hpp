#pragma once
// What a server says about a URL before a download: size, range support, name, validators.
#include "zyq/common/result.hpp"
#include "zyq/protocol/error.hpp"
#include "zyq/protocol/http_client.hpp"
#include "zyq/url/url.hpp"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace zyq::protocol {

struct ProbeInfo {
    std::optional<std::uint64_t> total_size;
    url::Url final_url;                       // the URL that answered, after redirects
    std::optional<std::string> file_name;     // never empty when present
    std::optional<std::string> content_type;
    std::optional<std::string> etag;           // exactly as sent
    std::optional<std::string> last_modified;  // exactly as sent
    bool accepts_ranges = false;
    bool resumable = false;  // accepts_ranges and total_size known
    // The size a 2xx HEAD answer gave, kept when the ranged probe's answer replaced that
    // answer without a size of its own: a body without a length that ends before it was cut.
    std::optional<std::uint64_t> head_size;
};

// Success for "http" and "https"; UnsupportedScheme with the scheme otherwise.
Result<void, ProtocolError> ensure_http_scheme(const url::Url& url);

// Reads a response head into a ProbeInfo. `partial`: the head is the 206 answer to a range
// request; the size then comes from the Content-Range total alone, and ranges count as served.
ProbeInfo parse_probe_response(const HttpResponseHead& head, bool partial);

// The ranged probe: GET with "Range: bytes=0-0" and User-Agent "ZYQ/0.1.0", body left unread.
// 404 is NotFound, a status outside 200-299 HttpStatus naming `url` (without its password).
// With `stall_limit`, a server silent for that long ends the request (see HttpHandlers).
Result<ProbeInfo, ProtocolError> probe_request(const HttpClient& client, const url::Url& url,
                                               const CancellationToken* cancel = nullptr,
                                               std::optional<std::chrono::milliseconds> stall_limit = {});

}  // namespace zyq::protocol
