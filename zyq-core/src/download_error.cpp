#include "zyq/core/types.hpp"

#include <fmt/format.h>

namespace zyq::core {

namespace {

// A string in double quotes with quotes, backslashes and control characters escaped.
std::string debug_quote(std::string_view s) {
    std::string out = "\"";
    for (unsigned char c : s) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\0': out += "\\0"; break;
            default:
                if (c < 0x20 || c == 0x7f) out += fmt::format("\\u{{{:x}}}", c);
                else out.push_back(static_cast<char>(c));
        }
    }
    out.push_back('"');
    return out;
}

}  // namespace

std::string DownloadError::message() const {
    struct V {
        std::string operator()(const Protocol& e) const { return fmt::format("protocol error: {}", e.error.message()); }
        std::string operator()(const Io& e) const { return fmt::format("I/O error: {}", e.error.message()); }
        std::string operator()(const Checksum& e) const { return fmt::format("checksum error: {}", e.error.message()); }
        std::string operator()(const InsufficientDiskSpace& e) const {
            return fmt::format("insufficient disk space: need {} bytes, available {} bytes", e.required, e.available);
        }
        std::string operator()(const Paused&) const { return "download paused"; }
        std::string operator()(const Failed& e) const { return fmt::format("download failed after retries: {}", e.text); }
    };
    return std::visit(V{}, v_);
}

std::string DownloadError::debug() const {
    struct V {
        std::string operator()(const Protocol& e) const { return fmt::format("Protocol({})", e.error.debug()); }
        std::string operator()(const Io& e) const { return fmt::format("Io({})", e.error.debug()); }
        std::string operator()(const Checksum& e) const { return fmt::format("Checksum({})", e.error.debug()); }
        std::string operator()(const InsufficientDiskSpace& e) const {
            return fmt::format("InsufficientDiskSpace {{ required: {}, available: {} }}", e.required, e.available);
        }
        std::string operator()(const Paused&) const { return "Paused"; }
        std::string operator()(const Failed& e) const { return fmt::format("Failed({})", debug_quote(e.text)); }
    };
    return std::visit(V{}, v_);
}

std::string download_error_message(const DownloadError& error) { return error.message(); }

}  // namespace zyq::core
