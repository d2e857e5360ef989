#pragma once
// One incoming line, read as a JSON-RPC 2.0 message of the MCP standard.
#include <string>
#include <string_view>
#include <variant>

#include "zyq/mcp/protocol.hpp"

namespace zyq::mcp {

struct Request {
    Json id;             // a string or an integer
    std::string method;
    Json params;         // null when absent
    // The request's "_meta" object, or null.
    const Json* meta() const;
};
struct Notification {
    std::string method;
    Json params;  // null when absent
};
// A response or an error object sent by the client; never answered.
struct ClientResponse {
    Json id;
    bool is_error = false;
};
// A line that is no message and is left unanswered.
struct Skipped {};
// A line answered with "Invalid request"; `id` is the line's usable id, else null.
struct Invalid {
    Json id;
};

using Incoming = std::variant<Skipped, Invalid, Request, Notification, ClientResponse>;

// Classifies one line (line feed and carriage return already removed). A leading UTF-8
// byte-order mark is skipped; empty lines, non-JSON and unknown notifications are Skipped.
Incoming classify_line(std::string_view line);

// The debug form shown when a message arrives where an initialize request was expected.
std::string debug_form(const Incoming& message);

}  // namespace zyq::mcp
