#pragma once
// An operating-system I/O error: an errno with the system's text, or a message of our own.
#include <cerrno>
#include <optional>
#include <string>

namespace zyq::platform {

class IoError {
public:
    // From an errno value: "No such file or directory (os error 2)".
    static IoError from_errno(int code);
    static IoError last() { return from_errno(errno); }
    // A message-only I/O error (no OS code): its text is the message alone.
    static IoError custom(std::string message);

    std::optional<int> code() const { return code_; }
    // The one-line text: strerror(code) + " (os error N)", or the custom message.
    std::string message() const;
    // Debug form: `Os { code: 2, kind: NotFound, message: "No such file or directory" }`
    // for OS errors, `Custom { kind: Other, error: "..." }` otherwise.
    std::string debug() const;

private:
    std::optional<int> code_;
    std::string custom_;
};

}  // namespace zyq::platform
