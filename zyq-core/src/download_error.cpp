/*
 * Turns a DownloadError into text in two forms: message() for people and debug() for a structured
 * dump. Each one visits the error's variant with a local visitor struct, and std::visit needs a
 * call operator for every alternative, so a new kind of error must be added to both visitors. The
 * wrapped protocol, I/O and checksum errors give their own message or debug text.
 */
#include "zyq/core/types.hpp"

#include "zyq/common/text.hpp"

#include <fmt/format.h>

namespace zyq::core {

// Gives a label for the kind of error followed by the wrapped error's own message. Paused carries
// no detail.
std::string DownloadError::message() const {
    struct V {
        std::string operator()(const Protocol& e) const { return fmt::format("protocol error: {}", e.error.message()); }
        std::string operator()(const Io& e) const { return fmt::format("I/O error: {}", e.error.message()); }
        std::string operator()(const Checksum& e) const { return fmt::format("checksum error: {}", e.error.message()); }
        std::string operator()(const InsufficientDiskSpace& e) const {
            // For example, required 1000 and available 200 gives "insufficient disk space: need
            // 1000 bytes, available 200 bytes".
            return fmt::format("insufficient disk space: need {} bytes, available {} bytes", e.required, e.available);
        }
        std::string operator()(const Paused&) const { return "download paused"; }
        std::string operator()(const Failed& e) const { return fmt::format("download failed after retries: {}", e.text); }
    };
    return std::visit(V{}, variant());
}

std::string DownloadError::debug() const {
    struct V {
        std::string operator()(const Protocol& e) const { return fmt::format("Protocol({})", e.error.debug()); }
        std::string operator()(const Io& e) const { return fmt::format("Io({})", e.error.debug()); }
        std::string operator()(const Checksum& e) const { return fmt::format("Checksum({})", e.error.debug()); }
        std::string operator()(const InsufficientDiskSpace& e) const {
            // The doubled braces are fmt escapes for literal braces, giving "InsufficientDiskSpace
            // { required: 1000, available: 200 }".
            return fmt::format("InsufficientDiskSpace {{ required: {}, available: {} }}", e.required, e.available);
        }
        std::string operator()(const Paused&) const { return "Paused"; }
        std::string operator()(const Failed& e) const { return fmt::format("Failed({})", text::debug_quote(e.text)); }
    };
    return std::visit(V{}, variant());
}

}  // namespace zyq::core
