#pragma once
// The messages of the desktop application's IPC channel and their JSON and debug forms.
//
// Requests and responses are externally tagged: a unit variant is its name as a JSON string,
// any other variant an object whose one key is the variant's name.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "zyq/common/result.hpp"

namespace zyq::ipc {

// ---- requests, in declaration order

struct Ping {};
struct AddDownload {
    std::string url;
    std::optional<std::string> path;
    std::optional<std::string> filename;
};
struct Pause {
    std::string id;
};
struct Resume {
    std::string id;
};
struct Cancel {
    std::string id;
};
struct List {};
struct Status {};
struct Quit {};

using IpcRequest = std::variant<Ping, AddDownload, Pause, Resume, Cancel, List, Status, Quit>;

// ---- responses, in declaration order

struct DownloadSummary {
    std::string id;
    std::string url;
    std::string file_name;
    std::string status;
    std::optional<std::uint64_t> total_bytes;  // absent while the application does not know it
    std::uint64_t downloaded_bytes = 0;
    std::uint64_t speed_bps = 0;

    bool operator==(const DownloadSummary&) const = default;
};

struct Ok {
    bool operator==(const Ok&) const = default;
};
struct Pong {
    std::string version;
    bool operator==(const Pong&) const = default;
};
struct Added {
    std::string id;
    bool operator==(const Added&) const = default;
};
struct Error {
    std::string message;
    bool operator==(const Error&) const = default;
};
struct Downloads {
    std::vector<DownloadSummary> items;
    bool operator==(const Downloads&) const = default;
};
struct AppStatus {
    std::string version;
    std::uint32_t active = 0;
    std::uint32_t queued = 0;
    std::uint64_t total_speed_bps = 0;
    bool operator==(const AppStatus&) const = default;
};

using IpcResponse = std::variant<Ok, Pong, Added, Error, Downloads, AppStatus>;

// The reader's one-line message, such as "missing field `id` at line 1 column 12".
struct ResponseParseError {
    std::string message;
};

// Compact JSON of the request, without a line feed.
std::string serialize_request(const IpcRequest& request);

// Reads one response line (already trimmed).
Result<IpcResponse, ResponseParseError> parse_response(std::string_view text);

// The response as indented JSON (two spaces a level, no final line feed).
std::string to_indented_json(const IpcResponse& response);

// A list of downloads as one compact JSON array.
std::string to_compact_json(const std::vector<DownloadSummary>& downloads);

// The one-line debug text: `AppStatus { version: "1.0", active: 2, queued: 0, total_speed_bps: 0 }`.
std::string debug_text(const IpcResponse& response);

}  // namespace zyq::ipc
