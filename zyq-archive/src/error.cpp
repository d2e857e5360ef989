/*
 * Turns the ZIP reader's and the extractor's errors into their texts, and gives each ArchiveError
 * its cause chain.
 */
#include "zyq/archive/archive.hpp"

#include "zyq/common/text.hpp"

#include <fmt/format.h>

namespace zyq::archive {

std::string ZipError::message() const {
    switch (kind_) {
        case Kind::Io: return "i/o error";
        case Kind::Invalid: return fmt::format("invalid Zip archive: {}", detail_);
        case Kind::Unsupported: return fmt::format("unsupported Zip archive: {}", detail_);
    }
    // Reached only by a Kind value outside the enumerators.
    return {};
}

std::string ArchiveError::message() const {
    struct Visitor {
        std::string operator()(const Io& e) const { return fmt::format("I/O error: {}", e.error.message()); }
        std::string operator()(const Zip& e) const { return fmt::format("ZIP error: {}", e.error.message()); }
        std::string operator()(const UnsupportedFormat& e) const {
            // The path's native bytes need not be valid UTF-8, so they are converted lossily.
            return fmt::format("unsupported archive format for {}", text::from_utf8_lossy(e.path.native()));
        }
        std::string operator()(const UnsafePath& e) const {
            return fmt::format("unsafe archive entry path (traversal blocked): {}", e.path);
        }
        std::string operator()(const ExternalTool& e) const {
            return fmt::format("external tool failed: {}", e.stderr_text);
        }
    };
    return std::visit(Visitor{}, variant());
}

ErrorChain ArchiveError::chain() const {
    // Io and Zip name the wrapped error's own message as the cause; the other cases have no cause
    // and carry only the text.
    if (const auto* io = get<Io>()) return ErrorChain(message(), {io->error.message()});
    if (const auto* zip = get<Zip>()) return ErrorChain(message(), {zip->error.message()});
    return ErrorChain(message());
}

}  // namespace zyq::archive
