#pragma once
// Answers each request of the running service: metadata checks, routing by method, and the
// result's adjustment to the request's protocol version.
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "zyq/common/cancellation.hpp"
#include "zyq/mcp/message.hpp"
#include "zyq/mcp/protocol.hpp"

namespace zyq::mcp {

// What the last "initialize" request left for later requests: the protocol version they fall
// back on when they carry none of their own.
class ClientInfo {
public:
    std::optional<std::string> protocol_version() const {
        std::shared_lock lock(m_);
        return version_;
    }
    void record(std::string protocol_version) {
        std::unique_lock lock(m_);
        version_ = std::move(protocol_version);
    }

private:
    mutable std::shared_mutex m_;
    std::optional<std::string> version_;
};

using Answer = std::variant<Json, RpcError>;  // a result or an error

// The checks every method but "initialize" passes first: an unsupported version in "_meta",
// then the two metadata entries where they are required.
std::optional<RpcError> check_request_metadata(std::string_view method, const Json* meta);

// The initialize answer: the server information with the negotiated version.
Json initialize_result(const Json& params);

// The "server/discover" result.
Json discovery_result();

// Dispatches one request. Only "tools/call" waits (on the IPC exchange, abandoned when `cancel`
// fires); the request's params are consumed. A tool call's answer from the application is
// counted in `share` (see relay_tool_call).
boost::asio::awaitable<Answer> dispatch_request(Request request, const McpServer& server, ClientInfo& client,
                                                CancellationToken cancel,
                                                std::shared_ptr<ipc::BudgetShare> share = nullptr);

// The same for every method but "tools/call", without waiting.
Answer dispatch_immediate(Request& request, ClientInfo& client);

// Whether the request's answer waits on the application: only a tool call's does.
inline bool waits_on_application(const Request& request) { return request.method == "tools/call"; }

}  // namespace zyq::mcp
