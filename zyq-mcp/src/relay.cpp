/*
 * Maps a tool call to a request to the application over IPC and returns its outcome as a tool
 * result. tool_request checks the name and arguments and either builds the IPC request or gives an
 * error result at once. relay_tool_call sends the request with the client's cancellation and a
 * response-budget share. tool_result turns a transport failure, an application error or a success
 * into text. tool_result_json wraps that text as the tool-call result body.
 */
#include "zyq/mcp/relay.hpp"

#include <memory>

namespace zyq::mcp {

namespace {

// The text of a string-valued argument, when the key holds a JSON string.
const std::string* string_argument(const Json& arguments, std::string_view key) {
    // Returns null when the arguments are not an object, the key is missing, or its value is not a
    // string. The pointer stays valid only while `arguments` does.
    if (!arguments.is_object()) return nullptr;
    auto it = arguments.find(key);
    if (it == arguments.end() || !it->is_string()) return nullptr;
    return &it->get_ref<const std::string&>();
}

ToolResult error_result(std::string text) { return {std::move(text), true}; }

}  // namespace

std::variant<ipc::IpcRequest, ToolResult> tool_request(std::string_view name, const Json& arguments) {
    if (name == "get_status") return ipc::IpcRequest{ipc::Status{}};
    if (name == "list_downloads") return ipc::IpcRequest{ipc::List{}};
    if (name == "add_download") {
        const std::string* url = string_argument(arguments, "url");
        if (url == nullptr) return error_result("missing 'url' parameter");
        // A "filename" that is not a string is ignored, as if absent; the third field always stays
        // empty.
        ipc::AddDownload add{*url, std::nullopt, std::nullopt};
        if (const std::string* filename = string_argument(arguments, "filename")) add.filename = *filename;
        return ipc::IpcRequest{std::move(add)};
    }
    // All three tools require a string "id".
    if (name == "pause_download" || name == "resume_download" || name == "remove_download") {
        const std::string* id = string_argument(arguments, "id");
        if (id == nullptr) return error_result("missing 'id' parameter");
        if (name == "pause_download") return ipc::IpcRequest{ipc::Pause{*id}};
        if (name == "resume_download") return ipc::IpcRequest{ipc::Resume{*id}};
        // remove_download is sent as a Cancel.
        return ipc::IpcRequest{ipc::Cancel{*id}};
    }
    return error_result("unknown tool: " + std::string(name));
}

ToolResult tool_result(const ipc::IpcResult& outcome) {
    // A failed exchange is reported separately from an Error the application sent back.
    if (!outcome.ok()) return error_result("ZYQ app is not reachable over IPC: " + outcome.error().message());
    if (const auto* e = std::get_if<ipc::Error>(&outcome.value())) return error_result(e->message);
    // On success, the text is the reply as indented JSON.
    return {ipc::to_indented_json(outcome.value()), false};
}

boost::asio::awaitable<ToolResult> relay_tool_call(const McpServer& server, std::string name, Json arguments,
                                                   CancellationToken cancel, std::shared_ptr<ipc::BudgetShare> share) {
    // The request is built from the arguments before the next line releases them.
    auto request = tool_request(name, arguments);
    arguments = Json();  // while the call waits, it keeps only what it sends
    if (auto* answered = std::get_if<ToolResult>(&request)) co_return std::move(*answered);
    // Declared first, so that the answer is gone when it is given back.
    if (!share) share = std::make_shared<ipc::BudgetShare>(server.response_budget);
    const auto outcome = co_await ipc::async_send_request(server.endpoint, std::get<ipc::IpcRequest>(std::move(request)),
                                                          std::move(cancel), share);
    co_return tool_result(outcome);
}

// The result always holds one text item, and isError mirrors the ToolResult.
Json tool_result_json(const ToolResult& result) {
    Json item = Json::object();
    item["type"] = "text";
    item["text"] = result.text;
    Json r = Json::object();
    r["content"] = Json::array();
    r["content"].push_back(std::move(item));
    r["isError"] = result.is_error;
    return r;
}

}  // namespace zyq::mcp
