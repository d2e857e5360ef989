#pragma once
// The text form of a failed command: the outermost error with its causes.
#include <string>
#include <utility>
#include <vector>

namespace zyq {

// The outermost error's one-line text and the texts of its causes, nearest first.
// Typed errors of every component convert to this with their `chain()` member;
// a message-only error is `ErrorChain::message(text)`.
class ErrorChain {
public:
    ErrorChain() = default;
    ErrorChain(std::string text, std::vector<std::string> causes = {})
        : text_(std::move(text)), causes_(std::move(causes)) {}
    static ErrorChain message(std::string text) { return ErrorChain(std::move(text)); }

    // Puts `outer` on top: the current head becomes its nearest cause.
    ErrorChain wrapped_by(std::string outer) const {
        std::vector<std::string> causes;
        causes.reserve(causes_.size() + 1);
        causes.push_back(text_);
        causes.insert(causes.end(), causes_.begin(), causes_.end());
        return ErrorChain(std::move(outer), std::move(causes));
    }

    const std::string& text() const { return text_; }
    const std::vector<std::string>& causes() const { return causes_; }

private:
    std::string text_;
    std::vector<std::string> causes_;
};

// The chain as printed after "Error: " (without the "Error: " and the final line feed):
// the text; then, with causes, a blank line, "Caused by:" and each cause, indented by
// four spaces when alone, else numbered from 0 right-aligned in five columns.
std::string format_error_chain(const ErrorChain& chain);

}  // namespace zyq
