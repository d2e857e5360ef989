#include "zyq/protocol/ftp.hpp"

#include "../src/ftp_seam.hpp"

#include "zyq/test/fake_ftp.hpp"
#include "zyq/test/files.hpp"
#include "zyq/test/netns.hpp"
#include "zyq/test/vsftpd.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using zyq::platform::IoError;
using zyq::protocol::ftp_retrieve;
using zyq::protocol::ProtocolError;
using zyq::test::FakeFtp;

namespace {

zyq::url::Url parse(const std::string& text) {
    auto u = zyq::url::Url::parse(text);
    if (!u.ok()) throw std::runtime_error("bad test URL " + text);
    return std::move(u).value();
}

std::string text_of(const zyq::Result<std::uint64_t, ProtocolError>& r) {
    return r.ok() ? "<ok: " + std::to_string(*r) + " bytes>" : r.error().message();
}

// An output in memory: how often it was begun and what was written into it, and the failures
// its calls are to give.
struct MemorySink final : zyq::protocol::FtpSink {
    int begun = 0;
    std::string data;
    std::optional<IoError> begin_fails;
    std::optional<IoError> write_fails;

    zyq::Result<void, IoError> begin() override {
        ++begun;
        if (begin_fails) return zyq::make_err(*begin_fails);
        data.clear();
        return {};
    }
    zyq::Result<void, IoError> write(std::string_view bytes) override {
        if (begun == 0) ADD_FAILURE() << "written before it was begun";
        if (write_fails) return zyq::make_err(*write_fails);
        data.append(bytes);
        return {};
    }
};

}  // namespace

TEST(FtpDownload, RefusedBeforeAnyConnection) {
    struct Case {
        const char* url;
        const char* text;
    };
    const Case cases[] = {
        {"http://127.0.0.1:1/x", "unsupported URL scheme: http"},
        {"https://127.0.0.1:1/x", "unsupported URL scheme: https"},
        {"sftp://127.0.0.1:1/x", "unsupported URL scheme: sftp"},
        {"ftps:/file.bin", "missing FTP host"},
        {"ftp://127.0.0.1:1/a%0d%0aDELE%20b", "FTP RETR failed: remote path holds a CR, LF or NUL character"},
        {"ftp://127.0.0.1:1/a%00b", "FTP RETR failed: remote path holds a CR, LF or NUL character"},
        {"ftp://u%0aPASS:x@127.0.0.1:1/f",
         "FTP login failed: user name or password holds a CR, LF or NUL character"},
        {"ftp://u:p%0d@127.0.0.1:1/f", "FTP login failed: user name or password holds a CR, LF or NUL character"},
    };
    for (const auto& c : cases) {
        MemorySink out;
        auto r = ftp_retrieve(parse(c.url), out);
        ASSERT_FALSE(r.ok()) << c.url;
        EXPECT_EQ(r.error().message(), c.text) << c.url;
        EXPECT_EQ(out.begun, 0) << c.url;
    }
    MemorySink out;
    auto r = ftp_retrieve(parse("https://h/x"), out);
    EXPECT_TRUE(r.error().is<ProtocolError::UnsupportedScheme>());
    r = ftp_retrieve(parse("ftps:/file.bin"), out);
    EXPECT_TRUE(r.error().is<ProtocolError::Other>());
}

TEST(FtpDownload, CommandsSentForAnAnonymousDownload) {
    FakeFtp ftp({.data = "payload"});
    MemorySink out;
    auto r = ftp_retrieve(parse(ftp.url("//dir/a%20b%3Bc.txt?q#f")), out);
    ASSERT_TRUE(r.ok()) << text_of(r);
    EXPECT_EQ(*r, 7u);
    EXPECT_EQ(out.begun, 1);
    EXPECT_EQ(out.data, "payload");
    const auto cmds = ftp.commands();
    // TYPE I before the passive connection is asked for.
    const std::vector<std::string> want = {"USER anonymous", "PASS zyq@example.com", "PWD", "TYPE I", "PASV"};
    ASSERT_GE(cmds.size(), want.size());
    EXPECT_EQ(std::vector<std::string>(cmds.begin(), cmds.begin() + static_cast<long>(want.size())), want);
    EXPECT_NE(std::find(cmds.begin(), cmds.end(), "RETR dir/a b;c.txt"), cmds.end());
    EXPECT_EQ(std::string(zyq::protocol::kFtpDefaultPassword).size(), 15u);
}

