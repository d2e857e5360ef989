#pragma once
// "tools/call": one tool call becomes one IPC request to the desktop application, and its
// answer (or the failure) one text item.
#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "zyq/common/cancellation.hpp"
#include "zyq/ipc/client.hpp"
#include "zyq/mcp/protocol.hpp"

namespace zyq::mcp {

struct ToolResult {
    std::string text;
    bool is_error = false;
};

// The request a call sends, or the result that answers it without contacting the application
// (an unknown tool, a missing argument). `arguments` is an object or null.
std::variant<ipc::IpcRequest, ToolResult> tool_request(std::string_view name, const Json& arguments);

// The result for the exchange's outcome.
ToolResult tool_result(const ipc::IpcResult& outcome);

// Relays one call over the server's endpoint. When `cancel` fires, the exchange is abandoned.
// The application's answer is counted in `share` (one of the server's response budget when none
// is given), which the caller may keep until what it built from the answer is gone.
boost::asio::awaitable<ToolResult> relay_tool_call(const McpServer& server, std::string name, Json arguments,
                                                   CancellationToken cancel,
                                                   std::shared_ptr<ipc::BudgetShare> share = nullptr);

// The tool result as the "tools/call" result object: {"content":[{"type":"text","text":...}],"isError":...}.
Json tool_result_json(const ToolResult& result);

}  // namespace zyq::mcp
