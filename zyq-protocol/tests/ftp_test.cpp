#include "zyq/protocol/ftp.hpp"

#include "../src/ftp_seam.hpp"

#include "zyq/test/files.hpp"
#include "zyq/test/netns.hpp"
#include "zyq/test/vsftpd.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

namespace fs = std::filesystem;
using zyq::test::read_file;
using zyq::test::TempDir;
using zyq::test::write_file;
using zyq::protocol::ftp_download;
using zyq::protocol::ProtocolError;

namespace {

zyq::url::Url parse(const std::string& text) {
    auto u = zyq::url::Url::parse(text);
    if (!u.ok()) throw std::runtime_error("bad test URL " + text);
    return std::move(u).value();
}

std::string text_of(const zyq::Result<std::uint64_t, ProtocolError>& r) {
    return r.ok() ? "<ok: " + std::to_string(*r) + " bytes>" : r.error().message();
}

// ---- a scripted FTP server on 127.0.0.1, one session ----

int listen_on_loopback(std::uint16_t& port) {
    int s = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(s, 4) != 0)
        throw std::runtime_error("listen failed");
    socklen_t len = sizeof a;
    ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    return s;
}

void send_all(int fd, const std::string& data) {
    std::size_t off = 0;
    while (off < data.size()) {
        ssize_t n = ::send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
        if (n <= 0) return;
        off += static_cast<std::size_t>(n);
    }
}

class FakeFtp {
public:
    enum class End { Complete, Reset, CloseThen426, CloseWithoutReply };
    struct Script {
        std::string greeting = "220 fake ready";
        std::map<std::string, std::string> replies = {};  // verb -> reply line replacing the default
        std::string data = {};
        End end = End::Complete;
        std::size_t send_before_end = std::string::npos;  // bytes of `data` sent before `end`
        std::string pasv_host = "127,0,0,1";
    };

    explicit FakeFtp(Script script) : script_(std::move(script)) {
        listener_ = listen_on_loopback(port_);
        thread_ = std::thread([this] { serve(); });
    }
    ~FakeFtp() {
        ::shutdown(listener_, SHUT_RDWR);
        ::close(listener_);
        thread_.join();
    }
    std::uint16_t port() const { return port_; }
    std::vector<std::string> commands() {
        std::lock_guard<std::mutex> lock(mu_);
        return commands_;
    }

private:
    void serve() {
        int c = ::accept(listener_, nullptr, nullptr);
        if (c < 0) return;
        send_all(c, script_.greeting + "\r\n");
        int data_listener = -1;
        std::string buf;
        char chunk[1024];
        bool open = script_.greeting[0] == '2';
        while (open) {
            std::size_t eol;
            while ((eol = buf.find("\r\n")) == std::string::npos) {
                ssize_t n = ::recv(c, chunk, sizeof chunk, 0);
                if (n <= 0) {
                    open = false;
                    break;
                }
                buf.append(chunk, static_cast<std::size_t>(n));
            }
            if (!open) break;
            std::string line = buf.substr(0, eol);
            buf.erase(0, eol + 2);
            {
                std::lock_guard<std::mutex> lock(mu_);
                commands_.push_back(line);
            }
            std::string verb = line.substr(0, line.find(' '));
            auto scripted = script_.replies.find(verb);
            if (scripted != script_.replies.end()) {
                send_all(c, scripted->second + "\r\n");
                continue;
            }
            if (verb == "USER") send_all(c, "331 password please\r\n");
            else if (verb == "PASS") send_all(c, "230 logged in\r\n");
            else if (verb == "PWD") send_all(c, "257 \"/\"\r\n");
            else if (verb == "TYPE") send_all(c, "200 type set\r\n");
            else if (verb == "PASV") {
                std::uint16_t dport = 0;
                data_listener = listen_on_loopback(dport);
                send_all(c, "227 Entering Passive Mode (" + script_.pasv_host + "," + std::to_string(dport >> 8) +
                                "," + std::to_string(dport & 255) + ")\r\n");
            } else if (verb == "RETR" && data_listener >= 0) {
                send_all(c, "150 opening data connection\r\n");
                int d = ::accept(data_listener, nullptr, nullptr);
                ::close(data_listener);
                data_listener = -1;
                send_all(d, script_.data.substr(0, script_.send_before_end));
                if (script_.end == End::Reset) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(200));
                    linger lg{1, 0};
                    ::setsockopt(d, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
                    ::close(d);
                    std::this_thread::sleep_for(std::chrono::milliseconds(200));
                    send_all(c, "426 connection reset\r\n");
                } else {
                    ::close(d);
                    if (script_.end == End::Complete) send_all(c, "226 transfer complete\r\n");
                    if (script_.end == End::CloseThen426) send_all(c, "426 data connection closed early\r\n");
                    if (script_.end == End::CloseWithoutReply) open = false;
                }
            } else if (verb == "QUIT") {
                send_all(c, "221 bye\r\n");
                open = false;
            } else {
                send_all(c, "502 not implemented\r\n");
            }
        }
        if (data_listener >= 0) ::close(data_listener);
        ::close(c);
    }

    Script script_;
    int listener_ = -1;
    std::uint16_t port_ = 0;
    std::thread thread_;
    std::mutex mu_;
    std::vector<std::string> commands_;
};

