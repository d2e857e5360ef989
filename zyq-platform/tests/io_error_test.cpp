/*
 * Tests IoError's construction and texts: OS errors take their kind from errno, while custom
 * errors keep the kind they were given. The checks cover the display text, the debug form with its
 * escaping, and how at() and with_context add a path to OS errors only. No state is shared between
 * tests.
 */
#include "zyq/platform/io_error.hpp"

#include <gtest/gtest.h>

namespace zyq::platform {
namespace {

TEST(IoError, OsErrorsTakeTheirKindFromTheCode) {
    const struct {
        int code;
        IoErrorKind kind;
    } cases[] = {
        {ENOENT, IoErrorKind::NotFound},       {EACCES, IoErrorKind::PermissionDenied},
        {EPIPE, IoErrorKind::BrokenPipe},      {ENOSPC, IoErrorKind::StorageFull},
        {EISDIR, IoErrorKind::IsADirectory},   {ELOOP, IoErrorKind::FilesystemLoop},
        {EXDEV, IoErrorKind::Uncategorized},
    };
    // EXDEV has no kind of its own and falls to Uncategorized.
    for (const auto& c : cases) EXPECT_EQ(IoError::from_errno(c.code).kind(), c.kind) << c.code;

    const auto e = IoError::from_errno(ENOENT);
    // The display text is the system's text followed by "(os error N)". The debug form lists code,
    // kind and the bare system text.
    EXPECT_EQ(e.message(), "No such file or directory (os error 2)");
    EXPECT_EQ(e.debug(), R"(Os { code: 2, kind: NotFound, message: "No such file or directory" })");
}

TEST(IoError, OwnErrorsKeepTheirKindAndQuoteTheirTextInDebugForm) {
    const auto e = IoError::custom(IoErrorKind::InvalidData, "bad \"frame\"\n\x01");
    EXPECT_EQ(e.kind(), IoErrorKind::InvalidData);
    EXPECT_FALSE(e.code().has_value());
    EXPECT_EQ(e.message(), "bad \"frame\"\n\x01");
    EXPECT_EQ(e.debug(), R"(Custom { kind: InvalidData, error: "bad \"frame\"\n\u{1}" })");

    // A custom error given only text takes the kind Other.
    EXPECT_EQ(IoError::custom("plain").kind(), IoErrorKind::Other);
    EXPECT_EQ(IoError::custom("plain").debug(), R"(Custom { kind: Other, error: "plain" })");
    EXPECT_EQ(IoError::unexpected_eof().message(), "failed to fill whole buffer");
    EXPECT_EQ(IoError::unexpected_eof().kind(), IoErrorKind::UnexpectedEof);
    EXPECT_EQ(IoError::write_zero().kind(), IoErrorKind::WriteZero);
}

// The file an OS error was met on follows its text; the nearest context wins, and a text of our
// own (which names what it concerns, or is a fixed one) and the debug form stay as they were.
TEST(IoError, AContextFollowsTheTextOfAnOsErrorOnly) {
    // The 0xFF byte is not valid UTF-8 and shows as U+FFFD. The later with_context leaves the path
    // from at() in place.
    const auto e = IoError::from_errno(ENOENT).at("dir/f\xFF.part").with_context("the part file");
    EXPECT_EQ(e.message(), "No such file or directory (os error 2): dir/f\uFFFD.part");
    EXPECT_EQ(e.code(), ENOENT);
    EXPECT_EQ(e.kind(), IoErrorKind::NotFound);
    EXPECT_EQ(e.debug(), R"(Os { code: 2, kind: NotFound, message: "No such file or directory" })");

    EXPECT_EQ(IoError::custom("stream did not contain valid UTF-8").at("list.txt").message(),
              "stream did not contain valid UTF-8");
    EXPECT_EQ(IoError::write_zero().with_context("the part file f").message(), "failed to write whole buffer");
}

}  // namespace
}  // namespace zyq::platform
