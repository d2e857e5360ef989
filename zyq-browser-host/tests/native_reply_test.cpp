/*
 * Tests how IPC outcomes become replies and how serialize_reply keeps a reply within kMaxReplyLen.
 * An error text that is too long is cut to the longest prefix that fits and ends on both a
 * character boundary and an escape boundary. A version or id that is too long instead turns the
 * whole reply into a fixed error.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "zyq/browser_host/native_reply.hpp"
#include "zyq/common/text.hpp"

namespace zyq::browser_host {
namespace {

using ipc::IpcError;
using ipc::IpcResult;

// One outcome, a name for the trace, and the exact JSON expected for it.
struct Case {
    const char* name;
    IpcResult outcome;
    std::string json;
};

TEST(NativeReply, EachOutcomeGivesItsReply) {
    const std::vector<Case> cases = {
        {"Ok", ipc::IpcResponse{ipc::Ok{}}, R"({"ok":true})"},
        {"Pong", ipc::IpcResponse{ipc::Pong{"1.4.0"}}, R"({"ok":true,"version":"1.4.0"})"},
        {"Added", ipc::IpcResponse{ipc::Added{"d-17"}}, R"({"ok":true,"id":"d-17"})"},
        {"Error", ipc::IpcResponse{ipc::Error{"disk \"D:\" full\n\x1b/\xC3\xA9"}},
         "{\"ok\":false,\"error\":\"disk \\\"D:\\\" full\\n\\u001b/\xC3\xA9\"}"},
        {"Downloads", ipc::IpcResponse{ipc::Downloads{{{"1", "http://h/a", "a", "Paused", std::nullopt, 1, 2}}}},
         R"({"ok":true})"},
        {"AppStatus", ipc::IpcResponse{ipc::AppStatus{"2.0", 3, 4, 5}}, R"({"ok":true,"version":"2.0"})"},
        {"empty version", ipc::IpcResponse{ipc::Pong{""}}, R"({"ok":true,"version":""})"},
        {"EmptyResponse", make_err(IpcError(IpcError::EmptyResponse{})),
         R"({"ok":false,"error":"ZYQ app unavailable: empty IPC response"})"},
        {"Io", make_err(IpcError(IpcError::Io{platform::IoError::from_errno(ENOENT)})),
         R"x({"ok":false,"error":"ZYQ app unavailable: I/O error: No such file or directory (os error 2)"})x"},
        {"Json", make_err(IpcError(IpcError::Json{{"expected value at line 1 column 1"}})),
         R"({"ok":false,"error":"ZYQ app unavailable: JSON error: expected value at line 1 column 1"})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(serialize_reply(reply_for_response(c.outcome)), c.json);
    }
    EXPECT_EQ(serialize_reply(invalid_request_reply("missing field `url`")),
              R"({"ok":false,"error":"invalid request: missing field `url`"})");
}

// The error text of a serialised error reply (which holds no escapes in these tests).
std::string error_of(const std::string& body) {
    // The fixed opening of an error reply that has no version or id.
    const std::string head = R"({"ok":false,"error":")";
    EXPECT_EQ(body.substr(0, head.size()), head);
    EXPECT_EQ(body.substr(body.size() - 2), "\"}");
    return body.substr(head.size(), body.size() - head.size() - 2);
}

TEST(NativeReply, AnErrorReplyOfExactlyOneMebibyteStaysWhole) {
    // The overhead is 23 bytes, so an error text of kMaxReplyLen - 23 bytes fills the limit
    // exactly.
    const std::size_t overhead = std::string(R"({"ok":false,"error":""})").size();
    const std::string fits(kMaxReplyLen - overhead, 'e');
    EXPECT_EQ(serialize_reply({false, {}, {}, fits}).size(), kMaxReplyLen);
    EXPECT_EQ(error_of(serialize_reply({false, {}, {}, fits})), fits);

    // One byte more and the text loses its last byte.
    const std::string body = serialize_reply({false, {}, {}, fits + "f"});
    // With one byte too many, the room left for the text is again kMaxReplyLen - 23, so only the
    // trailing 'f' is dropped.
    EXPECT_EQ(body.size(), kMaxReplyLen);
    EXPECT_EQ(error_of(body), fits);
}

// The text is twice the limit, so it is always cut. Prepending 0 to 3 'a' bytes moves where the
// limit falls relative to the boundaries of each character.
TEST(NativeReply, AnOverLongErrorIsCutAtACharacterBoundary) {
    // 2-, 3- and 4-byte characters, each shifted so that the cut falls inside one of them.
    for (const std::string ch : {"\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80"}) {
        for (std::size_t shift = 0; shift < ch.size(); ++shift) {
            std::string text(shift, 'a');
            while (text.size() < 2 * kMaxReplyLen) text += ch;
            const std::string body = serialize_reply(invalid_request_reply(text));
            SCOPED_TRACE(body.size());
            EXPECT_LE(body.size(), kMaxReplyLen);
            // If one more character would still have fitted, the body plus that character would
            // stay within the limit, so this shows nothing that fitted was dropped.
            EXPECT_GT(body.size() + ch.size(), kMaxReplyLen);  // nothing cut that would have fitted
            EXPECT_TRUE(text::is_valid_utf8(body));
            const std::string error = error_of(body);
            // The kept text must be an exact prefix of the full message, prefix "invalid request:
            // " included.
            EXPECT_EQ(error, ("invalid request: " + text).substr(0, error.size()));
        }
    }
}

// \x01 escapes to six bytes and both the line feed and the quote to two. An inner length that is a
// whole multiple of the escape length, made only of whole escapes, shows that no escape was split.
TEST(NativeReply, AnOverLongErrorIsNeverCutInsideAnEscape) {
    // Each control character takes six bytes escaped; a line feed two.
    for (const std::string ch : {"\x01", "\n", "\""}) {
        const std::string text(kMaxReplyLen, ch[0]);
        const std::string body = serialize_reply({false, {}, {}, text});
        EXPECT_LE(body.size(), kMaxReplyLen);
        const std::string escaped = ch == "\x01" ? "\\u0001" : ch == "\n" ? "\\n" : "\\\"";
        const std::string head = R"({"ok":false,"error":")";
        const std::string inner = body.substr(head.size(), body.size() - head.size() - 2);
        ASSERT_EQ(inner.size() % escaped.size(), 0u);
        EXPECT_GT(body.size() + escaped.size(), kMaxReplyLen);
        for (std::size_t i = 0; i < inner.size(); i += escaped.size()) ASSERT_EQ(inner.substr(i, escaped.size()), escaped);
    }
}

// A version or id of kMaxReplyLen bytes cannot fit beside the other members, and there is no error
// text to shorten, so the fixed "reply exceeds 1 MiB" reply is sent instead.
TEST(NativeReply, AnOverLongVersionOrIdIsNotPassedOnCut) {
    const std::string huge(kMaxReplyLen, 'v');
    for (const IpcResult& outcome :
         {IpcResult(ipc::IpcResponse{ipc::Pong{huge}}), IpcResult(ipc::IpcResponse{ipc::Added{huge}})})
        EXPECT_EQ(serialize_reply(reply_for_response(outcome)), R"({"ok":false,"error":"reply exceeds 1 MiB"})");
}

}  // namespace
}  // namespace zyq::browser_host
