#pragma once
// File checksums: SHA-256, SHA-1, MD5 and CRC-32, compared as lower-case hexadecimal text.
#include "zyq/common/error_base.hpp"
#include "zyq/common/result.hpp"
#include "zyq/platform/io_error.hpp"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <variant>

namespace zyq::crypto {

enum class ChecksumAlgorithm : std::uint8_t {
    Sha256 = 0,
    Sha1 = 1,
    Md5 = 2,
    Crc32 = 3,
};

// Length of the algorithm's digest written as hexadecimal text (64, 40, 32, 8).
std::size_t checksum_hex_len(ChecksumAlgorithm algorithm);

// The alternatives of ChecksumError.
struct ChecksumErrorCases {
    // Opening or reading the file failed.
    struct Io { platform::IoError error; };
    // The expected text, exactly as given, is not a digest of the algorithm's form.
    struct InvalidFormat { std::string text; };
    // `expected`: trimmed and lower-cased; `actual`: the computed digest in lower case.
    struct Mismatch { std::string expected; std::string actual; };
    using Variant = std::variant<Io, InvalidFormat, Mismatch>;
};

// Its chain is the one-line text alone.
class ChecksumError : public ErrorBase<ChecksumError, ChecksumErrorCases> {
public:
    using ErrorBase::ErrorBase;

    // "I/O error: {}", "invalid checksum format: {}", "checksum mismatch: expected {}, got {}".
    std::string message() const;
    // `Io(Os { .. })`, `InvalidFormat("..")`, `Mismatch { expected: "..", actual: ".." }`.
    std::string debug() const;
};

// `expected` trimmed and lower-cased when it has the form of the algorithm's digest;
// InvalidFormat otherwise.
Result<std::string, ChecksumError> normalise_checksum(std::string_view expected, ChecksumAlgorithm algorithm);

// Computes the digest of the file at `path` and compares it with `expected` (surrounding
// Unicode white space ignored, any letter case). The format of `expected` is checked before
// the file is opened. The file is read once, in pieces of at most 64 KiB.
Result<void, ChecksumError> verify_checksum(const std::filesystem::path& path, std::string_view expected,
                                            ChecksumAlgorithm algorithm);
// The same for the open file `fd` (opened for reading), read from its first byte to its end
// with positional reads: the descriptor's position is left alone.
Result<void, ChecksumError> verify_checksum_fd(int fd, std::string_view expected, ChecksumAlgorithm algorithm);

}  // namespace zyq::crypto
