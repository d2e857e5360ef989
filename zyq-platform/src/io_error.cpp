/*
 * Represents I/O failures in one of two forms: an OS error number, optionally with one piece of
 * context such as a path, or a custom kind with its own message. from_errno and custom build the
 * two forms, and unexpected_eof and write_zero are fixed custom errors. with_context and at
 * consume an error and return it, so they chain onto a constructor. message gives the text for
 * users, and debug gives a structured form that names which form the error holds.
 */
#include "zyq/platform/io_error.hpp"

#include <fmt/format.h>

#include "zyq/common/os_error.hpp"
#include "zyq/common/text.hpp"

namespace zyq::platform {

std::string_view kind_name(IoErrorKind kind) {
    switch (kind) {
        case IoErrorKind::NotFound: return "NotFound";
        case IoErrorKind::PermissionDenied: return "PermissionDenied";
        case IoErrorKind::ConnectionRefused: return "ConnectionRefused";
        case IoErrorKind::ConnectionReset: return "ConnectionReset";
        case IoErrorKind::NotConnected: return "NotConnected";
        case IoErrorKind::AddrInUse: return "AddrInUse";
        case IoErrorKind::AlreadyExists: return "AlreadyExists";
        case IoErrorKind::WouldBlock: return "WouldBlock";
        case IoErrorKind::InvalidInput: return "InvalidInput";
        case IoErrorKind::InvalidData: return "InvalidData";
        case IoErrorKind::TimedOut: return "TimedOut";
        case IoErrorKind::WriteZero: return "WriteZero";
        case IoErrorKind::Interrupted: return "Interrupted";
        case IoErrorKind::UnexpectedEof: return "UnexpectedEof";
        case IoErrorKind::BrokenPipe: return "BrokenPipe";
        case IoErrorKind::StorageFull: return "StorageFull";
        case IoErrorKind::IsADirectory: return "IsADirectory";
        case IoErrorKind::NotADirectory: return "NotADirectory";
        case IoErrorKind::DirectoryNotEmpty: return "DirectoryNotEmpty";
        case IoErrorKind::ReadOnlyFilesystem: return "ReadOnlyFilesystem";
        case IoErrorKind::FilesystemLoop: return "FilesystemLoop";
        case IoErrorKind::FileTooLarge: return "FileTooLarge";
        case IoErrorKind::Unsupported: return "Unsupported";
        case IoErrorKind::OutOfMemory: return "OutOfMemory";
        case IoErrorKind::Other: return "Other";
        case IoErrorKind::Uncategorized: return "Uncategorized";
    }
    // Reached only for a value outside the listed enumerators, such as one cast from an integer.
    return "Uncategorized";
}

// Several codes can share a kind, as EACCES and EPERM do. Any code not listed, including 0, gives
// Uncategorized.
IoErrorKind kind_of_errno(int code) {
    switch (code) {
        case ENOENT: return IoErrorKind::NotFound;
        case EACCES: case EPERM: return IoErrorKind::PermissionDenied;
        case ECONNREFUSED: return IoErrorKind::ConnectionRefused;
        case ECONNRESET: return IoErrorKind::ConnectionReset;
        case ENOTCONN: return IoErrorKind::NotConnected;
        case EADDRINUSE: return IoErrorKind::AddrInUse;
        case EEXIST: return IoErrorKind::AlreadyExists;
        case EWOULDBLOCK: return IoErrorKind::WouldBlock;
        case EINVAL: return IoErrorKind::InvalidInput;
        case ETIMEDOUT: return IoErrorKind::TimedOut;
        case EPIPE: return IoErrorKind::BrokenPipe;
        case EINTR: return IoErrorKind::Interrupted;
        case ENOSPC: return IoErrorKind::StorageFull;
        case EISDIR: return IoErrorKind::IsADirectory;
        case ENOTDIR: return IoErrorKind::NotADirectory;
        case ENOTEMPTY: return IoErrorKind::DirectoryNotEmpty;
        case EROFS: return IoErrorKind::ReadOnlyFilesystem;
        case ELOOP: return IoErrorKind::FilesystemLoop;
        case EFBIG: return IoErrorKind::FileTooLarge;
        case ENOSYS: case EOPNOTSUPP: return IoErrorKind::Unsupported;
        case ENOMEM: return IoErrorKind::OutOfMemory;
        default: return IoErrorKind::Uncategorized;
    }
}

IoError IoError::from_errno(int code) {
    // Only the code is set; kind_ and custom_ keep their defaults. That is why debug reports this
    // form through kind() rather than kind_.
    IoError e;
    e.code_ = code;
    return e;
}

IoError IoError::custom(IoErrorKind kind, std::string message) {
    IoError e;
    e.kind_ = kind;
    e.custom_ = std::move(message);
    return e;
}

IoError IoError::unexpected_eof() { return custom(IoErrorKind::UnexpectedEof, "failed to fill whole buffer"); }

IoError IoError::write_zero() { return custom(IoErrorKind::WriteZero, "failed to write whole buffer"); }

IoError IoError::with_context(std::string context) && {
    // Context is kept only for OS errors, and only the first time.
    // from_errno(ENOENT).with_context("a").with_context("b") keeps "a", and a custom error drops
    // any context.
    if (code_ && context_.empty()) context_ = std::move(context);
    return std::move(*this);
}

IoError IoError::at(const std::filesystem::path& path) && {
    // The native path bytes go through a lossy UTF-8 conversion, so a name that is not valid UTF-8
    // still yields text.
    return std::move(*this).with_context(text::from_utf8_lossy(path.native()));
}

std::string IoError::message() const {
    if (!code_) return custom_;
    if (context_.empty()) return os_error_text(*code_);
    // For code ENOENT with context "x.txt", this gives the OS text for ENOENT followed by ":
    // x.txt".
    return os_error_text(*code_) + ": " + context_;
}

// The OS form shows the code, the kind and the quoted OS description, but not the context. The
// doubled braces in the format strings print literal braces.
std::string IoError::debug() const {
    if (code_)
        return fmt::format("Os {{ code: {}, kind: {}, message: {} }}", *code_, kind_name(kind()),
                           text::debug_quote(os_error_description(*code_)));
    return fmt::format("Custom {{ kind: {}, error: {} }}", kind_name(kind_), text::debug_quote(custom_));
}

}  // namespace zyq::platform
