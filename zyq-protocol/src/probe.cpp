#include "zyq/protocol/probe.hpp"

#include "zyq/common/text.hpp"
#include "zyq/protocol/filename.hpp"

#include <string_view>

namespace zyq::protocol {

namespace {

// A header value counts only when it is visible ASCII, spaces and tabs.
std::optional<std::string_view> counting_value(const HttpResponseHead& head, std::string_view name) {
    auto v = head.header(name);
    if (!v) return std::nullopt;
    for (unsigned char c : *v)
        if (!(c == '\t' || (c >= 0x20 && c <= 0x7E))) return std::nullopt;
    return v;
}

// An optional '+', then decimal digits that fit in 64 bits; nothing else.
std::optional<std::uint64_t> read_number(std::string_view s) {
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    std::uint64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        auto d = static_cast<std::uint64_t>(c - '0');
        if (v > (UINT64_MAX - d) / 10) return std::nullopt;
        v = v * 10 + d;
    }
    return v;
}

std::optional<std::uint64_t> content_range_total(std::string_view value) {
    value = text::trim(value);
    auto slash = value.rfind('/');
    if (slash == std::string_view::npos) return std::nullopt;
    return read_number(text::trim(value.substr(slash + 1)));
}

std::string_view strip_quotes(std::string_view s) {
    while (!s.empty() && s.front() == '"') s.remove_prefix(1);
    while (!s.empty() && s.back() == '"') s.remove_suffix(1);
    return s;
}

// The name a Content-Disposition value gives, sanitised; empty when it gives none.
std::string name_from_disposition(std::string_view value) {
    std::vector<std::string_view> parts;
    for (std::size_t start = 0;;) {
        auto semi = value.find(';', start);
        parts.push_back(text::trim(value.substr(start, semi == std::string_view::npos ? semi : semi - start)));
        if (semi == std::string_view::npos) break;
        start = semi + 1;
    }
    constexpr std::string_view extended = "filename*=";
    for (auto part : parts) {
        if (part.substr(0, extended.size()) != extended) continue;
        std::string_view v = strip_quotes(text::trim(part.substr(extended.size())));
        if (auto q = v.find("''"); q != std::string_view::npos) {
            v = v.substr(q + 2);
            v = v.substr(0, v.find("''"));
        }
        if (v.empty()) continue;
        return sanitize_filename(percent_decode_lossy(v));
    }
    constexpr std::string_view plain = "filename=";
    for (auto part : parts) {
        if (part.substr(0, plain.size()) != plain) continue;
        std::string_view v = strip_quotes(text::trim(part.substr(plain.size())));
        if (v.empty()) continue;
        return sanitize_filename(v);
    }
    return {};
}

std::optional<std::string> as_text(std::optional<std::string_view> v) {
    if (!v) return std::nullopt;
    return std::string(*v);
}

}  // namespace

Result<void, ProtocolError> ensure_http_scheme(const url::Url& url) {
    auto scheme = url.scheme();
    if (scheme == "http" || scheme == "https") return {};
    return make_err(ProtocolError(ProtocolError::UnsupportedScheme{std::string(scheme)}));
}

ProbeInfo parse_probe_response(const HttpResponseHead& head, bool partial) {
    ProbeInfo info;
    info.final_url = head.url;

    auto accept_ranges = counting_value(head, "Accept-Ranges");
    bool ranges_flag = accept_ranges && accept_ranges->size() == 5 && text::ascii_lowercase(*accept_ranges) == "bytes";

    std::optional<std::uint64_t> range_total;
    if (auto v = counting_value(head, "Content-Range")) range_total = content_range_total(*v);
    std::optional<std::uint64_t> length;
    if (auto v = counting_value(head, "Content-Length")) length = read_number(*v);

    if (auto v = counting_value(head, "Content-Disposition")) {
        std::string name = name_from_disposition(*v);
        if (!name.empty()) info.file_name = std::move(name);
    }
    if (!info.file_name) info.file_name = filename_from_url(info.final_url);

    info.content_type = as_text(counting_value(head, "Content-Type"));
    info.etag = as_text(counting_value(head, "ETag"));
    info.last_modified = as_text(counting_value(head, "Last-Modified"));

    // A 206 answer to the one-byte probe carries Content-Length 1: only Content-Range says how
    // large the resource is.
    info.total_size = partial ? range_total : length;
    info.accepts_ranges = partial || ranges_flag;
    info.resumable = info.accepts_ranges && info.total_size.has_value();
    return info;
}

Result<ProbeInfo, ProtocolError> probe_request(const HttpClient& client, const url::Url& url,
                                               const CancellationToken* cancel,
                                               std::optional<std::chrono::milliseconds> stall_limit) {
    HttpRequest request;
    request.method = "GET";
    request.url = url;
    request.headers = {{"Range", "bytes=0-0"}, {"User-Agent", std::string(kUserAgent)}};

    std::optional<HttpResponseHead> head;
    HttpHandlers handlers;
    handlers.on_head = [&](const HttpResponseHead& h) {
        head = h;
        return false;  // the body stays unread
    };
    handlers.cancel = cancel;
    handlers.stall_limit = stall_limit;
    auto sent = client.send(request, handlers);
    if (!sent.ok()) return make_err(std::move(sent.error()));
    if (!head) return make_err(ProtocolError::http("no response head"));

    if (head->status >= 200 && head->status <= 299) return parse_probe_response(*head, head->status == 206);
    return make_err(ProtocolError::from_status(head->status, url));
}

}  // namespace zyq::protocol