// A path that names no file is still asked for with RETR, and the refusal is the error.
TEST(FtpDownload, PathWithoutFileName) {
    struct Case {
        const char* rest;
        const char* retr;
        const char* reply;
    };
    for (const Case& c : {Case{"", "RETR ", "550 not a plain file"}, Case{"/", "RETR ", "450 nothing there"},
                          Case{"//dir/", "RETR dir/", "550 not a plain file"}}) {
        FakeFtp ftp({.replies = {{"RETR", c.reply}}});
        MemorySink out;
        auto r = ftp_retrieve(parse(ftp.url(c.rest)), out);
        ASSERT_FALSE(r.ok()) << c.rest;
        EXPECT_EQ(r.error().message(), std::string("FTP RETR failed: ") + c.reply) << c.rest;
        EXPECT_EQ(out.begun, 0) << c.rest;
        const auto cmds = ftp.commands();
        EXPECT_NE(std::find(cmds.begin(), cmds.end(), c.retr), cmds.end()) << c.rest;
    }
}

TEST(FtpDownload, UserAndPasswordAreDecoded) {
    FakeFtp ftp({.data = ""});
    MemorySink out;
    auto r = ftp_retrieve(parse("ftp://us%40er:p%3As%20w@127.0.0.1:" + std::to_string(ftp.port()) + "/empty"), out);
    ASSERT_TRUE(r.ok()) << text_of(r);
    EXPECT_EQ(*r, 0u);
    // An empty file is begun all the same, once the server has confirmed it.
    EXPECT_EQ(out.begun, 1);
    EXPECT_EQ(out.data, "");
    const auto cmds = ftp.commands();
    ASSERT_GE(cmds.size(), 2u);
    EXPECT_EQ(cmds[0], "USER us@er");
    EXPECT_EQ(cmds[1], "PASS p:s w");

    // A user name alone: the default password.
    FakeFtp ftp2({.data = "x"});
    MemorySink out2;
    r = ftp_retrieve(parse("ftp://bob@127.0.0.1:" + std::to_string(ftp2.port()) + "/f"), out2);
    ASSERT_TRUE(r.ok()) << text_of(r);
    EXPECT_EQ(ftp2.commands().at(1), "PASS zyq@example.com");
}

TEST(FtpDownload, StepFailuresCarryTheirTexts) {
    struct Case {
        const char* name;
        FakeFtp::Script script;
        std::string text;
        bool begun;
        std::string data;
    };
    std::vector<Case> cases;
    cases.push_back({"greeting", {.greeting = "421 too many users"}, "FTP connect failed: 421 too many users", false, ""});
    cases.push_back({"login", {.replies = {{"PASS", "530 Login incorrect."}}}, "FTP login failed: 530 Login incorrect.",
                     false, ""});
    cases.push_back({"type", {.replies = {{"TYPE", "504 not that type"}}}, "FTP TYPE I failed: 504 not that type",
                     false, ""});
    cases.push_back({"pasv", {.replies = {{"PASV", "425 no passive mode"}}}, "FTP RETR failed: 425 no passive mode",
                     false, ""});
    cases.push_back({"retr", {.replies = {{"RETR", "550 Failed to open file."}}},
                     "FTP RETR failed: 550 Failed to open file.", false, ""});
    cases.push_back({"reset", {.data = std::string(3000, 'r'), .end = FakeFtp::End::Reset},
                     "FTP stream read failed: ", true, ""});
    cases.push_back({"early close, negative reply",
                     {.data = "0123456789", .end = FakeFtp::End::CloseThen426, .send_before_end = 4},
                     "FTP finalize failed: 426 data connection closed early", true, "0123"});
    cases.push_back({"no completion reply",
                     {.data = "0123456789", .end = FakeFtp::End::CloseWithoutReply},
                     "FTP finalize failed: ", true, "0123456789"});
    for (auto& c : cases) {
        FakeFtp ftp(c.script);
        MemorySink out;
        auto r = ftp_retrieve(parse(ftp.url("/file.bin")), out);
        ASSERT_FALSE(r.ok()) << c.name;
        EXPECT_EQ(r.error().message().substr(0, c.text.size()), c.text) << c.name << ": " << r.error().message();
        // Nothing is begun before the server has accepted the retrieval; what arrived is written.
        EXPECT_EQ(out.begun, c.begun ? 1 : 0) << c.name;
        if (c.name == std::string("reset")) {
            EXPECT_LE(out.data.size(), 3000u);
        } else {
            EXPECT_EQ(out.data, c.data) << c.name;
        }
    }
}

