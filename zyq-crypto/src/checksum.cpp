/*
 * Checks a file's digest against expected hexadecimal text. The expected text is first checked for
 * UTF-8, trimmed, lower-cased and matched to the algorithm's hex length, and a bad form is refused
 * before any file is read. Hasher hides whether the running digest is an OpenSSL message digest or
 * a zlib CRC-32. verify_checksum opens the path and hands the descriptor to verify_checksum_fd,
 * which reads it in 64 KiB pieces with positional reads and compares the finished hex digest with
 * the normalised text.
 */
#include "zyq/crypto/checksum.hpp"

#include "zyq/common/text.hpp"
#include "zyq/platform/fd.hpp"

#include <algorithm>
#include <array>
#include <memory>
#include <vector>

#include <fcntl.h>

#include <fmt/format.h>
#include <openssl/evp.h>
#include <zlib.h>

namespace zyq::crypto {

namespace {

// Hex text lengths indexed by the algorithm's value.
constexpr std::array<std::size_t, 4> kHexLen = {64, 40, 32, 8};

// The file is fed to the digest in pieces of at most this size.
constexpr std::size_t kPieceSize = 65536;

// Case is not checked here, because callers lower-case the text before testing it.
bool is_hex_text(std::string_view s) { return std::all_of(s.begin(), s.end(), text::is_hex_digit); }

std::string to_hex(const unsigned char* data, std::size_t len) {
    return text::to_hex(std::string_view(reinterpret_cast<const char*>(data), len));
}

// One running digest of either kind.
class Hasher {
public:
    // crc32 with a null buffer returns zlib's starting value, which the updates then extend.
    explicit Hasher(ChecksumAlgorithm algorithm) : algorithm_(algorithm) {
        if (algorithm_ == ChecksumAlgorithm::Crc32) {
            crc_ = crc32(0L, Z_NULL, 0);
            return;
        }
        // The Crc32 case has already returned, so any value other than Sha256 or Sha1 selects MD5.
        const EVP_MD* md = algorithm_ == ChecksumAlgorithm::Sha256 ? EVP_sha256()
                           : algorithm_ == ChecksumAlgorithm::Sha1 ? EVP_sha1()
                                                                   : EVP_md5();
        ctx_.reset(EVP_MD_CTX_new());
        // On a failed allocation or init the context is dropped, so ok() reports false, and update
        // and finish_hex must not be called then.
        if (!ctx_ || EVP_DigestInit_ex(ctx_.get(), md, nullptr) != 1) ctx_.reset();
    }
    bool ok() const { return algorithm_ == ChecksumAlgorithm::Crc32 || ctx_ != nullptr; }

    void update(const unsigned char* data, std::size_t len) {
        if (algorithm_ == ChecksumAlgorithm::Crc32)
            crc_ = crc32(crc_, data, static_cast<uInt>(len));
        else
            EVP_DigestUpdate(ctx_.get(), data, len);
    }

