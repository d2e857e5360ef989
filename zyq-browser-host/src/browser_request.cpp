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

// The keys of add_download's fields; every other key is ignored by every type.
bool is_field_key(std::string_view key) { return key == "url" || key == "filename" || key == "path"; }

// What the first phase leaves for the second, as the text of each value: only what a type can
// use is kept, so a large member that no type reads costs no memory.
struct SetAside {
    bool array_form = false;
    // Object form: the field keys in the order they stand, up to the first repeat of one
    // (the second phase stops there at the latest).
    std::vector<std::pair<std::string, std::string_view>> members;
    bool repeat_seen = false;
    // Array form: how many elements follow the tag, and the first three of them.
    std::size_t element_count = 0;
    std::vector<std::string_view> elements;

    void add_member(std::string key, std::string_view raw) {
        if (repeat_seen || !is_field_key(key)) return;
        for (const auto& m : members) repeat_seen |= m.first == key;
        members.emplace_back(std::move(key), raw);
    }
};

Result<BrowserRequest, RequestError> fail(std::string message) { return make_err(RequestError{std::move(message)}); }

// "invalid length 4, expected 3 elements in sequence"
std::string too_many_elements(std::size_t found, std::size_t taken) {
    return fmt::format("invalid length {}, expected {} element{} in sequence", found, taken, taken == 1 ? "" : "s");
}

// A string field from its checked JSON text; otherwise `error` gets the type message,
// without the position.
bool string_field(std::string_view raw, std::string& out, std::string& error) {
    json::Reader r(raw);
    if (r.read_string(out, "a string")) return true;
    error = r.error().text;
    return false;
}

// Null, or a string field.
bool optional_string_field(std::string_view raw, std::optional<std::string>& out, std::string& error) {
    json::Reader r(raw);
    if (r.read_optional_string(out, "a string")) return true;
    error = r.error().text;
    return false;
}

Result<BrowserRequest, RequestError> add_download(const SetAside& rest) {
    AddDownload request;
    std::string error;
    if (rest.array_form) {
        constexpr std::string_view kExpecting = "struct variant BrowserRequest::AddDownload with 3 elements";
        const auto& e = rest.elements;
        if (e.empty()) return fail(fmt::format("invalid length 0, expected {}", kExpecting));
        if (!string_field(e[0], request.url, error)) return fail(error);
        if (e.size() < 2) return fail(fmt::format("invalid length 1, expected {}", kExpecting));
        if (!optional_string_field(e[1], request.filename, error)) return fail(error);
        if (e.size() < 3) return fail(fmt::format("invalid length 2, expected {}", kExpecting));
        if (!optional_string_field(e[2], request.path, error)) return fail(error);
        if (rest.element_count > 3) return fail(too_many_elements(rest.element_count, 3));
        return BrowserRequest{std::move(request)};
    }

    bool seen_url = false, seen_filename = false, seen_path = false;
    for (const auto& [key, raw] : rest.members) {
        bool* seen = key == "url" ? &seen_url : key == "filename" ? &seen_filename : &seen_path;
        if (*seen) return fail(fmt::format("duplicate field `{}`", key));
        *seen = true;
        if (key == "url") {
            if (!string_field(raw, request.url, error)) return fail(error);
        } else if (!optional_string_field(raw, key == "filename" ? request.filename : request.path, error)) {
            return fail(error);
        }
    }
    if (!seen_url) return fail("missing field `url`");
    return BrowserRequest{std::move(request)};
}

}  // namespace

Result<BrowserRequest, RequestError> read_browser_request(std::string_view body) {
    // Phase one: the whole body checked as JSON, the tag found and checked; every other
    // member is checked as a value would be read, and only what phase two can use is kept.
    // Its messages carry the position.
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
                std::string_view raw;
                if (!r.check_value(&raw)) return false;
                if (rest.elements.size() < 3) rest.elements.push_back(raw);
                ++rest.element_count;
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
                    std::string_view raw;
                    if (!r.check_value(&raw)) return false;
                    rest.add_member(std::move(key), raw);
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
            if (rest.element_count > 0) return fail(too_many_elements(rest.element_count, 0));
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
