#pragma once
// A scripted HTTP/1.1 server on 127.0.0.1 for tests. It serves byte arrays per path (HEAD, single
// byte ranges, 206/416), redirects, and per-request scripts: other statuses, connections dropped
// after some body bytes, stalls, ignored ranges. Every request is logged.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zyq::test {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// One request as the server received it.
struct LoggedRequest {
    std::uint64_t connection = 0;  // 1 for the first accepted connection, 2 for the next, ...
    std::string method{};
    std::string target{};  // as sent: path and query
    std::string path{};    // target without the query
    HeaderList headers{};  // in arrival order, names as sent

    // The first value of a header, name compared ignoring ASCII case.
    std::optional<std::string> header(std::string_view name) const;
    std::optional<std::string> range() const { return header("Range"); }
    std::optional<std::string> user_agent() const { return header("User-Agent"); }
};

// How a body is delimited.
enum class Framing {
    Length,   // Content-Length
    Chunked,  // Transfer-Encoding: chunked
    Close,    // neither header; the connection closes after the body
};

// How one path serves its bytes. Defaults: ranges honoured and advertised, Content-Length.
struct FileOptions {
    bool accept_ranges_header = true;  // send "Accept-Ranges: bytes"
    bool ignore_range = false;         // answer 200 with the whole body even to a Range request
                                       // (as also when an If-Range no longer matches etag/last_modified)
    std::optional<std::string> etag{};
    std::optional<std::string> last_modified{};
    std::optional<std::string> content_disposition{};
    std::optional<std::string> content_type{};
    Framing framing = Framing::Length;
    std::optional<std::uint64_t> drop_after{};  // every GET: close the connection after N body bytes
    std::uint64_t throttle_bps = 0;           // 0: as fast as possible
    HeaderList headers{};                       // extra headers, sent as given
};

// A scripted answer for one request; unset fields leave the path's normal behaviour.
struct Reply {
    std::optional<unsigned> status{};  // answer this status with a short text body instead of the file
    std::optional<std::uint64_t> drop_after{};          // close after N body bytes
    std::optional<std::chrono::milliseconds> stall{};   // after the head, wait this long, then go on
    bool stall_until_stop = false;                    // after the head, hang until the server stops
    // After N body bytes, wait `stall` and go on or, without `stall`, hang until the server stops.
    std::optional<std::uint64_t> stall_after{};
    std::optional<bool> ignore_range{};
    HeaderList headers{};  // extra headers for this answer
    // When set, these bytes are written verbatim as the whole answer and the connection closes.
    std::optional<std::string> raw{};
};

class HttpServer {
public:
    HttpServer();  // listens on 127.0.0.1, port chosen by the system
    ~HttpServer();  // stops: stalled answers end, open connections close
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    std::uint16_t port() const;
    // "http://127.0.0.1:<port>" followed by `path`.
    std::string url(std::string_view path) const;

    // Serves `bytes` at `path` (replacing what was there). Paths are matched as sent, undecoded
    // ("/a%20b"), without the query.
    void add_file(std::string path, std::string bytes, FileOptions options = {});
    // Answers `from` with `status` and "Location: <to>" (`to` as given: a path or a whole URL).
    void add_redirect(std::string from, std::string to, unsigned status = 302);
    // The next `times` requests for `path` whose method is `method` ("" = any) get `reply`.
    // Entries are used in the order they were added.
    void script(std::string path, std::string method, Reply reply, std::size_t times = 1);
    // Called for every request as it arrives (on a server thread), before it is answered.
    void on_request(std::function<void(const LoggedRequest&)> hook);

    std::vector<LoggedRequest> requests() const;
    std::vector<LoggedRequest> requests(std::string_view path, std::string_view method = "") const;
    std::size_t request_count(std::string_view path, std::string_view method = "") const;
    void clear_log();

    std::uint64_t connections_accepted() const;
    std::uint64_t peak_connections() const;       // most connections open at once
    std::uint64_t peak_active_requests() const;   // most requests being answered at once

    // Stops accepting and ends every connection (the destructor does this too).
    void stop();

    struct Impl;

private:
    std::shared_ptr<Impl> impl_;
};

}  // namespace zyq::test