std::string fake_url(const FakeFtp& f, const std::string& rest) {
    return "ftp://127.0.0.1:" + std::to_string(f.port()) + rest;
}

}  // namespace

TEST(FtpDownload, RefusedBeforeAnyConnection) {
    TempDir t;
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
        auto r = ftp_download(parse(c.url), t / "out");
        ASSERT_FALSE(r.ok()) << c.url;
        EXPECT_EQ(r.error().message(), c.text) << c.url;
        EXPECT_FALSE(fs::exists(t / "out")) << c.url;
    }
    auto r = ftp_download(parse("https://h/x"), t / "out");
    EXPECT_TRUE(r.error().is<ProtocolError::UnsupportedScheme>());
    r = ftp_download(parse("ftps:/file.bin"), t / "out");
    EXPECT_TRUE(r.error().is<ProtocolError::Other>());
}

TEST(FtpDownload, CommandsSentForAnAnonymousDownload) {
    TempDir t;
    FakeFtp ftp({.data = "payload"});
    auto r = ftp_download(parse(fake_url(ftp, "//dir/a%20b%3Bc.txt?q#f")), t / "out");
    ASSERT_TRUE(r.ok()) << text_of(r);
    EXPECT_EQ(*r, 7u);
    EXPECT_EQ(read_file(t / "out"), "payload");
    const auto cmds = ftp.commands();
    // TYPE I before the passive connection is asked for.
    const std::vector<std::string> want = {"USER anonymous", "PASS zyq@example.com", "PWD", "TYPE I", "PASV"};
    ASSERT_GE(cmds.size(), want.size());
    EXPECT_EQ(std::vector<std::string>(cmds.begin(), cmds.begin() + static_cast<long>(want.size())), want);
    EXPECT_NE(std::find(cmds.begin(), cmds.end(), "RETR dir/a b;c.txt"), cmds.end());
    EXPECT_FALSE(fs::exists(t / "out.zyq.part"));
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
        TempDir t;
        FakeFtp ftp({.replies = {{"RETR", c.reply}}});
        auto r = ftp_download(parse(fake_url(ftp, c.rest)), t / "out");
        ASSERT_FALSE(r.ok()) << c.rest;
        EXPECT_EQ(r.error().message(), std::string("FTP RETR failed: ") + c.reply) << c.rest;
        EXPECT_FALSE(fs::exists(t / "out"));
        const auto cmds = ftp.commands();
        EXPECT_NE(std::find(cmds.begin(), cmds.end(), c.retr), cmds.end()) << c.rest;
    }
}

TEST(FtpDownload, UserAndPasswordAreDecoded) {
    TempDir t;
    FakeFtp ftp({.data = ""});
    auto r = ftp_download(parse("ftp://us%40er:p%3As%20w@127.0.0.1:" + std::to_string(ftp.port()) + "/empty"),
                          t / "empty");
    ASSERT_TRUE(r.ok()) << text_of(r);
    EXPECT_EQ(*r, 0u);
    EXPECT_TRUE(fs::exists(t / "empty"));
    EXPECT_EQ(fs::file_size(t / "empty"), 0u);
    const auto cmds = ftp.commands();
    ASSERT_GE(cmds.size(), 2u);
    EXPECT_EQ(cmds[0], "USER us@er");
    EXPECT_EQ(cmds[1], "PASS p:s w");

    // A user name alone: the default password.
    FakeFtp ftp2({.data = "x"});
    r = ftp_download(parse("ftp://bob@127.0.0.1:" + std::to_string(ftp2.port()) + "/f"), t / "f");
    ASSERT_TRUE(r.ok()) << text_of(r);
    EXPECT_EQ(ftp2.commands().at(1), "PASS zyq@example.com");
}

