/*
 * Formats an error followed by its causes under "Caused by:". A single cause is indented four
 * spaces without a number. Several causes are numbered, with the index right-aligned in five
 * columns, and their continuation lines are indented to match.
 */
#include "zyq/common/error_chain.hpp"

#include <fmt/format.h>

namespace zyq {

namespace {
// Appends `text`, indenting every line after the first by `indent` spaces.
void append_indented(std::string& out, const std::string& text, std::size_t indent) {
    for (char c : text) {
        out.push_back(c);
        if (c == '\n') out.append(indent, ' ');
    }
}
}  // namespace

std::string format_error_chain(const ErrorChain& chain) {
    std::string out = chain.text();
    const auto& causes = chain.causes();
    if (causes.empty()) return out;
    out += "\n\nCaused by:";
    if (causes.size() == 1) {
        out += "\n    ";
        append_indented(out, causes.front(), 4);
        return out;
    }
    for (std::size_t i = 0; i < causes.size(); ++i) {
        // For example, index 0 gives "    0: ", seven characters, so indent 7 aligns the following
        // lines.
        out += fmt::format("\n{:>5}: ", i);
        append_indented(out, causes[i], 7);
    }
    return out;
}

}  // namespace zyq
