/*
 * Checks three things for each DownloadError variant: its one-line message, its error chain's text
 * with no causes, and its debug form. The debug form names the variant and prints its payload in
 * quoted, escaped debug style.
 */
#include "zyq/core/types.hpp"

#include <gtest/gtest.h>

#include <cerrno>

namespace zyq::core {
namespace {

TEST(DownloadErrorText, EachVariantHasItsOneLineText) {
    const auto proto = protocol::ProtocolError(protocol::ProtocolError::NotFound{});
    // The expected texts show ENOENT as os error 2 and code 2 with the standard strerror text.
    const auto io = platform::IoError::from_errno(ENOENT);
    const auto sum = crypto::ChecksumError(crypto::ChecksumError::Mismatch{"aa", "bb"});
    const struct {
        DownloadError error;
        std::string text;
    } cases[] = {
        {DownloadError::protocol(proto), "protocol error: " + proto.message()},
        {DownloadError::io(io), "I/O error: No such file or directory (os error 2)"},
        {DownloadError::checksum(sum), "checksum error: checksum mismatch: expected aa, got bb"},
        {DownloadError::insufficient_disk_space(1000, 10),
         "insufficient disk space: need 1000 bytes, available 10 bytes"},
        {DownloadError::paused(), "download paused"},
        {DownloadError::failed("segment 2 ended prematurely (5/10)"),
         "download failed after retries: segment 2 ended prematurely (5/10)"},
    };
    for (const auto& c : cases) {
        // message() and the chain text must equal the same string, so a variant whose chain adds a
        // prefix or a cause fails here.
        EXPECT_EQ(c.error.message(), c.text);
        // Shown as a message-only error: no causes.
        EXPECT_EQ(c.error.chain().text(), c.text);
        EXPECT_TRUE(c.error.chain().causes().empty());
    }
}

TEST(DownloadErrorDebug, VariantNameAndPayload) {
    const auto proto = protocol::ProtocolError(protocol::ProtocolError::NotFound{});
    // The payload's own debug() output is nested inside the variant name, so this case follows any
    // change to ProtocolError's debug form.
    EXPECT_EQ(DownloadError::protocol(proto).debug(), "Protocol(" + proto.debug() + ")");
    EXPECT_EQ(DownloadError::io(platform::IoError::from_errno(ENOENT)).debug(),
              "Io(Os { code: 2, kind: NotFound, message: \"No such file or directory\" })");
    EXPECT_EQ(DownloadError::checksum(crypto::ChecksumError(crypto::ChecksumError::InvalidFormat{"x"})).debug(),
              "Checksum(InvalidFormat(\"x\"))");
    EXPECT_EQ(DownloadError::insufficient_disk_space(1000, 10).debug(),
              "InsufficientDiskSpace { required: 1000, available: 10 }");
    EXPECT_EQ(DownloadError::paused().debug(), "Paused");
    // The payload's inner quotes and trailing newline must come back escaped inside the quoted
    // string.
    EXPECT_EQ(DownloadError::failed("task 7 panicked with message \"boom\"\n").debug(),
              "Failed(\"task 7 panicked with message \\\"boom\\\"\\n\")");
}

}  // namespace
}  // namespace zyq::core
