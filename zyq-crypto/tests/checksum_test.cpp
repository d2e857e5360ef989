/*
 * Tests for checksum verification. Each test writes bytes into a temporary folder owned by the
 * fixture, then calls verify_checksum or verify_checksum_fd and checks the returned Result:
 * success, or the error's case, message and debug text. The cases cover known digests for four
 * algorithms and inputs at the 64 KiB piece size. They also cover how the expected text is trimmed
 * and case-folded, that format errors come before any file access, what a mismatch reports, I/O
 * errors from a missing file or a folder, and how debug text escapes.
 */
#include "zyq/crypto/checksum.hpp"

#include "zyq/test/files.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <string>
#include <unistd.h>

namespace zyq::crypto {
namespace {

namespace fs = std::filesystem;

class ChecksumTest : public ::testing::Test {
protected:
    // Replaces any earlier file of the same name. The stream is a temporary, so it is flushed and
    // closed at the end of the statement, before the returned path is hashed.
    fs::path write(const std::string& name, const std::string& bytes) {
        fs::path p = dir_ / name;
        std::ofstream(p, std::ios::binary) << bytes;
        return p;
    }

    // Must stay declared before dir_, since members initialise in declaration order and dir_ is
    // read from tmp_.
    const zyq::test::TempDir tmp_{"zyq-checksum"};
    const fs::path dir_ = tmp_.path();
};

// A deterministic byte pattern that does not repeat on any power-of-two boundary.
std::string pattern(std::size_t n) {
    std::string s(n, '\0');
    // The values run 0 to 250 and repeat every 251 bytes, because 31*251 is a multiple of 251. For
    // example, i=0 gives 7, i=1 gives 38 and i=8 gives 255%251=4. Since 251 divides no power of
    // two, no repeat lines up with a 64 KiB piece.
    for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 31 + 7) % 251);
    return s;
}

struct DigestCase {
    ChecksumAlgorithm algorithm;
    std::string content;
    std::string digest;
};

TEST_F(ChecksumTest, PublishedDigestsVerify) {
    const DigestCase cases[] = {
        {ChecksumAlgorithm::Sha256, "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {ChecksumAlgorithm::Sha1, "", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
        {ChecksumAlgorithm::Md5, "", "d41d8cd98f00b204e9800998ecf8427e"},
        {ChecksumAlgorithm::Crc32, "", "00000000"},
        {ChecksumAlgorithm::Sha256, "123456789", "15e2b0d3c33891ebb0f1ef609ec419420c20e320ce94c65fbc8c3312448eb225"},
        {ChecksumAlgorithm::Sha1, "123456789", "f7c3bc1d808e04732adf679965ccc34ca7ae3441"},
        {ChecksumAlgorithm::Md5, "123456789", "25f9e794323b453885f5181f1b624d0b"},
        {ChecksumAlgorithm::Crc32, "123456789", "cbf43926"},
        // The CRC's top byte is 0x00: the text must keep its leading zeros.
        {ChecksumAlgorithm::Crc32, "62", "0012d20a"},
    };
    for (const auto& c : cases) {
        // Tags each failure with the algorithm as an integer and the content, so a failing row can
        // be found among the cases.
        SCOPED_TRACE(::testing::Message() << "algorithm " << int(c.algorithm) << " of '" << c.content << "'");
        fs::path p = write("f", c.content);
        auto r = verify_checksum(p, c.digest, c.algorithm);
        // The streamed message is evaluated only when the expectation fails, so error() is never
        // called on an ok result.
        EXPECT_TRUE(r.ok()) << r.error().message();
    }
}

TEST_F(ChecksumTest, DigestIsTheSameAcrossPieceBoundaries) {
    // Sizes at, twice and just past the 64 KiB piece size.
    const struct {
        std::size_t size;
        const char* sha256;
        const char* crc32;
        const char* md5;
    } cases[] = {
        {65536, "c2a19b29e9a734066ffb748d00176ca95e52545a0b0afe9e73f085740aeb97f8", "a638050f",
         "41e5dcf3b53b0383f708e15a959015b8"},
        {131072, "7fe0c2541f6e32775146f2225823ea0219cb16fbf74878def0205d7565577262", "7e09c5c0",
         "7fe67497f2debe34a89d6331669838e9"},
        {131073, "ea7d306b54e1efab90c8cf3ceaf7777e5f7862c294350494cfe57ed4ffcd926f", "f6c845ee",
         "f93e2dc55d10ef9bcd2bdc6d6dab6843"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.size);
        fs::path p = write("big", pattern(c.size));
        EXPECT_TRUE(verify_checksum(p, c.sha256, ChecksumAlgorithm::Sha256).ok());
        EXPECT_TRUE(verify_checksum(p, c.crc32, ChecksumAlgorithm::Crc32).ok());
        EXPECT_TRUE(verify_checksum(p, c.md5, ChecksumAlgorithm::Md5).ok());
        // Through a descriptor: from the first byte whatever its position, which stays.
        const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        // Leaves the descriptor at the end of the file. A hash read from the current position
        // would see no bytes and fail every digest here.
        const off_t end = ::lseek(fd, 0, SEEK_END);
        EXPECT_TRUE(verify_checksum_fd(fd, c.sha256, ChecksumAlgorithm::Sha256).ok());
        EXPECT_TRUE(verify_checksum_fd(fd, c.crc32, ChecksumAlgorithm::Crc32).ok());
        EXPECT_EQ(::lseek(fd, 0, SEEK_CUR), end);
        ::close(fd);
    }
}

TEST_F(ChecksumTest, ExpectedTextIsTrimmedAndCaseFolded) {
    fs::path p = write("f", "123456789");
    const std::string forms[] = {
        "  15E2B0D3C33891EBB0F1EF609EC419420C20E320CE94C65FBC8C3312448EB225\n",
        "\t15e2b0d3c33891ebb0f1ef609ec419420c20e320ce94c65fbc8c3312448eb225\r\n",
        // No-break space and ideographic space are Unicode white space too.
        "\xC2\xA0" "15e2b0d3c33891ebb0f1ef609ec419420c20e320ce94c65fbc8c3312448eb225\xE3\x80\x80",
    };
    // Each form differs from the digest only by surrounding white space or letter case, so all
    // must verify.
    for (const auto& f : forms) {
        auto r = verify_checksum(p, f, ChecksumAlgorithm::Sha256);
        EXPECT_TRUE(r.ok()) << r.error().message();
    }
}

TEST_F(ChecksumTest, MalformedExpectedTextIsRefusedBeforeTheFileIsOpened) {
    const std::string good = "15e2b0d3c33891ebb0f1ef609ec419420c20e320ce94c65fbc8c3312448eb225";
    const std::string bad[] = {
        good.substr(1),                         // one digit short
        good + "0",                             // one digit long
        "0x" + good.substr(2),                  // prefix
        "g" + good.substr(1),                   // non-hex letter
        " " + good.substr(0, 60) + "ABCZ ",     // kept exactly as given in the error
        "",
        "\xC3\xA9" + good.substr(2),            // non-ASCII in place of two bytes
        good + "\xFF",                          // not UTF-8
    };
    // The file does not exist: the format error still comes first.
    for (const auto& text : bad) {
        // The file was never written. An I/O error here would mean the file was opened before the
        // text was checked.
        auto r = verify_checksum(dir_ / "missing", text, ChecksumAlgorithm::Sha256);
        ASSERT_FALSE(r.ok());
        ASSERT_TRUE(r.error().is<ChecksumError::InvalidFormat>()) << r.error().message();
        // The offending text appears verbatim, surrounding spaces included, with no trimming.
        EXPECT_EQ(r.error().message(), "invalid checksum format: " + text);
    }
    // The length follows the algorithm: a valid SHA-256 text is not a valid CRC-32 text.
    auto r = verify_checksum(dir_ / "missing", good, ChecksumAlgorithm::Crc32);
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().is<ChecksumError::InvalidFormat>());
}

