#pragma once
// A request from the browser extension: a JSON object tagged by its "type" key (or an array
// whose first element is the tag), and the IPC request it becomes.
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "zyq/common/result.hpp"
#include "zyq/ipc/messages.hpp"

namespace zyq::browser_host {

struct Ping {
    bool operator==(const Ping&) const = default;
};
struct Status {
    bool operator==(const Status&) const = default;
};
struct AddDownload {
    std::string url;
    std::optional<std::string> filename;
    std::optional<std::string> path;
    bool operator==(const AddDownload&) const = default;
};
using BrowserRequest = std::variant<Ping, Status, AddDownload>;

// Why a body is no request: the reader's one-line message, such as
// "unknown variant `Ping`, expected one of `ping`, `status`, `add_download` at line 1 column 14".
struct RequestError {
    std::string message;
};

// Reads the whole body in two phases: first as JSON with at most 128 levels of nesting,
// finding the tag (messages with a position); then the tag's fields (messages without one).
Result<BrowserRequest, RequestError> read_browser_request(std::string_view body);

ipc::IpcRequest to_ipc_request(const BrowserRequest& request);

}  // namespace zyq::browser_host