TEST(FtpDownload, EarlyCloseWithPositiveReplyIsSuccess) {
    FakeFtp ftp({.data = "0123456789", .send_before_end = 6});
    MemorySink out;
    auto r = ftp_retrieve(parse(ftp.url("/f")), out);
    ASSERT_TRUE(r.ok()) << text_of(r);
    EXPECT_EQ(*r, 6u);
    EXPECT_EQ(out.data, "012345");
}

TEST(FtpDownload, ConnectAndOutputFailures) {
    std::uint16_t port = 0;
    int s = zyq::test::listen_on_loopback(port);
    ::close(s);  // nothing listens there now
    MemorySink out;
    auto r = ftp_retrieve(parse("ftp://127.0.0.1:" + std::to_string(port) + "/f"), out);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message().rfind("FTP connect failed: ", 0), 0u) << r.error().message();
    r = ftp_retrieve(parse("ftps://127.0.0.1:" + std::to_string(port) + "/f"), out);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message().rfind("FTPS connect failed: ", 0), 0u) << r.error().message();

    // The output's own failures, for a file with bytes and an empty one.
    for (const char* data : {"abc", ""}) {
        FakeFtp ftp({.data = data});
        MemorySink unmade;
        unmade.begin_fails = IoError::from_errno(ENOENT);
        r = ftp_retrieve(parse(ftp.url("/f")), unmade);
        ASSERT_FALSE(r.ok()) << data;
        EXPECT_EQ(r.error().message(), "create output failed: No such file or directory (os error 2)") << data;
    }
    FakeFtp ftp({.data = "abc"});
    MemorySink full;
    full.write_fails = IoError::from_errno(ENOSPC);
    r = ftp_retrieve(parse(ftp.url("/f")), full);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "write output failed: No space left on device (os error 28)");
}

// An exception inside the write callback (the test seam stands for a buffer or a text that
// cannot be had) must not unwind through libcurl: the transfer ends and the exception reaches
// the caller with its text; nothing is written.
TEST(FtpDownload, AnExceptionInTheWriteCallbackReachesTheCaller) {
    struct ClearHook {
        ~ClearHook() { zyq::protocol::detail::set_ftp_write_hook({}); }
    } clear;
    zyq::protocol::detail::set_ftp_write_hook([](std::string_view) { throw std::runtime_error("thrown in write"); });
    FakeFtp ftp({.data = "payload"});
    MemorySink out;
    try {
        auto r = ftp_retrieve(parse(ftp.url("/f")), out);
        ADD_FAILURE() << "returned " << text_of(r);
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "thrown in write");
    }
    EXPECT_EQ(out.data, "");
}

// The data connection goes to the control connection's peer whatever address PASV names. Run
// in a private network namespace, so the named address cannot be reached even if it were used.
TEST(FtpDownload, PassiveAddressFromTheReplyIsIgnored) {
    ZYQ_RUN_IN_PRIVATE_NETNS();
    FakeFtp ftp({.data = "via control peer", .pasv_host = "192,0,2,7"});
    MemorySink out;
    auto r = ftp_retrieve(parse(ftp.url("/f")), out);
    ASSERT_TRUE(r.ok()) << text_of(r);
    EXPECT_EQ(out.data, "via control peer");
}

// ---- against a real vsftpd ----

namespace {

class VsftpdTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0 || ::access("/usr/sbin/vsftpd", X_OK) != 0) GTEST_SKIP() << "needs root and vsftpd";
    }
    std::unique_ptr<zyq::test::Vsftpd> start(bool tls) {
        std::string why;
        auto server = zyq::test::Vsftpd::start({.implicit_tls = tls}, &why);
        if (!server) ADD_FAILURE() << "vsftpd: " << why;
        return server;
    }
    std::string base(const zyq::test::Vsftpd& s, const std::string& scheme, const std::string& userinfo = "") {
        return scheme + "://" + userinfo + "127.0.0.1:" + std::to_string(s.port()) + "/";
    }
    // Retrieves `url` into out_, emptied first.
    zyq::Result<std::uint64_t, ProtocolError> fetch(const zyq::url::Url& url) {
        out_ = MemorySink();
        return ftp_retrieve(url, out_);
    }
    MemorySink out_;
};

