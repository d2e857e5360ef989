/*
 * Turns one line of input into a single Incoming: Request, Notification, ClientResponse, Skipped
 * or Invalid. classify_line drops one leading byte order mark, lets a strict reader check the
 * nesting without building anything, and only then parses a tree for classify_value.
 * classify_value requires "jsonrpc" to be "2.0" and the id to be a string or an integer. It checks
 * each standard method's params against the tables here. Lines that name no standard method and
 * carry no id are mostly skipped rather than refused. debug_form renders a result for logging from
 * its scalars alone.
 */
#include "zyq/mcp/message.hpp"

#include "zyq/common/json_reader.hpp"

#include <algorithm>
#include <array>

namespace zyq::mcp {

namespace {

// One such mark is removed from the start of a line; a line that still starts with one after that
// is Skipped.
constexpr std::string_view kBom = "\xEF\xBB\xBF";

// Deeper JSON is no message of ours. Without a bound, one line of 16 MiB of "[" builds
// millions of nested values (over a gigabyte) before it fails to parse.
constexpr std::size_t kMaxNesting = 128;

// The strict reader walks the line first and builds nothing; a line it refuses, for its
// nesting or as no JSON at all, is never handed to the tree parser.
bool is_json_within_nesting(std::string_view text) {
    // The limit names the first container refused.
    json::Reader r(text, json::ReaderOptions{kMaxNesting + 1});
    // Both must succeed, skip_value over one value and finish over what follows; a false from
    // either makes classify_line return Skipped.
    return r.skip_value() && r.finish();
}

// Requests of the standard, in either direction, including the newer housekeeping ones.
constexpr std::array<std::string_view, 26> kStandardRequests = {
    "initialize",          "ping",
    "completion/complete", "logging/setLevel",
    "prompts/get",         "prompts/list",
    "resources/list",      "resources/templates/list",
    "resources/read",      "resources/subscribe",
    "resources/unsubscribe", "resources/directory/read",
    "tools/call",          "tools/list",
    "tasks/get",           "tasks/result",
    "tasks/list",          "tasks/cancel",
    "tasks/update",        "sampling/createMessage",
    "roots/list",          "elicitation/create",
    "server/discover",     "subscriptions/listen",
    "skills/list",         "skills/get"};

// A name from this table that arrives with an id is never taken as a request.
constexpr std::array<std::string_view, 11> kStandardNotifications = {
    "notifications/cancelled",
    "notifications/initialized",
    "notifications/progress",
    "notifications/message",
    "notifications/roots/list_changed",
    "notifications/resources/updated",
    "notifications/resources/list_changed",
    "notifications/tools/list_changed",
    "notifications/prompts/list_changed",
    "notifications/elicitation/complete",
    "notifications/tasks/status"};

// A linear search; the tables hold at most 26 names.
template <std::size_t N>
bool contains(const std::array<std::string_view, N>& names, std::string_view name) {
    return std::find(names.begin(), names.end(), name) != names.end();
}

bool is_standard_request(std::string_view m) { return contains(kStandardRequests, m); }
bool is_standard_notification(std::string_view m) { return contains(kStandardNotifications, m); }

// Unlike the member in protocol.cpp, this one checks no type: each caller here has already made
// sure `object` is an object.
const Json* member(const Json& object, std::string_view key) {
    auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

// A null, float, boolean or structured id is not usable, so the answer to such a message carries a
// null id.
bool is_id(const Json& v) { return v.is_string() || v.is_number_integer(); }

// absent_or accepts a missing key, while has below requires the key.
bool absent_or(const Json& object, std::string_view key, bool (*pred)(const Json&)) {
    const Json* v = member(object, key);
    return v == nullptr || pred(*v);
}
bool is_string(const Json& v) { return v.is_string(); }
bool is_object(const Json& v) { return v.is_object(); }
bool is_object_or_null(const Json& v) { return v.is_object() || v.is_null(); }
bool is_string_or_null(const Json& v) { return v.is_string() || v.is_null(); }
bool has(const Json& object, std::string_view key, bool (*pred)(const Json&)) {
    const Json* v = member(object, key);
    return v != nullptr && pred(*v);
}

// Whether `params` fits what the standard gives for this request method. Methods outside
// the standard take any params.
bool request_params_fit(std::string_view method, const Json& params) {
    if (!is_standard_request(method)) return true;
    // A missing "params" arrives here as null. Methods in need_params refuse it: "tools/list" with
    // no params fits, while "tools/call" with no params does not.
    if (params.is_null()) {
        static constexpr std::array<std::string_view, 11> need_params = {
            "initialize",    "tools/call",          "prompts/get",      "resources/read",
            "resources/subscribe", "resources/unsubscribe", "completion/complete", "logging/setLevel",
            "tasks/get",     "tasks/result",        "tasks/cancel"};
        return !contains(need_params, method);
    }
    // From here on the params must be an object, and "_meta", if present, must be an object too.
    if (!params.is_object() || !absent_or(params, "_meta", is_object)) return false;
    if (method == "initialize") {
        const Json* info = member(params, "clientInfo");
        // An initialize request needs a string protocolVersion, capabilities that pass
        // is_well_formed_capabilities, and a clientInfo object with string name and version.
        return has(params, "protocolVersion", is_string) && has(params, "capabilities", is_well_formed_capabilities) &&
               info != nullptr && info->is_object() && has(*info, "name", is_string) &&
               has(*info, "version", is_string);
    }
    // "arguments" may be absent, null or an object.
    if (method == "tools/call" || method == "prompts/get")
        return has(params, "name", is_string) && absent_or(params, "arguments", is_object_or_null);
    if (method == "resources/read" || method == "resources/subscribe" || method == "resources/unsubscribe")
        return has(params, "uri", is_string);
    if (method == "completion/complete") return has(params, "ref", is_object) && has(params, "argument", is_object);
    if (method == "logging/setLevel") return has(params, "level", is_string);
    if (method == "tasks/get" || method == "tasks/result" || method == "tasks/cancel")
        return has(params, "taskId", is_string);
    // The paginated lists take a cursor that is absent, null or a string.
    if (method == "tools/list" || method == "prompts/list" || method == "resources/list" ||
        method == "resources/templates/list" || method == "tasks/list")
        return absent_or(params, "cursor", is_string_or_null);
    // Every other standard request, such as ping, accepts any object as params.
    return true;
}

// Only called for names in kStandardNotifications. cancelled needs an id-shaped requestId,
// progress needs an id-shaped progressToken and a numeric progress, and the others take null or an
// object.
bool notification_params_fit(std::string_view method, const Json& params) {
    if (method == "notifications/cancelled")
        return params.is_object() && has(params, "requestId", is_id) && absent_or(params, "reason", is_string_or_null);
    if (method == "notifications/progress")
        return params.is_object() && has(params, "progressToken", is_id) &&
               has(params, "progress", [](const Json& v) { return v.is_number(); });
    return params.is_null() || params.is_object();
}

Incoming classify_value(Json&& j) {
    if (!j.is_object()) return Invalid{nullptr};
    const Json* method = member(j, "method");
    const Json* id = member(j, "id");
    // usable_id is null when the id is missing or has the wrong type, and is what an Invalid
    // result carries.
    Json usable_id = (id != nullptr && is_id(*id)) ? *id : Json(nullptr);
    const Json* version = member(j, "jsonrpc");
    // The member must equal the string "2.0"; a number or a missing member fails.
    const bool jsonrpc = version != nullptr && *version == "2.0";
    const std::string m = (method != nullptr && method->is_string()) ? method->get<std::string>() : std::string();

    // The params are moved out of `j`, so `j` must not be read for them afterwards. A missing
    // member leaves `params` null.
    if (jsonrpc && method != nullptr && method->is_string()) {
        Json params;
        if (auto it = j.find("params"); it != j.end()) params = std::move(*it);
        // With an id present, a request needs a usable id, a name that is not a standard
        // notification, and params that fit. Any other case falls through to the checks below.
        if (id != nullptr) {
            if (is_id(*id) && !is_standard_notification(m) && request_params_fit(m, params))
                return Request{std::move(usable_id), m, std::move(params)};
        } else if (is_standard_notification(m)) {
            if (notification_params_fit(m, params)) return Notification{m, std::move(params)};
        } else if (!is_standard_request(m)) {
            return Skipped{};  // a notification outside the standard: taken without an answer
        }
    } else if (jsonrpc && method == nullptr && id != nullptr && is_id(*id)) {
        // Any "result" member counts, whatever its value. Otherwise the "error" member must be an
        // object with an integer code and a string message.
        if (member(j, "result") != nullptr) return ClientResponse{std::move(usable_id), false};
        const Json* error = member(j, "error");
        if (error != nullptr && error->is_object() &&
            has(*error, "code", [](const Json& v) { return v.is_number_integer(); }) && has(*error, "message", is_string))
            return ClientResponse{std::move(usable_id), true};
    }

    // Not a message of the standard.
    if (method != nullptr && method->is_string()) {
        // These checks also catch lines whose "jsonrpc" is missing or wrong. {"method":"foo"} is
        // Skipped, but {"method":"ping"} without jsonrpc is Invalid.
        if (m.starts_with("notifications/") && !is_standard_notification(m)) return Skipped{};
        if (id == nullptr && !is_standard_notification(m) && !is_standard_request(m)) return Skipped{};
    }
    // This carries the id when it was usable, so the error answer can name the request; otherwise
    // the id is null.
    return Invalid{std::move(usable_id)};
}

}  // namespace

// Null unless the params are an object whose "_meta" is also an object.
const Json* Request::meta() const {
    if (!params.is_object()) return nullptr;
    auto it = params.find("_meta");
    return (it != params.end() && it->is_object()) ? &*it : nullptr;
}

Incoming classify_line(std::string_view line) {
    // An empty line is skipped without any answer.
    if (line.empty()) return Skipped{};
    if (line.starts_with(kBom)) {
        line.remove_prefix(kBom.size());
        // The JSON reader would skip a second mark; the framing allows only one.
        if (line.starts_with(kBom)) return Skipped{};
    }
    // Parsing happens in two passes, so the tree parser never sees text that is too deep.
    if (!is_json_within_nesting(line)) return Skipped{};
    // Because exceptions are off, a parse failure gives a discarded value instead of a throw.
    Json j = Json::parse(line, nullptr, /*allow_exceptions=*/false);
    if (j.is_discarded()) return Skipped{};
    return classify_value(std::move(j));
}

// Skipped results and Invalid results both render as "Invalid". Json(...).dump() quotes and
// escapes the method name.
std::string debug_form(const Incoming& message) {
    // Only the scalars: the params of a message from outside may nest arbitrarily deep.
    if (auto* n = std::get_if<Notification>(&message)) return "Notification { method: " + Json(n->method).dump() + " }";
    if (auto* r = std::get_if<ClientResponse>(&message))
        return std::string(r->is_error ? "Error" : "Response") + " { id: " + r->id.dump() + " }";
    if (auto* q = std::get_if<Request>(&message))
        return "Request { id: " + q->id.dump() + ", method: " + Json(q->method).dump() + " }";
    return "Invalid";
}

}  // namespace zyq::mcp
