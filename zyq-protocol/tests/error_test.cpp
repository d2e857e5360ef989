#include "zyq/protocol/error.hpp"

#include <gtest/gtest.h>

namespace zyq::protocol {
namespace {

TEST(ProtocolError, TextsDebugFormsAndCauses) {
    struct Case {
        ProtocolError error;
        std::string message;
        std::string debug;
        std::vector<std::string> causes;
    };
    const std::vector<Case> cases = {
        {ProtocolError::http("Couldn't connect to server"), "HTTP error: Couldn't connect to server",
         R"(Http(HttpClientError { text: "Couldn't connect to server" }))", {"Couldn't connect to server"}},
        {ProtocolError(ProtocolError::HttpStatus{503, "http://h/x"}), "unexpected HTTP status 503 for http://h/x",
         R"(HttpStatus { status: 503, url: "http://h/x" })", {}},
        {ProtocolError(ProtocolError::NotFound{}), "resource not found (404)", "NotFound", {}},
        {ProtocolError(ProtocolError::UnsupportedScheme{"ftp"}), "unsupported URL scheme: ftp",
         R"(UnsupportedScheme("ftp"))", {}},
        {ProtocolError::other("  login failed: 530 \"x\"\n"), "  login failed: 530 \"x\"\n",
         R"(Other("  login failed: 530 \"x\"\n"))", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        EXPECT_EQ(c.error.message(), c.message);
        EXPECT_EQ(c.error.debug(), c.debug);
        EXPECT_EQ(c.error.chain().text(), c.message);
        EXPECT_EQ(c.error.chain().causes(), c.causes);
    }
}

TEST(ProtocolError, FromStatusIsNotFoundFor404AndElseTheStatusWithoutThePassword) {
    auto u = url::Url::parse("http://user:secret@example.test/file");
    ASSERT_TRUE(u.ok());
    auto e = ProtocolError::from_status(416, *u);
    EXPECT_EQ(e.message(), "unexpected HTTP status 416 for http://user@example.test/file");
    EXPECT_EQ(e.debug().find("secret"), std::string::npos);
    EXPECT_TRUE(ProtocolError::from_status(404, *u).is<ProtocolError::NotFound>());
    EXPECT_TRUE(ProtocolError::from_status(500, *u).is<ProtocolError::HttpStatus>());
}

}  // namespace
}  // namespace zyq::protocol