class CertEnv {
public:
    explicit CertEnv(const fs::path& ca) {
        if (const char* v = std::getenv("SSL_CERT_FILE")) old_ = v;
        ::setenv("SSL_CERT_FILE", ca.c_str(), 1);
    }
    ~CertEnv() {
        if (old_) ::setenv("SSL_CERT_FILE", old_->c_str(), 1);
        else ::unsetenv("SSL_CERT_FILE");
    }

private:
    std::optional<std::string> old_;
};

std::string big_payload() {
    std::string s(300000, '\0');
    for (std::size_t i = 0; i < s.size(); ++i) s[i] = static_cast<char>((i * 131) % 256);
    return s;
}

}  // namespace

TEST_F(VsftpdTest, PlainFtpAnonymousAndUser) {
    auto s = start(false);
    if (!s) return;
    const std::string payload = big_payload();
    zyq::test::Vsftpd::put_file(s->anon_root(), "pub/data.bin", payload);
    zyq::test::Vsftpd::put_file(s->anon_root(), "a b.txt", "spaced");
    zyq::test::Vsftpd::put_file(s->anon_root(), "empty.txt", "");
    zyq::test::Vsftpd::put_file(s->user_root(), "mine.txt", "for the user only");

    auto r = fetch(parse(base(*s, "ftp") + "pub/data.bin"));
    ASSERT_TRUE(r.ok()) << text_of(r);
    EXPECT_EQ(*r, payload.size());
    EXPECT_EQ(out_.data, payload);

    r = fetch(parse(base(*s, "ftp") + "a%20b.txt"));
    ASSERT_TRUE(r.ok()) << text_of(r);
    EXPECT_EQ(out_.data, "spaced");

    r = fetch(parse(base(*s, "ftp") + "empty.txt"));
    ASSERT_TRUE(r.ok()) << text_of(r);
    EXPECT_EQ(*r, 0u);
    EXPECT_EQ(out_.begun, 1);

    r = fetch(parse(base(*s, "ftp", s->user() + ":" + s->password() + "@") + "mine.txt"));
    ASSERT_TRUE(r.ok()) << text_of(r);
    EXPECT_EQ(out_.data, "for the user only");
}

TEST_F(VsftpdTest, PlainFtpRefusals) {
    auto s = start(false);
    if (!s) return;
    zyq::test::Vsftpd::put_file(s->user_root(), "mine.txt", "x");
    zyq::test::Vsftpd::put_file(s->anon_root(), "pub/f", "x");

    auto r = fetch(parse(base(*s, "ftp", s->user() + ":wrong@") + "mine.txt"));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "FTP login failed: 530 Login incorrect.");
    EXPECT_EQ(out_.begun, 0);

    for (const std::string path : {"no-such-file", "", "pub/"}) {
        r = fetch(parse(base(*s, "ftp") + path));
        ASSERT_FALSE(r.ok()) << path;
        EXPECT_EQ(r.error().message(), "FTP RETR failed: 550 Failed to open file.") << path;
        EXPECT_EQ(out_.begun, 0) << path;
    }
}

TEST_F(VsftpdTest, ImplicitFtps) {
    auto s = start(true);
    if (!s) return;
    const std::string payload = big_payload();
    zyq::test::Vsftpd::put_file(s->anon_root(), "secure.bin", payload);
    zyq::test::Vsftpd::put_file(s->user_root(), "mine.txt", "tls user");

    {
        // Without the test CA the server is not trusted.
        auto r = fetch(parse(base(*s, "ftps") + "secure.bin"));
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().message().rfind("FTPS connect failed: ", 0), 0u) << r.error().message();
        EXPECT_EQ(out_.begun, 0);
    }
    CertEnv env(s->ca_file());
    auto r = fetch(parse(base(*s, "ftps") + "secure.bin"));
    ASSERT_TRUE(r.ok()) << text_of(r);
    EXPECT_EQ(*r, payload.size());
    EXPECT_EQ(out_.data, payload);

    r = fetch(parse(base(*s, "ftps", s->user() + ":" + s->password() + "@") + "mine.txt"));
    ASSERT_TRUE(r.ok()) << text_of(r);
    EXPECT_EQ(out_.data, "tls user");

    r = fetch(parse(base(*s, "ftps") + "nope"));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "FTP RETR failed: 550 Failed to open file.");
    EXPECT_EQ(out_.begun, 0);
}
