#include "zyq/browser_host/browser_request.hpp"

#include <algorithm>
#include <array>
#include <type_traits>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "zyq/common/json_reader.hpp"

namespace zyq::browser_host {

namespace {

constexpr std::array<std::string_view, 3> kTags = {"ping", "status", "add_download"};
enum Tag : std::size_t { kPing, kStatus, kAddDownload };

// What the first phase leaves for the second: the members other than "type" (object form),
// or the elements after the tag (array form).
struct SetAside {
    bool array_form = false;
    json::Value::Object members;
    json::Value::Array elements;
};

Result<BrowserRequest, RequestError> fail(std::string message) { return make_err(RequestError{std::move(message)}); }

// "invalid length 4, expected 3 elements in sequence"
std::string too_many_elements(std::size_t found, std::size_t taken) {
    return fmt::format("invalid length {}, expected {} element{} in sequence", found, taken, taken == 1 ? "" : "s");
}

// A string field; nullopt (with `error` set) for any other type.
std::optional<std::string> string_field(const json::Value& v, std::string& error) {
    if (const auto* s = std::get_if<std::string>(&v.data)) return *s;
    error = json::invalid_type_text(json::describe(v), "a string");
    return std::nullopt;
}

// Null, or a string field.
bool optional_string_field(const json::Value& v, std::optional<std::string>& out, std::string& error) {
    if (std::holds_alternative<std::monostate>(v.data)) {
        out.reset();
        return true;
    }
    out = string_field(v, error);
    return out.has_value();
}

Result<BrowserRequest, RequestError> add_download(const SetAside& rest) {
    AddDownload request;
    std::string error;
    if (rest.array_form) {
        constexpr std::string_view kExpecting = "struct variant BrowserRequest::AddDownload with 3 elements";
        const auto& e = rest.elements;
        if (e.empty()) return fail(fmt::format("invalid length 0, expected {}", kExpecting));
        auto url = string_field(e[0], error);
        if (!url) return fail(error);
        request.url = std::move(*url);
        if (e.size() < 2) return fail(fmt::format("invalid length 1, expected {}", kExpecting));
        if (!optional_string_field(e[1], request.filename, error)) return fail(error);
        if (e.size() < 3) return fail(fmt::format("invalid length 2, expected {}", kExpecting));
        if (!optional_string_field(e[2], request.path, error)) return fail(error);
        if (e.size() > 3) return fail(too_many_elements(e.size(), 3));
        return BrowserRequest{std::move(request)};
    }

    bool seen_url = false, seen_filename = false, seen_path = false;
    for (const auto& [key, value] : rest.members) {
        bool* seen = key == "url" ? &seen_url : key == "filename" ? &seen_filename : key == "path" ? &seen_path : nullptr;
        if (!seen) continue;  // keys of no field are ignored
        if (*seen) return fail(fmt::format("duplicate field `{}`", key));
        *seen = true;
        if (key == "url") {
            auto url = string_field(value, error);
            if (!url) return fail(error);
            request.url = std::move(*url);
        } else if (!optional_string_field(value, key == "filename" ? request.filename : request.path, error)) {
            return fail(error);
        }
    }
    if (!seen_url) return fail("missing field `url`");
    return BrowserRequest{std::move(request)};
}

}  // namespace

Result<BrowserRequest, RequestError> read_browser_request(std::string_view body) {
    // Phase one: the whole body as JSON, the tag found and checked; every other member is
    // held as a value for phase two. Its messages carry the position.
    // The reader refuses the container that would open at depth 129.
    json::Reader r(body, json::ReaderOptions{129});
    std::optional<std::size_t> tag;
    SetAside rest;
    const auto read_tag = [&]() {
        std::string name;
        if (!r.read_string(name, "variant identifier")) return false;
        const auto it = std::find(kTags.begin(), kTags.end(), name);
        if (it == kTags.end()) return r.fail(json::unknown_variant_text(name, kTags));
        tag = static_cast<std::size_t>(it - kTags.begin());
        return true;
    };
    const auto phase_one = [&]() {
        json::Reader::Container kind;
        if (!r.begin_container(kind, "internally tagged enum BrowserRequest")) return false;
        if (kind == json::Reader::Container::Array) {
            rest.array_form = true;
            const auto step = r.next_element();
            if (step == json::Reader::Step::Failed) return false;
            if (step == json::Reader::Step::End) return r.fail("missing field `type`");
            if (!read_tag()) return false;
            for (;;) {
                const auto next = r.next_element();
                if (next == json::Reader::Step::Failed) return false;
                if (next == json::Reader::Step::End) break;
                if (!r.read_value(rest.elements.emplace_back())) return false;
            }
            if (!r.end_array()) return false;
        } else {
            for (;;) {
                std::string key;
                const auto next = r.next_key(key);
                if (next == json::Reader::Step::Failed) return false;
                if (next == json::Reader::Step::End) break;
                if (key == "type") {
                    if (tag) return r.fail("duplicate field `type`");
                    if (!read_tag()) return false;
                } else {
                    auto& member = rest.members.emplace_back();
                    member.first = std::move(key);
                    if (!r.read_value(member.second)) return false;
                }
            }
            if (!r.end_object()) return false;
            if (!tag) return r.fail("missing field `type`");
        }
        return r.finish();
    };
    if (!phase_one()) return fail(r.error().message());

    // Phase two: the tag's own fields, with messages that carry no position.
    switch (*tag) {
        case kPing:
        case kStatus:
            if (rest.array_form && !rest.elements.empty()) return fail(too_many_elements(rest.elements.size(), 0));
            if (*tag == kPing) return BrowserRequest{Ping{}};
            return BrowserRequest{Status{}};
        default:
            return add_download(rest);
    }
}

ipc::IpcRequest to_ipc_request(const BrowserRequest& request) {
    return std::visit(
        [](const auto& r) -> ipc::IpcRequest {
            using T = std::decay_t<decltype(r)>;
            if constexpr (std::is_same_v<T, Ping>) return ipc::Ping{};
            else if constexpr (std::is_same_v<T, Status>) return ipc::Status{};
            else return ipc::AddDownload{r.url, r.path, r.filename};
        },
        request);
}

}  // namespace zyq::browser_host
