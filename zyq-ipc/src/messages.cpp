#include "zyq/ipc/messages.hpp"

#include "zyq/common/json_reader.hpp"
#include "zyq/common/json_writer.hpp"
#include "zyq/common/text.hpp"

#include <array>
#include <iterator>

#include <fmt/format.h>

namespace zyq::ipc {

void write_json_string(std::string_view text, std::string& out) { json::write_string(text, out); }

// ---------------------------------------------------------------------------------------------
// Requests

namespace {

void write_id_variant(std::string_view name, const std::string& id, std::string& out) {
    out += '{';
    write_json_string(name, out);
    out += ":{";
    write_json_string("id", out);
    out += ':';
    write_json_string(id, out);
    out += "}}";
}

}  // namespace

std::string serialize_request(const IpcRequest& request) {
    std::string out;
    out.reserve(128);
    struct Write {
        std::string& out;
        void operator()(const Ping&) const { write_json_string("Ping", out); }
        void operator()(const List&) const { write_json_string("List", out); }
        void operator()(const Status&) const { write_json_string("Status", out); }
        void operator()(const Quit&) const { write_json_string("Quit", out); }
        void operator()(const Pause& r) const { write_id_variant("Pause", r.id, out); }
        void operator()(const Resume& r) const { write_id_variant("Resume", r.id, out); }
        void operator()(const Cancel& r) const { write_id_variant("Cancel", r.id, out); }
        void operator()(const AddDownload& r) const {
            out += '{';
            write_json_string("AddDownload", out);
            out += ":{";
            write_json_string("url", out);
            out += ':';
            write_json_string(r.url, out);
            out += ',';
            write_json_string("path", out);
            out += ':';
            json::write_optional_string(r.path, out);
            out += ',';
            write_json_string("filename", out);
            out += ':';
            json::write_optional_string(r.filename, out);
            out += "}}";
        }
    };
    std::visit(Write{out}, request);
    return out;
}

// ---------------------------------------------------------------------------------------------
// Responses

namespace {

constexpr std::array<std::string_view, 6> kVariants = {"Ok", "Pong", "Added", "Error", "Downloads", "AppStatus"};
enum : std::size_t { kOk, kPong, kAdded, kError, kDownloads, kAppStatus };

bool read_summary(json::Reader& r, DownloadSummary& s) {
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

bool read_content(json::Reader& r, std::size_t variant, IpcResponse& out) {
    switch (variant) {
        case kOk:
            out = Ok{};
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
            if (!r.read_string(e.message)) return false;
            out = std::move(e);
            return true;
        }
        case kDownloads: {
            Downloads d;
            if (!r.begin_array("a sequence")) return false;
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

Result<IpcResponse, JsonError> parse_response(std::string_view text) {
    json::Reader r(text);
    IpcResponse response = Ok{};
    auto failed = [&r] { return make_err(JsonError{r.error().message()}); };
    json::Reader::TagForm form;
    std::size_t variant = 0;
    if (!r.begin_enum(form) || !r.read_variant(form, kVariants, variant)) return failed();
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
// Writers

namespace {

void indent(std::string& out, int level) { out.append(static_cast<std::size_t>(level) * 2, ' '); }

// One member line without its comma: `"key": ` then the value the caller appends.
void key_line(std::string& out, int level, std::string_view key) {
    indent(out, level);
    write_json_string(key, out);
    out += ": ";
}

void indented_summary(std::string& out, int level, const DownloadSummary& s) {
    out += "{\n";
    const std::string_view texts[][2] = {{"id", s.id}, {"url", s.url}, {"file_name", s.file_name}, {"status", s.status}};
    for (const auto& kv : texts) {
        key_line(out, level + 1, kv[0]);
        write_json_string(kv[1], out);
        out += ",\n";
    }
    key_line(out, level + 1, "total_bytes");
    json::write_optional_u64(s.total_bytes, out);
    out += ",\n";
    key_line(out, level + 1, "downloaded_bytes");
    json::write_u64(s.downloaded_bytes, out);
    out += ",\n";
    key_line(out, level + 1, "speed_bps");
    json::write_u64(s.speed_bps, out);
    out += '\n';
    indent(out, level);
    out += '}';
}

}  // namespace

std::string to_indented_json(const IpcResponse& response) {
    std::string out;
    struct Write {
        std::string& out;
        void operator()(const Ok&) const { write_json_string("Ok", out); }
        void operator()(const Pong& p) const { one_field("Pong", "version", p.version); }
        void operator()(const Added& a) const { one_field("Added", "id", a.id); }
        void operator()(const Error& e) const {
            out += "{\n";
            key_line(out, 1, "Error");
            write_json_string(e.message, out);
            out += "\n}";
        }
        void operator()(const Downloads& d) const {
            out += "{\n";
            key_line(out, 1, "Downloads");
            if (d.items.empty()) {
                out += "[]";
            } else {
                out += "[\n";
                for (std::size_t i = 0; i < d.items.size(); ++i) {
                    indent(out, 2);
                    indented_summary(out, 2, d.items[i]);
                    out += i + 1 < d.items.size() ? ",\n" : "\n";
                }
                indent(out, 1);
                out += ']';
            }
            out += "\n}";
        }
        void operator()(const AppStatus& s) const {
            out += "{\n";
            key_line(out, 1, "AppStatus");
            out += "{\n";
            key_line(out, 2, "version");
            write_json_string(s.version, out);
            out += ",\n";
            key_line(out, 2, "active");
            json::write_u64(s.active, out);
            out += ",\n";
            key_line(out, 2, "queued");
            json::write_u64(s.queued, out);
            out += ",\n";
            key_line(out, 2, "total_speed_bps");
            json::write_u64(s.total_speed_bps, out);
            out += '\n';
            indent(out, 1);
            out += "}\n}";
        }
        void one_field(std::string_view variant, std::string_view key, const std::string& value) const {
            out += "{\n";
            key_line(out, 1, variant);
            out += "{\n";
            key_line(out, 2, key);
            write_json_string(value, out);
            out += '\n';
            indent(out, 1);
            out += "}\n}";
        }
    };
    std::visit(Write{out}, response);
    return out;
}

std::string to_compact_json(const std::vector<DownloadSummary>& downloads) {
    std::string out = "[";
    for (std::size_t i = 0; i < downloads.size(); ++i) {
        const DownloadSummary& s = downloads[i];
        if (i > 0) out += ',';
        out += "{\"id\":";
        write_json_string(s.id, out);
        out += ",\"url\":";
        write_json_string(s.url, out);
        out += ",\"file_name\":";
        write_json_string(s.file_name, out);
        out += ",\"status\":";
        write_json_string(s.status, out);
        out += ",\"total_bytes\":";
        json::write_optional_u64(s.total_bytes, out);
        out += ",\"downloaded_bytes\":";
        json::write_u64(s.downloaded_bytes, out);
        out += ",\"speed_bps\":";
        json::write_u64(s.speed_bps, out);
        out += '}';
    }
    out += ']';
    return out;
}

// ---------------------------------------------------------------------------------------------
// Debug text

namespace {

void debug_summary(std::string& out, const DownloadSummary& s) {
    fmt::format_to(std::back_inserter(out), "DownloadSummary {{ id: {}, url: {}, file_name: {}, status: {}, total_bytes: ",
                   text::debug_quote(s.id), text::debug_quote(s.url), text::debug_quote(s.file_name),
                   text::debug_quote(s.status));
    if (s.total_bytes) fmt::format_to(std::back_inserter(out), "Some({})", *s.total_bytes);
    else out += "None";
    fmt::format_to(std::back_inserter(out), ", downloaded_bytes: {}, speed_bps: {} }}", s.downloaded_bytes, s.speed_bps);
}

}  // namespace

std::string debug_text(const IpcResponse& response) {
    struct Debug {
        std::string operator()(const Ok&) const { return "Ok"; }
        std::string operator()(const Pong& p) const { return fmt::format("Pong {{ version: {} }}", text::debug_quote(p.version)); }
        std::string operator()(const Added& a) const { return fmt::format("Added {{ id: {} }}", text::debug_quote(a.id)); }
        std::string operator()(const Error& e) const { return fmt::format("Error({})", text::debug_quote(e.message)); }
        std::string operator()(const Downloads& d) const {
            std::string out = "Downloads([";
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
