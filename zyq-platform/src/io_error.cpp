#include "zyq/platform/io_error.hpp"

#include <cstring>

#include <fmt/format.h>

#include "zyq/common/os_error.hpp"

namespace zyq::platform {

namespace {
const char* kind_name(int code) {
    switch (code) {
        case ENOENT: return "NotFound";
        case EACCES: case EPERM: return "PermissionDenied";
        case ECONNREFUSED: return "ConnectionRefused";
        case ECONNRESET: return "ConnectionReset";
        case EEXIST: return "AlreadyExists";
        case EWOULDBLOCK: return "WouldBlock";
        case EINVAL: return "InvalidInput";
        case ETIMEDOUT: return "TimedOut";
        case EPIPE: return "BrokenPipe";
        case EINTR: return "Interrupted";
        case ENOSPC: return "StorageFull";
        case EISDIR: return "IsADirectory";
        case ENOTDIR: return "NotADirectory";
        case ENOTEMPTY: return "DirectoryNotEmpty";
        case EROFS: return "ReadOnlyFilesystem";
        default: return "Uncategorized";
    }
}

std::string debug_quote(const std::string& s) {
    std::string out = "\"";
    for (char c : s) {
        if (c == '"' || c == '\\') out.push_back('\\');
        out.push_back(c);
    }
    out.push_back('"');
    return out;
}
}  // namespace

IoError IoError::from_errno(int code) {
    IoError e;
    e.code_ = code;
    return e;
}

IoError IoError::custom(std::string message) {
    IoError e;
    e.custom_ = std::move(message);
    return e;
}

std::string IoError::message() const {
    if (code_) return os_error_text(*code_);
    return custom_;
}

std::string IoError::debug() const {
    if (code_)
        return fmt::format("Os {{ code: {}, kind: {}, message: {} }}", *code_, kind_name(*code_),
                           debug_quote(os_error_description(*code_)));
    return fmt::format("Custom {{ kind: Other, error: {} }}", debug_quote(custom_));
}

}  // namespace zyq::platform
