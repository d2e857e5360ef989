/*
 * Holds the server's side of the protocol. It checks and negotiates versions and builds the
 * initialize result. It also constructs the JSON-RPC errors and the result and error envelopes.
 * is_well_formed_capabilities and missing_metadata check the client capabilities and per-request
 * _meta that message.cpp and the handshake rely on. Versions are compared as strings against
 * kPerRequestMetadataVersion.
 */
#include "zyq/mcp/protocol.hpp"

#include <algorithm>

#include "zyq/common/version.hpp"

namespace zyq::mcp {

// A linear search through SUPPORTED_PROTOCOL_VERSIONS.
bool is_supported_version(std::string_view version) {
    return std::find(SUPPORTED_PROTOCOL_VERSIONS.begin(), SUPPORTED_PROTOCOL_VERSIONS.end(), version) !=
           SUPPORTED_PROTOCOL_VERSIONS.end();
}

// The comparison is lexicographic on the strings. Any version that sorts at or after
// kPerRequestMetadataVersion counts as current.
bool is_current_protocol(std::string_view version) { return version >= kPerRequestMetadataVersion; }

// Only "tools" is advertised, as an empty object.
Json server_capabilities() { return Json{{"tools", Json::object()}}; }

Json server_identity() { return Json{{"name", kServerName}, {"version", kVersion}}; }

Json server_info() {
    Json info = Json::object();
    info["protocolVersion"] = DEFAULT_PROTOCOL_VERSION;
    info["capabilities"] = server_capabilities();
    info["serverInfo"] = server_identity();
    info["instructions"] = kServerInstructions;
    return info;
}

// The answer keeps `requested` if it is both older than current and supported. Otherwise it uses
// `offered` if that is older than current. Failing both, it takes the greatest supported version
// older than current.
std::string negotiate_version(std::string_view requested, std::string_view offered) {
    // The handshake exists only before the per-request-metadata protocol, so the answer is
    // always an earlier version.
    if (!is_current_protocol(requested) && is_supported_version(requested)) return std::string(requested);
    if (!is_current_protocol(offered)) return std::string(offered);
    std::string_view best;
    for (auto v : SUPPORTED_PROTOCOL_VERSIONS)
        if (!is_current_protocol(v)) best = std::max(best, v);
    return std::string(best);
}

RpcError invalid_request() { return {kInvalidRequest, "Invalid request", std::nullopt}; }

// The error message is the bare method name.
RpcError method_not_found(std::string_view method) { return {kMethodNotFound, std::string(method), std::nullopt}; }

RpcError server_busy() {
    return {kServerBusy, "Server busy; retry once a request in progress has ended", std::nullopt};
}

// The data echoes the requested value as given, together with every supported version in table
// order.
RpcError unsupported_version(const Json& requested) {
    Json supported = Json::array();
    for (auto v : SUPPORTED_PROTOCOL_VERSIONS) supported.push_back(v);
    Json data = Json::object();
    data["requested"] = requested;
    data["supported"] = std::move(supported);
    return {kUnsupportedProtocolVersion, "Unsupported protocol version", std::move(data)};
}

namespace {

// A non-object yields null here, so optional_member treats the key as absent on a non-object.
const Json* member(const Json& object, std::string_view key) {
    if (!object.is_object()) return nullptr;
    auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

// Absent, or present with the given shape.
template <class Pred>
bool optional_member(const Json& object, std::string_view key, Pred pred) {
    const Json* v = member(object, key);
    return v == nullptr || pred(*v);
}

}  // namespace

// Only the keys listed here are checked, and any other key passes. "experimental" must map names
// to objects, and "roots" may hold only a boolean listChanged.
bool is_well_formed_capabilities(const Json& c) {
    if (!c.is_object()) return false;
    auto is_object = [](const Json& v) { return v.is_object(); };
    auto experimental = [](const Json& v) {
        if (!v.is_object()) return false;
        for (const auto& [k, e] : v.items())
            if (!e.is_object()) return false;
        return true;
    };
    auto roots = [](const Json& v) {
        return v.is_object() && optional_member(v, "listChanged", [](const Json& b) { return b.is_boolean(); });
    };
    return optional_member(c, "experimental", experimental) && optional_member(c, "roots", roots) &&
           optional_member(c, "sampling", is_object) && optional_member(c, "elicitation", is_object) &&
           optional_member(c, "tasks", is_object) && optional_member(c, "extensions", is_object);
}

// A null meta reports both fields. The protocol version is always listed before the capabilities.
std::vector<std::string_view> missing_metadata(const Json* meta) {
    std::vector<std::string_view> missing;
    const Json* version = meta ? member(*meta, kMetaProtocolVersion) : nullptr;
    if (version == nullptr || !version->is_string()) missing.push_back(kMetaProtocolVersion);
    const Json* caps = meta ? member(*meta, kMetaClientCapabilities) : nullptr;
    if (caps == nullptr || !is_well_formed_capabilities(*caps)) missing.push_back(kMetaClientCapabilities);
    return missing;
}

// For example, both fields missing gives "...fields: " followed by the two key names joined by ",
// ", under kInvalidParams.
RpcError missing_metadata_error(const std::vector<std::string_view>& missing) {
    std::string message = "request _meta is missing or has malformed required fields: ";
    for (std::size_t i = 0; i < missing.size(); ++i) {
        if (i > 0) message += ", ";
        message += missing[i];
    }
    return {kInvalidParams, std::move(message), std::nullopt};
}

Json result_message(const Json& id, Json result) {
    Json m = Json::object();
    m["jsonrpc"] = "2.0";
    m["id"] = id;
    m["result"] = std::move(result);
    return m;
}

// The "data" member is written only when the error carries some.
Json error_message(const Json& id, const RpcError& error) {
    Json e = Json::object();
    e["code"] = error.code;
    e["message"] = error.message;
    if (error.data) e["data"] = *error.data;
    Json m = Json::object();
    m["jsonrpc"] = "2.0";
    m["id"] = id;
    m["error"] = std::move(e);
    return m;
}

}  // namespace zyq::mcp