TEST(FtpDownload, StepFailuresCarryTheirTexts) {
    struct Case {
        const char* name;
        FakeFtp::Script script;
        std::string text;
        bool file_exists;
        std::string file_data;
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
        TempDir t;
        FakeFtp ftp(c.script);
        auto r = ftp_download(parse(fake_url(ftp, "/file.bin")), t / "out");
        ASSERT_FALSE(r.ok()) << c.name;
        EXPECT_EQ(r.error().message().substr(0, c.text.size()), c.text) << c.name << ": " << r.error().message();
        // What arrived stays in the part file; the target is never made from a broken transfer.
        EXPECT_FALSE(fs::exists(t / "out")) << c.name;
        EXPECT_EQ(fs::exists(t / "out.zyq.part"), c.file_exists) << c.name;
        if (c.name == std::string("reset")) {
            EXPECT_LE(fs::file_size(t / "out.zyq.part"), 3000u);
        } else if (c.file_exists) {
            EXPECT_EQ(read_file(t / "out.zyq.part"), c.file_data) << c.name;
        }
    }
}

// A link planted at the target or the part file is never written through, a failed download
// leaves the earlier copy alone, and a node at the target is refused, not replaced.
TEST(FtpDownload, TargetIsReplacedOnlyByARenameOfACompletePartFile) {
    TempDir t;
    write_file(t / "outside.txt", "keep");
    fs::create_symlink(t / "outside.txt", t / "out");
    FakeFtp ftp({.data = "new"});
    auto r = ftp_download(parse(fake_url(ftp, "/f")), t / "out");
    ASSERT_TRUE(r.ok()) << text_of(r);
    EXPECT_EQ(read_file(t / "outside.txt"), "keep");
    EXPECT_FALSE(fs::is_symlink(t / "out"));
    EXPECT_EQ(read_file(t / "out"), "new");

    FakeFtp broken({.data = "0123456789", .end = FakeFtp::End::CloseThen426, .send_before_end = 4});
    r = ftp_download(parse(fake_url(broken, "/f")), t / "out");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(read_file(t / "out"), "new");

    fs::remove(t / "out.zyq.part");
    fs::create_symlink(t / "outside.txt", t / "out.zyq.part");
    FakeFtp again({.data = "x"});
    r = ftp_download(parse(fake_url(again, "/f")), t / "out");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "create output failed: Too many levels of symbolic links (os error 40): " +
                                       (t / "out.zyq.part").string());
    EXPECT_EQ(read_file(t / "outside.txt"), "keep");

    ASSERT_EQ(::mkfifo((t / "fifo").c_str(), 0600), 0);
    FakeFtp fifo({.data = "x"});
    r = ftp_download(parse(fake_url(fifo, "/f")), t / "fifo");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "create output failed: " + (t / "fifo").string() + " is not a regular file");
    EXPECT_TRUE(fs::is_fifo(t / "fifo"));
}

TEST(FtpDownload, EarlyCloseWithPositiveReplyIsSuccess) {
    TempDir t;
    FakeFtp ftp({.data = "0123456789", .send_before_end = 6});
    auto r = ftp_download(parse(fake_url(ftp, "/f")), t / "out");
    ASSERT_TRUE(r.ok()) << text_of(r);
    EXPECT_EQ(*r, 6u);
    EXPECT_EQ(read_file(t / "out"), "012345");
}

TEST(FtpDownload, ConnectAndOutputFailures) {
    TempDir t;
    std::uint16_t port = 0;
    int s = listen_on_loopback(port);
    ::close(s);  // nothing listens there now
    auto r = ftp_download(parse("ftp://127.0.0.1:" + std::to_string(port) + "/f"), t / "out");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message().rfind("FTP connect failed: ", 0), 0u) << r.error().message();
    r = ftp_download(parse("ftps://127.0.0.1:" + std::to_string(port) + "/f"), t / "out");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message().rfind("FTPS connect failed: ", 0), 0u) << r.error().message();

    FakeFtp ftp({.data = "abc"});
    r = ftp_download(parse(fake_url(ftp, "/f")), t / "missing-dir/out");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "create output failed: No such file or directory (os error 2): " +
                                       (t / "missing-dir/out.zyq.part").string());
}

