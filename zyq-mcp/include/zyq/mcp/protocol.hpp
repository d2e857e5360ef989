#pragma once
// The MCP wire vocabulary of zyq_mcp: protocol versions, the per-request metadata keys, the
// server information, and JSON-RPC answers.
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "zyq/ipc/client.hpp"
#include "zyq/ipc/response_budget.hpp"

namespace zyq::mcp {

using Json = nlohmann::ordered_json;

// Ascending; versions compare as byte strings, so this is also their date order.
inline constexpr std::array<std::string_view, 5> SUPPORTED_PROTOCOL_VERSIONS = {
    "2024-11-05", "2025-03-26", "2025-06-18", "2025-11-25", "2026-07-28"};
inline constexpr std::string_view DEFAULT_PROTOCOL_VERSION = "2026-07-28";
// From this version on there is no initialize handshake: every request carries its own metadata.
inline constexpr std::string_view kPerRequestMetadataVersion = "2026-07-28";

// The longest incoming line, its line feed included.
inline constexpr std::size_t MAX_LINE_LENGTH = 16777216;

// Keys that the standard reserves in a request's "_meta" and in the discovery result's "_meta".
inline constexpr std::string_view kMetaProtocolVersion = "io.modelcontextprotocol/protocolVersion";
inline constexpr std::string_view kMetaClientCapabilities = "io.modelcontextprotocol/clientCapabilities";
inline constexpr std::string_view kMetaServerInfo = "io.modelcontextprotocol/serverInfo";

inline constexpr std::string_view kServerName = "zyq-mcp";
inline constexpr std::string_view kServerInstructions = "Control Zyqora (ZYQ) downloads via MCP tools.";

// JSON-RPC error codes used here.
inline constexpr std::int64_t kInvalidRequest = -32600;
inline constexpr std::int64_t kMethodNotFound = -32601;
inline constexpr std::int64_t kInvalidParams = -32602;
// In the range that JSON-RPC leaves to servers.
inline constexpr std::int64_t kServerBusy = -32000;
inline constexpr std::int64_t kUnsupportedProtocolVersion = -32022;

// The server value: where tool calls are relayed. Read-only once built.
struct McpServer {
    ipc::IpcEndpoint endpoint = ipc::DefaultPipe{};
    // Shared by every tool call of the process: a call whose answer would go over it gets the
    // tool's error.
    std::shared_ptr<ipc::ResponseBudget> response_budget =
        std::make_shared<ipc::ResponseBudget>(ipc::kProcessResponseBudget);
};

bool is_supported_version(std::string_view version);
// On the per-request-metadata protocol (at or after kPerRequestMetadataVersion).
bool is_current_protocol(std::string_view version);

// The server information: {"protocolVersion", "capabilities", "serverInfo", "instructions"},
// stating DEFAULT_PROTOCOL_VERSION.
Json server_info();
Json server_capabilities();
Json server_identity();

// The version an initialize answer carries for the client's requested version.
std::string negotiate_version(std::string_view requested, std::string_view offered = DEFAULT_PROTOCOL_VERSION);

// A JSON-RPC error object's content.
struct RpcError {
    std::int64_t code = 0;
    std::string message;
    std::optional<Json> data;
};

RpcError invalid_request();
RpcError method_not_found(std::string_view method);
RpcError unsupported_version(const Json& requested);
// A request refused because the server holds all it may: the client may send it again later.
RpcError server_busy();

// Which of the two per-request metadata entries are missing or malformed (the version's key
// first); empty when "_meta" holds a string version and a well-formed capabilities object.
std::vector<std::string_view> missing_metadata(const Json* meta);
RpcError missing_metadata_error(const std::vector<std::string_view>& missing);

// A client capabilities object as the standard shapes it.
bool is_well_formed_capabilities(const Json& capabilities);

// The envelopes, written as compact lines by the service.
Json result_message(const Json& id, Json result);
Json error_message(const Json& id, const RpcError& error);

}  // namespace zyq::mcp
