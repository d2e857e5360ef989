#pragma once
// An operating-system I/O error: an errno with the system's text, or a kind with a message of our own.
#include <cerrno>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace zyq::platform {

// What went wrong, whatever the source. An errno maps onto one of these; our own errors name theirs.
enum class IoErrorKind {
    NotFound,
    PermissionDenied,
    ConnectionRefused,
    ConnectionReset,
    NotConnected,
    AddrInUse,
    AlreadyExists,
    WouldBlock,
    InvalidInput,
    InvalidData,  // bytes that do not have the expected form (invalid UTF-8, a frame too large)
    TimedOut,
    WriteZero,  // a write that took no bytes
    Interrupted,
    UnexpectedEof,  // the input ended before the bytes that were asked for
    BrokenPipe,
    StorageFull,
    IsADirectory,
    NotADirectory,
    DirectoryNotEmpty,
    ReadOnlyFilesystem,
    FilesystemLoop,
    FileTooLarge,
    Unsupported,
    OutOfMemory,
    Other,
    Uncategorized,
};

// The kind's name as the debug forms show it ("NotFound", "InvalidData", ...).
std::string_view kind_name(IoErrorKind kind);
// The kind an errno value belongs to (Uncategorized when none fits).
IoErrorKind kind_of_errno(int code);

class IoError {
public:
    // From an errno value: "No such file or directory (os error 2)".
    static IoError from_errno(int code);
    static IoError last() { return from_errno(errno); }
    // An error of our own (no OS code): its text is the message alone.
    static IoError custom(IoErrorKind kind, std::string message);
    static IoError custom(std::string message) { return custom(IoErrorKind::Other, std::move(message)); }
    // The input ended inside a read of an exact size: "failed to fill whole buffer".
    static IoError unexpected_eof();
    // A write took no bytes: "failed to write whole buffer".
    static IoError write_zero();

    // The same OS error with what it concerns after its text, typically the file it was met on:
    // "No such file or directory (os error 2): the part file x.zyq.part". An error that has a
    // context already keeps it (the first is the nearest to the failed call), and an error of
    // our own keeps its text as it is: that text says what it concerns, or is a fixed one.
    IoError with_context(std::string context) &&;
    // The path as a context: its bytes as text, invalid UTF-8 replaced.
    IoError at(const std::filesystem::path& path) &&;

    std::optional<int> code() const { return code_; }
    IoErrorKind kind() const { return code_ ? kind_of_errno(*code_) : kind_; }
    // The one-line text: strerror(code) + " (os error N)" and its context after ": ", or the
    // custom message.
    std::string message() const;
    // Debug form: `Os { code: 2, kind: NotFound, message: "No such file or directory" }`
    // for OS errors (without the context), `Custom { kind: InvalidData, error: "..." }` otherwise.
    std::string debug() const;

private:
    std::optional<int> code_;
    IoErrorKind kind_ = IoErrorKind::Other;
    std::string custom_;
    std::string context_;  // OS errors only
};

}  // namespace zyq::platform
