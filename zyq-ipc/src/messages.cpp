/*
 * Turns IPC requests into compact JSON and parses response text back into an IpcResponse, both in
 * an externally tagged shape: a variant without content is its bare name as a JSON string, and one
 * with content is a one-key object {"Name": content}. Requests are only written, while responses
 * are read, written back as indented or compact JSON, and rendered as debug text. Reading goes
 * through json::Reader in a fixed order: begin_enum reports the tag form, read_variant maps the
 * name to an index in kVariants, read_content reads the payload, and finish must then succeed for
 * the text to count as parsed.
 */
#include "zyq/ipc/messages.hpp"

#include "zyq/common/json_reader.hpp"
#include "zyq/common/json_writer.hpp"
#include "zyq/common/text.hpp"

#include <array>
#include <iterator>

#include <fmt/format.h>

namespace zyq::ipc {

// ---------------------------------------------------------------------------------------------
// Requests

namespace {

// A variant with content, {"Name": content}; `content` writes the content.
template <class Content>
void write_variant(json::Writer& w, std::string_view name, Content content) {
    // `content` is expected to write exactly one JSON value, which becomes the value of the single
    // key.
    w.begin_object().key(name);
    content();
    w.end_object();
}

// {"Name": {"key": "value"}}
void write_one_field_variant(json::Writer& w, std::string_view name, std::string_view key, std::string_view value) {
    write_variant(w, name, [&] { w.begin_object().key(key).string(value).end_object(); });
}

// The four requests without fields are written as bare strings; the others become objects, e.g.
// Pause with id "7" gives {"Pause":{"id":"7"}}.
void write(json::Writer& w, const IpcRequest& request) {
    struct Write {
        json::Writer& w;
        void operator()(const Ping&) const { w.string("Ping"); }
        void operator()(const List&) const { w.string("List"); }
        void operator()(const Status&) const { w.string("Status"); }
        void operator()(const Quit&) const { w.string("Quit"); }
        void operator()(const Pause& r) const { write_one_field_variant(w, "Pause", "id", r.id); }
        void operator()(const Resume& r) const { write_one_field_variant(w, "Resume", "id", r.id); }
        void operator()(const Cancel& r) const { write_one_field_variant(w, "Cancel", "id", r.id); }
        void operator()(const AddDownload& r) const {
            write_variant(w, "AddDownload", [&] {
                w.begin_object();
                w.key("url").string(r.url);
                w.key("path").optional_string(r.path);
                w.key("filename").optional_string(r.filename);
                w.end_object();
            });
        }
    };
    std::visit(Write{w}, request);
}

}  // namespace

std::string serialize_request(const IpcRequest& request) {
    std::string out;
    // Room is reserved up front so a short request needs no regrowth; a longer one (a long URL,
    // say) still grows normally.
    out.reserve(128);
    json::Writer w(out);
    write(w, request);
    return out;
}

// ---------------------------------------------------------------------------------------------
// Responses

namespace {

// kVariants and the enum below must stay in the same order: read_variant yields an index into
// kVariants, and read_content switches on these enumerators, so "Error" at index 3 is kError.
constexpr std::array<std::string_view, 6> kVariants = {"Ok", "Pong", "Added", "Error", "Downloads", "AppStatus"};
enum : std::size_t { kOk, kPong, kAdded, kError, kDownloads, kAppStatus };

bool read_summary(json::Reader& r, DownloadSummary& s) {
    // Each field's position in this array is the index the read_record callback receives, so the
    // switch cases below must follow the same order; index 6, speed_bps, falls to the default
    // case.
    static constexpr json::Reader::Field kFields[] = {
        {"id"}, {"url"}, {"file_name"}, {"status"}, {"total_bytes", false}, {"downloaded_bytes"}, {"speed_bps"},
    };
    return r.read_record("struct DownloadSummary", kFields, [&](std::size_t i) {
        switch (i) {
            case 0: return r.read_string(s.id);
            case 1: return r.read_string(s.url);
            case 2: return r.read_string(s.file_name);
            case 3: return r.read_string(s.status);
            case 4: return r.read_optional_u64(s.total_bytes);
            case 5: return r.read_u64(s.downloaded_bytes);
            default: return r.read_u64(s.speed_bps);
        }
    });
}

// `variant` comes from read_variant over kVariants, so the default case is kAppStatus. `out` is
// assigned only once a payload has been read in full, except for Ok, which is assigned before its
// null is checked.
bool read_content(json::Reader& r, std::size_t variant, IpcResponse& out) {
    switch (variant) {
        case kOk:
            out = Ok{};
            // Ok in object form is accepted only when its content is null.
            return r.read_null("unit");
        case kPong: {
            static constexpr json::Reader::Field kFields[] = {{"version"}};
            Pong p;
            if (!r.read_record("struct variant IpcResponse::Pong", kFields, [&](std::size_t) { return r.read_string(p.version); }))
                return false;
            out = std::move(p);
            return true;
        }
        case kAdded: {
            static constexpr json::Reader::Field kFields[] = {{"id"}};
            Added a;
            if (!r.read_record("struct variant IpcResponse::Added", kFields, [&](std::size_t) { return r.read_string(a.id); }))
                return false;
            out = std::move(a);
            return true;
        }
        case kError: {
            Error e;
            // Error carries a bare string as its content, not an object with named fields.
            if (!r.read_string(e.message)) return false;
            out = std::move(e);
            return true;
        }
        case kDownloads: {
            Downloads d;
            if (!r.begin_array("a sequence")) return false;
            // next_element reports a failure, the end of the array, or one more element; each
            // element is appended before it is read, and any failure returns false at once.
            for (;;) {
                const auto step = r.next_element();
                if (step == json::Reader::Step::Failed) return false;
                if (step == json::Reader::Step::End) break;
                if (!read_summary(r, d.items.emplace_back())) return false;
            }
            if (!r.end_array()) return false;
            out = std::move(d);
            return true;
        }
        default: {
            static constexpr json::Reader::Field kFields[] = {{"version"}, {"active"}, {"queued"}, {"total_speed_bps"}};
            AppStatus s;
            const bool ok = r.read_record("struct variant IpcResponse::AppStatus", kFields, [&](std::size_t i) {
                switch (i) {
                    case 0: return r.read_string(s.version);
                    case 1: return r.read_u32(s.active);
                    case 2: return r.read_u32(s.queued);
                    default: return r.read_u64(s.total_speed_bps);
                }
            });
            if (!ok) return false;
            out = std::move(s);
            return true;
        }
    }
}

}  // namespace

Result<IpcResponse, ResponseParseError> parse_response(std::string_view text) {
    json::Reader r(text);
    // Starts as Ok so that a bare "Ok" needs nothing more.
    IpcResponse response = Ok{};
    // The error text is whatever the reader recorded, so every path that ends in failed() needs a
    // failure recorded in `r` first.
    auto failed = [&r] { return make_err(ResponseParseError{r.error().message()}); };
    json::Reader::TagForm form;
    std::size_t variant = 0;
    if (!r.begin_enum(form) || !r.read_variant(form, kVariants, variant)) return failed();
    // With the bare-name form, e.g. the text "Pong", every variant except Ok is refused; the
    // failure is recorded in the reader and reported when finish runs below.
    if (form == json::Reader::TagForm::Unit) {
        // Only `Ok` carries nothing; the others need content that the bare name lacks.
        if (variant == kError || variant == kDownloads)
            r.fail_unpositioned(json::invalid_type_text("unit variant", "newtype variant"));
        else if (variant != kOk)
            r.fail_unpositioned(json::invalid_type_text("unit variant", "struct variant"));
    } else if (read_content(r, variant, response)) {
        (void)r.end_enum();
    }
    if (!r.finish()) return failed();
    return response;
}

// ---------------------------------------------------------------------------------------------
// Response writers

namespace {

// Key names and their order match kFields in read_summary, so this output has the shape that
// read_summary reads.
void write(json::Writer& w, const DownloadSummary& s) {
    w.begin_object();
    w.key("id").string(s.id);
    w.key("url").string(s.url);
    w.key("file_name").string(s.file_name);
    w.key("status").string(s.status);
    w.key("total_bytes").optional_number(s.total_bytes);
    w.key("downloaded_bytes").number(s.downloaded_bytes);
    w.key("speed_bps").number(s.speed_bps);
    w.end_object();
}

void write(json::Writer& w, const std::vector<DownloadSummary>& downloads) {
    w.begin_array();
    for (const DownloadSummary& s : downloads) write(w, s);
    w.end_array();
}

// The inverse of parse_response: each variant gets the same tag and content shape that
// read_content expects, e.g. Error becomes {"Error":"message"}.
void write(json::Writer& w, const IpcResponse& response) {
    struct Write {
        json::Writer& w;
        void operator()(const Ok&) const { w.string("Ok"); }
        void operator()(const Pong& p) const { write_one_field_variant(w, "Pong", "version", p.version); }
        void operator()(const Added& a) const { write_one_field_variant(w, "Added", "id", a.id); }
        void operator()(const Error& e) const { write_variant(w, "Error", [&] { w.string(e.message); }); }
        void operator()(const Downloads& d) const { write_variant(w, "Downloads", [&] { write(w, d.items); }); }
        void operator()(const AppStatus& s) const {
            write_variant(w, "AppStatus", [&] {
                w.begin_object();
                w.key("version").string(s.version);
                w.key("active").number(s.active);
                w.key("queued").number(s.queued);
                w.key("total_speed_bps").number(s.total_speed_bps);
                w.end_object();
            });
        }
    };
    std::visit(Write{w}, response);
}

}  // namespace

// Same shape as what parse_response reads, laid out with indentation.
std::string to_indented_json(const IpcResponse& response) {
    std::string out;
    json::Writer w(out, json::Writer::Layout::Indented);
    write(w, response);
    return out;
}

// Only the array of summaries is written, without the Downloads tag around it.
std::string to_compact_json(const std::vector<DownloadSummary>& downloads) {
    std::string out;
    json::Writer w(out);
    write(w, downloads);
    return out;
}

// ---------------------------------------------------------------------------------------------
// Debug text

namespace {

void debug_summary(std::string& out, const DownloadSummary& s) {
    // Doubled braces are fmt's escape for literal braces; the strings are passed through
    // debug_quote.
    fmt::format_to(std::back_inserter(out), "DownloadSummary {{ id: {}, url: {}, file_name: {}, status: {}, total_bytes: ",
                   text::debug_quote(s.id), text::debug_quote(s.url), text::debug_quote(s.file_name),
                   text::debug_quote(s.status));
    // An absent total is shown as None and a known one as Some(n), e.g. Some(1024).
    if (s.total_bytes) fmt::format_to(std::back_inserter(out), "Some({})", *s.total_bytes);
    else out += "None";
    fmt::format_to(std::back_inserter(out), ", downloaded_bytes: {}, speed_bps: {} }}", s.downloaded_bytes, s.speed_bps);
}

}  // namespace

// Each variant is rendered as its name followed by its fields in declaration order, with strings
// quoted through debug_quote.
std::string debug_text(const IpcResponse& response) {
    struct Debug {
        std::string operator()(const Ok&) const { return "Ok"; }
        std::string operator()(const Pong& p) const { return fmt::format("Pong {{ version: {} }}", text::debug_quote(p.version)); }
        std::string operator()(const Added& a) const { return fmt::format("Added {{ id: {} }}", text::debug_quote(a.id)); }
        std::string operator()(const Error& e) const { return fmt::format("Error({})", text::debug_quote(e.message)); }
        std::string operator()(const Downloads& d) const {
            std::string out = "Downloads([";
            // A ", " goes before every item except the first, so an empty list renders as
            // Downloads([]).
            for (std::size_t i = 0; i < d.items.size(); ++i) {
                if (i > 0) out += ", ";
                debug_summary(out, d.items[i]);
            }
            out += "])";
            return out;
        }
        std::string operator()(const AppStatus& s) const {
            return fmt::format("AppStatus {{ version: {}, active: {}, queued: {}, total_speed_bps: {} }}",
                               text::debug_quote(s.version), s.active, s.queued, s.total_speed_bps);
        }
    };
    return std::visit(Debug{}, response);
}

}  // namespace zyq::ipc