TEST_F(ChecksumTest, MismatchCarriesNormalisedExpectedAndActual) {
    fs::path p = write("f", "123456789");
    // The text is trimmed and lowercased into "cbf43927", one digit off the CRC of "123456789"
    // that the first test verifies as "cbf43926".
    auto r = verify_checksum(p, " CBF43927 ", ChecksumAlgorithm::Crc32);
    ASSERT_FALSE(r.ok());
    const auto* m = r.error().get<ChecksumError::Mismatch>();
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->expected, "cbf43927");
    EXPECT_EQ(m->actual, "cbf43926");
    EXPECT_EQ(r.error().message(), "checksum mismatch: expected cbf43927, got cbf43926");
    EXPECT_EQ(r.error().debug(), "Mismatch { expected: \"cbf43927\", actual: \"cbf43926\" }");
}

TEST_F(ChecksumTest, UnreadableFileIsAnIoError) {
    auto r = verify_checksum(dir_ / "missing", "cbf43926", ChecksumAlgorithm::Crc32);
    ASSERT_FALSE(r.ok());
    ASSERT_TRUE(r.error().is<ChecksumError::Io>());
    // errno 2 is the missing-file error; the message carries the system text and its number.
    EXPECT_EQ(r.error().message(), "I/O error: No such file or directory (os error 2)");
    EXPECT_EQ(r.error().debug(),
              "Io(Os { code: 2, kind: NotFound, message: \"No such file or directory\" })");

    // A folder opens but cannot be read.
    auto d = verify_checksum(dir_, "cbf43926", ChecksumAlgorithm::Crc32);
    ASSERT_FALSE(d.ok());
    EXPECT_EQ(d.error().message(), "I/O error: Is a directory (os error 21)");
}

TEST(ChecksumErrorText, InvalidFormatDebugEscapes) {
    ChecksumError e(ChecksumError::InvalidFormat{" a\"b\\\n"});
    // The debug text quotes the payload, keeps the leading space, and escapes the quote, the
    // backslash and the line feed.
    EXPECT_EQ(e.debug(), "InvalidFormat(\" a\\\"b\\\\\\n\")");
}

}  // namespace
}  // namespace zyq::crypto
