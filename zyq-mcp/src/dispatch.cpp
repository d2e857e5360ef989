#include "zyq/mcp/dispatch.hpp"

#include "zyq/mcp/catalogue.hpp"
#include "zyq/mcp/relay.hpp"

namespace zyq::mcp {

namespace {

const Json* member(const Json* object, std::string_view key) {
    if (object == nullptr || !object->is_object()) return nullptr;
    auto it = object->find(key);
    return it == object->end() ? nullptr : &*it;
}

// The version named in "_meta", when it is a string.
std::optional<std::string> meta_version(const Json* meta) {
    const Json* v = member(meta, kMetaProtocolVersion);
    if (v == nullptr || !v->is_string()) return std::nullopt;
    return v->get<std::string>();
}

// Earlier protocols know no "resultType"; the current one also wants caching hints on lists.
Json tools_list_result(bool current) {
    Json tools = Json::array();
    for (auto& t : tool_catalogue()) tools.push_back(std::move(t));
    Json r = Json::object();
    if (current) {
        r["resultType"] = "complete";
        r["ttlMs"] = 0;
        r["cacheScope"] = "private";
    }
    r["tools"] = std::move(tools);
    return r;
}

Json tools_call_result(const ToolResult& result, bool current) {
    Json body = tool_result_json(result);
    if (!current) return body;
    Json r = Json::object();
    r["resultType"] = "complete";
    r["content"] = std::move(body["content"]);
    r["isError"] = std::move(body["isError"]);
    return r;
}

}  // namespace

std::optional<RpcError> check_request_metadata(std::string_view method, const Json* meta) {
    const Json* version = member(meta, kMetaProtocolVersion);
    if (version != nullptr && version->is_string()) {
        const auto& v = version->get_ref<const std::string&>();
        if (!is_supported_version(v)) return unsupported_version(*version);
    }
    const bool required =
        method == "server/discover" ||
        (version != nullptr && version->is_string() && is_current_protocol(version->get_ref<const std::string&>()));
    if (required) {
        auto missing = missing_metadata(meta);
        if (!missing.empty()) return missing_metadata_error(missing);
    }
    return std::nullopt;
}

Json initialize_result(const Json& params) {
    Json info = server_info();
    const Json* requested = member(&params, "protocolVersion");
    const std::string offered = info["protocolVersion"].get<std::string>();
    info["protocolVersion"] =
        negotiate_version(requested != nullptr && requested->is_string() ? requested->get_ref<const std::string&>() : "",
                          offered);
    return info;
}

Json discovery_result() {
    Json versions = Json::array();
    for (auto v : SUPPORTED_PROTOCOL_VERSIONS) versions.push_back(v);
    Json meta = Json::object();
    meta[std::string(kMetaServerInfo)] = server_identity();
    Json r = Json::object();
    r["resultType"] = "complete";
    r["supportedVersions"] = std::move(versions);
    r["capabilities"] = server_capabilities();
    r["instructions"] = kServerInstructions;
    r["ttlMs"] = 0;
    r["cacheScope"] = "private";
    r["_meta"] = std::move(meta);
    return r;
}

namespace {

// After the metadata checks: whether the request runs on the current protocol.
bool on_current_protocol(const Request& request, const ClientInfo& client) {
    auto version = meta_version(request.meta());
    if (!version) version = client.protocol_version();
    return version && is_current_protocol(*version);
}

}  // namespace

Answer dispatch_immediate(Request& request, ClientInfo& client) {
    const std::string& method = request.method;
    if (method == "initialize") {
        // Recorded as sent: later requests without metadata take the version the client asked for.
        client.record(request.params["protocolVersion"].get<std::string>());
        return initialize_result(request.params);
    }
    if (auto refused = check_request_metadata(method, request.meta())) return *refused;
    const bool current = on_current_protocol(request, client);
    if (method == "ping") {
        if (current) return method_not_found(method);
        return Json::object();
    }
    if (method == "tools/list") return tools_list_result(current);
    if (method == "server/discover") return discovery_result();
    // No completions, logging, prompts, resources, subscriptions, tasks or skills: the
    // method's name, exactly as received, is the message.
    return method_not_found(method);
}

boost::asio::awaitable<Answer> dispatch_request(Request request, const McpServer& server, ClientInfo& client,
                                                CancellationToken cancel, std::shared_ptr<ipc::BudgetShare> share) {
    if (request.method != "tools/call") co_return dispatch_immediate(request, client);
    if (auto refused = check_request_metadata(request.method, request.meta())) co_return *refused;
    const bool current = on_current_protocol(request, client);
    std::string name = request.params["name"].get<std::string>();
    Json arguments;
    if (auto it = request.params.find("arguments"); it != request.params.end()) arguments = std::move(*it);
    // A call may wait on the application for long: the rest of the params, parsed into far more
    // than their bytes when a client fills them, is not kept meanwhile.
    request.params = Json();
    const ToolResult result = co_await relay_tool_call(server, std::move(name), std::move(arguments), std::move(cancel), std::move(share));
    co_return tools_call_result(result, current);
}

}  // namespace zyq::mcp
