#include "zyq/browser_host/browser_request.hpp"

#include <algorithm>
#include <array>
#include <type_traits>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "zyq/common/json_reader.hpp"
#include "zyq/common/json_writer.hpp"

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

// The fields set aside, as the text of one record in the form they came in: the checked
// JSON of each value, joined again.
std::string record_text(const SetAside& rest) {
    std::string text(1, rest.array_form ? '[' : '{');
    const auto separate = [&text] {
        if (text.size() > 1) text += ',';
    };
    if (rest.array_form) {
        for (const auto raw : rest.elements) {
            separate();
            text += raw;
        }
    } else {
        for (const auto& [key, raw] : rest.members) {
            separate();
            json::write_string(key, text);
            text += ':';
            text += raw;
        }
    }
    text += rest.array_form ? ']' : '}';
    return text;
}

// Its messages are the reader's without the position, which points into text of our own.
Result<BrowserRequest, RequestError> add_download(const SetAside& rest) {
    static constexpr json::Reader::Field kFields[] = {{"url"}, {"filename", false}, {"path", false}};
    AddDownload request;
    const std::string text = record_text(rest);
    json::Reader r(text);
    const bool ok = r.read_record("struct variant BrowserRequest::AddDownload", kFields, [&](std::size_t i) {
        switch (i) {
            case 0: return r.read_string(request.url);
            case 1: return r.read_optional_string(request.filename);
            default: return r.read_optional_string(request.path);
        }
    });
    if (!ok) return fail(r.error().text);
    if (rest.element_count > 3) return fail(too_many_elements(rest.element_count, 3));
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