    std::string finish_hex() {
        if (algorithm_ == ChecksumAlgorithm::Crc32) {
            // Most significant byte first, leading zeros kept.
            unsigned char be[4] = {static_cast<unsigned char>(crc_ >> 24), static_cast<unsigned char>(crc_ >> 16),
                                   static_cast<unsigned char>(crc_ >> 8), static_cast<unsigned char>(crc_)};
            return to_hex(be, 4);
        }
        unsigned char md[EVP_MAX_MD_SIZE];
        unsigned int len = 0;
        // The digest is 32, 20 or 16 bytes for SHA-256, SHA-1 and MD5, which gives 64, 40 or 32
        // hex digits.
        EVP_DigestFinal_ex(ctx_.get(), md, &len);
        return to_hex(md, len);
    }

private:
    struct CtxFree {
        void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
    };
    ChecksumAlgorithm algorithm_;
    std::unique_ptr<EVP_MD_CTX, CtxFree> ctx_;
    uLong crc_ = 0;
};

}  // namespace

std::size_t checksum_hex_len(ChecksumAlgorithm algorithm) {
    // Masking keeps the index inside the four-entry table for any value of the underlying byte.
    return kHexLen[static_cast<std::size_t>(algorithm) & 3];
}

std::string ChecksumError::message() const {
    struct V {
        std::string operator()(const Io& e) const { return fmt::format("I/O error: {}", e.error.message()); }
        std::string operator()(const InvalidFormat& e) const {
            return fmt::format("invalid checksum format: {}", e.text);
        }
        std::string operator()(const Mismatch& e) const {
            return fmt::format("checksum mismatch: expected {}, got {}", e.expected, e.actual);
        }
    };
    return std::visit(V{}, variant());
}

std::string ChecksumError::debug() const {
    struct V {
        std::string operator()(const Io& e) const { return fmt::format("Io({})", e.error.debug()); }
        std::string operator()(const InvalidFormat& e) const {
            return fmt::format("InvalidFormat({})", text::debug_quote(e.text));
        }
        std::string operator()(const Mismatch& e) const {
            // The doubled braces print literal braces around the fields.
            return fmt::format("Mismatch {{ expected: {}, actual: {} }}", text::debug_quote(e.expected),
                               text::debug_quote(e.actual));
        }
    };
    return std::visit(V{}, variant());
}

Result<std::string, ChecksumError> normalise_checksum(std::string_view expected, ChecksumAlgorithm algorithm) {
    // Text that is not UTF-8 cannot be a digest; the white-space trim needs valid UTF-8.
    if (!text::is_valid_utf8(expected))
        return make_err(ChecksumError(ChecksumError::InvalidFormat{std::string(expected)}));
    // Trimming comes before the length check, so " ABCD…" with a space around it still passes. The
    // case is folded only for ASCII, which covers every hex letter.
    std::string normalised = text::ascii_lowercase(text::trim(expected));
    if (normalised.size() != checksum_hex_len(algorithm) || !is_hex_text(normalised))
        return make_err(ChecksumError(ChecksumError::InvalidFormat{std::string(expected)}));
    return normalised;
}

Result<void, ChecksumError> verify_checksum(const std::filesystem::path& path, std::string_view expected,
                                            ChecksumAlgorithm algorithm) {
    // The format first: a digest that cannot match is refused before the file is opened.
    if (auto checked = normalise_checksum(expected, algorithm); !checked) return make_err(std::move(checked).error());
    auto fd = platform::open_fd(path, O_RDONLY);
    if (!fd) return make_err(ChecksumError(ChecksumError::Io{std::move(fd).error()}));
    // The descriptor stays owned by fd, which outlives the call.
    return verify_checksum_fd(fd->get(), expected, algorithm);
}

Result<void, ChecksumError> verify_checksum_fd(int fd, std::string_view expected, ChecksumAlgorithm algorithm) {
    auto checked = normalise_checksum(expected, algorithm);
    if (!checked) return make_err(std::move(checked).error());
    const std::string normalised = std::move(checked).value();

    Hasher hasher(algorithm);
    if (!hasher.ok())
        return make_err(ChecksumError(ChecksumError::Io{platform::IoError::custom("digest unavailable")}));

    // One buffer is allocated and reused for every read.
    std::vector<unsigned char> piece(kPieceSize);
    // Reading by offset from 0 leaves the descriptor's position untouched. A short read just
    // advances the offset, and only a read of 0 bytes ends the loop.
    for (std::uint64_t offset = 0;;) {
        auto n = platform::pread_some(fd, piece.data(), piece.size(), offset);
        if (!n) return make_err(ChecksumError(ChecksumError::Io{std::move(n).error()}));
        if (*n == 0) break;
        hasher.update(piece.data(), *n);
        offset += *n;
    }

    // finish_hex may only be called once, as the digest context is finalised.
    std::string actual = hasher.finish_hex();
    if (actual != normalised)
        return make_err(ChecksumError(ChecksumError::Mismatch{normalised, std::move(actual)}));
    return {};
}

}  // namespace zyq::crypto