// An exception inside the write callback (the test seam stands for a buffer or a text that
// cannot be had) must not unwind through libcurl: the transfer ends and the exception reaches
// the caller with its text; the target is not made.
TEST(FtpDownload, AnExceptionInTheWriteCallbackReachesTheCaller) {
    struct ClearHook {
        ~ClearHook() { zyq::protocol::detail::set_ftp_write_hook({}); }
    } clear;
    zyq::protocol::detail::set_ftp_write_hook([](std::string_view) { throw std::runtime_error("thrown in write"); });
    TempDir t;
    FakeFtp ftp({.data = "payload"});
    try {
        auto r = ftp_download(parse(fake_url(ftp, "/f")), t / "out");
        ADD_FAILURE() << "returned " << text_of(r);
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "thrown in write");
    }
    EXPECT_FALSE(fs::exists(t / "out"));
}

// The data connection goes to the control connection's peer whatever address PASV names. Run
// in a private network namespace, so the named address cannot be reached even if it were used.
TEST(FtpDownload, PassiveAddressFromTheReplyIsIgnored) {
    ZYQ_RUN_IN_PRIVATE_NETNS();
    TempDir t;
    FakeFtp ftp({.data = "via control peer", .pasv_host = "192,0,2,7"});
    auto r = ftp_download(parse(fake_url(ftp, "/f")), t / "out");
    ASSERT_TRUE(r.ok()) << text_of(r);
    EXPECT_EQ(read_file(t / "out"), "via control peer");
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
    TempDir tmp_;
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

    auto r = ftp_download(parse(base(*s, "ftp") + "pub/data.bin"), tmp_ / "data.bin");
    ASSERT_TRUE(r.ok()) << text_of(r);
    EXPECT_EQ(*r, payload.size());
    EXPECT_EQ(read_file(tmp_ / "data.bin"), payload);

    r = ftp_download(parse(base(*s, "ftp") + "a%20b.txt"), tmp_ / "spaced");
    ASSERT_TRUE(r.ok()) << text_of(r);
    EXPECT_EQ(read_file(tmp_ / "spaced"), "spaced");

    r = ftp_download(parse(base(*s, "ftp") + "empty.txt"), tmp_ / "empty");
    ASSERT_TRUE(r.ok()) << text_of(r);
    EXPECT_EQ(*r, 0u);
    EXPECT_TRUE(fs::exists(tmp_ / "empty"));

    r = ftp_download(parse(base(*s, "ftp", s->user() + ":" + s->password() + "@") + "mine.txt"), tmp_ / "mine");
    ASSERT_TRUE(r.ok()) << text_of(r);
    EXPECT_EQ(read_file(tmp_ / "mine"), "for the user only");
}

TEST_F(VsftpdTest, PlainFtpRefusals) {
    auto s = start(false);
    if (!s) return;
    zyq::test::Vsftpd::put_file(s->user_root(), "mine.txt", "x");
    zyq::test::Vsftpd::put_file(s->anon_root(), "pub/f", "x");

    auto r = ftp_download(parse(base(*s, "ftp", s->user() + ":wrong@") + "mine.txt"), tmp_ / "login");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "FTP login failed: 530 Login incorrect.");
    EXPECT_FALSE(fs::exists(tmp_ / "login"));

    for (const std::string path : {"no-such-file", "", "pub/"}) {
        r = ftp_download(parse(base(*s, "ftp") + path), tmp_ / "missing");
        ASSERT_FALSE(r.ok()) << path;
        EXPECT_EQ(r.error().message(), "FTP RETR failed: 550 Failed to open file.") << path;
        EXPECT_FALSE(fs::exists(tmp_ / "missing")) << path;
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
        auto r = ftp_download(parse(base(*s, "ftps") + "secure.bin"), tmp_ / "untrusted");
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().message().rfind("FTPS connect failed: ", 0), 0u) << r.error().message();
        EXPECT_FALSE(fs::exists(tmp_ / "untrusted"));
    }
    CertEnv env(s->ca_file());
    auto r = ftp_download(parse(base(*s, "ftps") + "secure.bin"), tmp_ / "secure.bin");
    ASSERT_TRUE(r.ok()) << text_of(r);
    EXPECT_EQ(*r, payload.size());
    EXPECT_EQ(read_file(tmp_ / "secure.bin"), payload);

    r = ftp_download(parse(base(*s, "ftps", s->user() + ":" + s->password() + "@") + "mine.txt"), tmp_ / "mine");
    ASSERT_TRUE(r.ok()) << text_of(r);
    EXPECT_EQ(read_file(tmp_ / "mine"), "tls user");

    r = ftp_download(parse(base(*s, "ftps") + "nope"), tmp_ / "nope");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "FTP RETR failed: 550 Failed to open file.");
    EXPECT_FALSE(fs::exists(tmp_ / "nope"));
}
