// zyq_cli driven as a user would: real nginx and vsftpd on 127.0.0.1, the real 7z.
#include "e2e_support.hpp"
#include "zyq/test/loopback.hpp"
#include "zyq/test/vsftpd.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <csignal>
#include <cstdio>

namespace {

using namespace zyq::e2e;
const std::string kCli = ZYQ_CLI_BINARY;

// Standard output without the progress lines: each begins with a carriage return and ends
// with "ETA: <value>   ". A slow printer may still write one after the completion line.
std::string after_progress(const std::string& out) {
    std::string plain;
    std::size_t i = 0;
    while (i < out.size()) {
        if (out[i] != '\r') {
            plain.push_back(out[i++]);
            continue;
        }
        auto eta = out.find("ETA: ", i);
        auto end = eta == std::string::npos ? std::string::npos : out.find("   ", eta);
        i = end == std::string::npos ? out.size() : end + 3;
    }
    // The line feed that closes the progress line comes first.
    return plain.starts_with("\n") ? plain.substr(1) : plain;
}

class CliHttp : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        www_ = new TempDir();
        fs::permissions(www_->path(), fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec);
        fs::create_directories(www_->path() / "slow");
        write_file(www_->path() / "data.bin", random_bytes(5 * 1024 * 1024 + 17, 7));
        write_file(www_->path() / "slow" / "data.bin", random_bytes(6 * 1024 * 1024, 8));
        write_file(www_->path() / "small.txt", "hello\n");
        nginx_ = new Nginx(www_->path(), "256k");
    }
    static void TearDownTestSuite() {
        delete nginx_;
        delete www_;
    }
    static fs::path www(const std::string& name) { return www_->path() / name; }
    static TempDir* www_;
    static Nginx* nginx_;
    TempDir out_;
};
TempDir* CliHttp::www_ = nullptr;
Nginx* CliHttp::nginx_ = nullptr;

TEST_F(CliHttp, HttpAndHttpsDownloadsAreByteIdentical) {
    auto r = run(kCli, {"get", "-n", "8", "-o", out_.path().string(), nginx_->http_url("/data.bin")});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_file(out_ / "data.bin"), read_file(www("data.bin")));
    auto tail = after_progress(r.out);
    EXPECT_TRUE(tail.starts_with("Completed: " + (out_ / "data.bin").string() + " (5.00 MiB in ")) << tail;
    EXPECT_NE(tail.find(", 8 connections)\n"), std::string::npos) << tail;
    EXPECT_FALSE(fs::exists(out_ / "data.bin.zyq.part"));
    EXPECT_FALSE(fs::exists(out_ / "data.bin.zyq.state"));
    EXPECT_EQ(r.err, "");

    auto target = out_ / "tls.bin";
    auto s = run(kCli, {"get", "-o", target.string(), nginx_->https_url("/data.bin")},
                 {{"SSL_CERT_FILE", nginx_->ca_file().string()}});
    ASSERT_EQ(s.status, 0) << s.err;
    EXPECT_EQ(read_file(target), read_file(www("data.bin")));

    // Without the test CA the server is not trusted.
    auto u = run(kCli, {"get", "-o", (out_ / "untrusted.bin").string(), nginx_->https_url("/small.txt")},
                 {{"SSL_CERT_FILE", "/dev/null"}, {"SSL_CERT_DIR", "/nonexistent"}});
    EXPECT_EQ(u.status, 1);
    EXPECT_TRUE(u.err.starts_with("Error: protocol error: HTTP error: ")) << u.err;
    EXPECT_FALSE(fs::exists(out_ / "untrusted.bin"));
}

TEST_F(CliHttp, CtrlCPausesAndASecondRunResumes) {
    auto target = out_ / "paused.bin";
    auto part = out_ / "paused.bin.zyq.part";
    auto state = out_ / "paused.bin.zyq.state";
    {
        Child c(kCli, {"get", "-n", "4", "--limit-kbps", "512", "-o", target.string(), nginx_->http_url("/data.bin")});
        ASSERT_TRUE(eventually([&] { return fs::exists(state) && fs::file_size(state) > 0; }));
        std::this_thread::sleep_for(std::chrono::milliseconds(600));
        c.signal(SIGINT);
        auto r = c.wait();
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "Error: download paused\n");
        EXPECT_TRUE(r.out.ends_with("\n"));
    }
    ASSERT_TRUE(fs::exists(part));
    ASSERT_TRUE(fs::exists(state));
    EXPECT_FALSE(fs::exists(target));
    auto saved = read_file(state);
    EXPECT_NE(saved.find("\"segments\""), std::string::npos);

    auto r = run(kCli, {"get", "-n", "4", "-o", target.string(), nginx_->http_url("/data.bin")});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_file(target), read_file(www("data.bin")));
    EXPECT_FALSE(fs::exists(part));
    EXPECT_FALSE(fs::exists(state));
}

// A server that takes the connection and never answers: Ctrl-C during the probe pauses at once.
TEST_F(CliHttp, CtrlCDuringASilentProbePauses) {
    zyq::test::SilentListener silent;
    ASSERT_NE(silent.port(), 0);
    Child c(kCli, {"get", "-o", out_.path().string(), "http://127.0.0.1:" + std::to_string(silent.port()) + "/x.bin"});
    // A queued connection means the probe is under way, so the watcher is already set up.
    ASSERT_TRUE(silent.wait_for_connection(20000));
    c.signal(SIGINT);
    auto r = c.wait();
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Error: download paused\n");
}

// A FIFO given as the output is refused, not removed, and nothing is fetched into it.
TEST_F(CliHttp, FifoAsOutputIsRefused) {
    ASSERT_EQ(::mkfifo((out_ / "fifo").c_str(), 0600), 0);
    auto r = run(kCli, {"get", "-o", (out_ / "fifo").string(), nginx_->http_url("/small.txt")});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Error: I/O error: " + (out_ / "fifo").string() + " is not a regular file\n");
    EXPECT_TRUE(fs::is_fifo(out_ / "fifo"));
    EXPECT_FALSE(fs::exists(out_ / "fifo.zyq.part"));
}

TEST_F(CliHttp, KilledRunIsResumedByTheNext) {
    auto target = out_ / "killed.bin";
    {
        Child c(kCli, {"get", "-n", "8", "-o", target.string(), nginx_->http_url("/slow/data.bin")});
        ASSERT_TRUE(eventually([&] {
            auto st = out_ / "killed.bin.zyq.state";
            return fs::exists(st) && read_file(st).find("\"downloaded\":0") == std::string::npos;
        }));
        c.signal(SIGKILL);
        EXPECT_EQ(c.wait().status, 128 + SIGKILL);
    }
    ASSERT_TRUE(fs::exists(out_ / "killed.bin.zyq.part"));
    auto r = run(kCli, {"get", "-n", "8", "-o", target.string(), nginx_->http_url("/slow/data.bin")});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_file(target), read_file(www("slow/data.bin")));
}

TEST_F(CliHttp, ChecksumMismatchKeepsThePartFile) {
    auto target = out_ / "sum.bin";
    auto r = run(kCli, {"get", "--sha256", std::string(64, '0'), "-o", target.string(), nginx_->http_url("/small.txt")});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err,
              "Error: checksum error: checksum mismatch: expected " + std::string(64, '0') +
                  ", got 5891b5b522d5df086d0ff0b110fbd9d21bb4fc7163af34d08286a2e846f6be03\n");
    EXPECT_FALSE(fs::exists(target));
    EXPECT_TRUE(fs::exists(out_ / "sum.bin.zyq.part"));

    auto ok = run(kCli, {"get", "--sha256", "  5891B5B522D5DF086D0FF0B110FBD9D21BB4FC7163AF34D08286A2E846F6BE03 ", "-o",
                         target.string(), nginx_->http_url("/small.txt")});
    EXPECT_EQ(ok.status, 0) << ok.err;
    EXPECT_EQ(read_file(target), "hello\n");
}

TEST_F(CliHttp, RefusedUrlsEndWithTheirErrorText) {
    struct Case {
        std::string url, err;
    } cases[] = {
        {"example.com/file", "Error: relative URL without a base\n"},
        {"http://127.0.0.1:99999/", "Error: invalid port number\n"},
        {"gopher://127.0.0.1/x", "Error: protocol error: unsupported URL scheme: gopher\n"},
        {nginx_->http_url("/missing.bin"), "Error: protocol error: resource not found (404)\n"},
    };
    for (const auto& c : cases) {
        auto r = run(kCli, {"get", "-o", out_.path().string(), c.url});
        EXPECT_EQ(r.status, 1) << c.url;
        EXPECT_EQ(r.err, c.err) << c.url;
    }
}

TEST_F(CliHttp, ExtractsZipTarGzAnd7z) {
    TempDir src;
    write_file(src / "tree" / "a.txt", "alpha\n");
    write_file(src / "tree" / "sub" / "b.bin", random_bytes(70000, 3));
    const std::vector<std::vector<std::string>> packers = {
        {"python3", "-c",
         "import sys, zipfile; z=zipfile.ZipFile(sys.argv[1],'w',zipfile.ZIP_DEFLATED); z.write('a.txt'); "
         "z.write('sub/b.bin'); z.close()",
         www("t.zip").string()},
        {"tar", "czf", www("t.tar.gz").string(), "a.txt", "sub"},
        {"7z", "a", "-bd", www("t.7z").string(), "a.txt", "sub"}};
    for (const auto& packer : packers) {
        const auto packed = run("/usr/bin/env", packer, {}, src / "tree");
        ASSERT_EQ(packed.status, 0) << packer[0] << ": " << packed.err;
    }

    struct Case {
        std::string name, dest, count;
    } cases[] = {{"t.zip", "t", "2"}, {"t.tar.gz", "t.tar", "2"}, {"t.7z", "t", "0"}};
    for (const auto& c : cases) {
        TempDir out;
        auto r = run(kCli, {"get", "--extract", "-o", out.path().string(), nginx_->http_url("/" + c.name)});
        ASSERT_EQ(r.status, 0) << c.name << r.err;
        auto tail = after_progress(r.out);
        auto completed = tail.find("Completed: ");
        auto extracted = tail.find("Extracted " + c.count + " files into " + (out / c.dest).string() + "\n");
        EXPECT_EQ(completed, 0u) << tail;
        EXPECT_NE(extracted, std::string::npos) << tail;
        EXPECT_EQ(read_file(out / c.dest / "a.txt"), "alpha\n") << c.name;
        EXPECT_EQ(read_file(out / c.dest / "sub" / "b.bin"), read_file(src / "tree" / "sub" / "b.bin")) << c.name;
        // Nothing beside the entries: no name an entry was written under on its way.
        std::vector<std::string> names;
        for (const auto& e : fs::recursive_directory_iterator(out / c.dest))
            names.push_back(e.path().lexically_relative(out / c.dest).string());
        std::sort(names.begin(), names.end());
        EXPECT_EQ(names, (std::vector<std::string>{"a.txt", "sub", "sub/b.bin"})) << c.name;
    }

    // A file that is no archive is downloaded and nothing more is said.
    auto r = run(kCli, {"get", "--extract", "-o", out_.path().string(), nginx_->http_url("/small.txt")});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(after_progress(r.out).find("Extracted"), std::string::npos);
}

TEST_F(CliHttp, ZipSlipArchiveIsRefusedAfterTheDownload) {
    const auto packed = run("/usr/bin/env", {"python3", "-c",
                                             "import sys, zipfile; z=zipfile.ZipFile(sys.argv[1],'w'); "
                                             "z.writestr('../escaped.txt','x'); z.close()",
                                             www("evil.zip").string()});
    ASSERT_EQ(packed.status, 0) << packed.err;
    auto r = run(kCli, {"get", "--extract", "-o", out_.path().string(), nginx_->http_url("/evil.zip")});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(after_progress(r.out).find("Completed: "), std::string::npos);
    EXPECT_EQ(r.err, "Error: unsafe archive entry path (traversal blocked): ../escaped.txt\n");
    EXPECT_FALSE(fs::exists(out_.path() / "escaped.txt"));
    EXPECT_TRUE(fs::exists(out_ / "evil.zip"));
}

TEST_F(CliHttp, BatchStopsAtTheFirstFailingLink) {
    auto list = out_ / "links.html";
    write_file(list, "<a href=\"" + nginx_->http_url("/small.txt") + "\">one</a>\n" +
                         "ftp://127.0.0.1/skipped.bin magnet:?xt=urn:btih:aa\n" + nginx_->http_url("/missing.bin") +
                         ", then (" + nginx_->http_url("/data.bin") + ").\n");
    auto dest = out_ / "new" / "folder";
    auto r = run(kCli, {"batch", "-o", dest.string(), list.string()});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(r.out.starts_with("Found 5 links in " + list.string() + "\n-> " + nginx_->http_url("/small.txt") + "\n"))
        << r.out;
    EXPECT_NE(r.out.find("-> " + nginx_->http_url("/missing.bin") + "\n"), std::string::npos);
    EXPECT_EQ(r.out.find("data.bin"), std::string::npos);
    EXPECT_EQ(r.err, "Error: protocol error: resource not found (404)\n");
    EXPECT_EQ(read_file(dest / "small.txt"), "hello\n");
    EXPECT_FALSE(fs::exists(dest / "data.bin"));
}

TEST_F(CliHttp, BatchOutputThatIsAFileIsRefused) {
    auto list = out_ / "links.txt";
    write_file(list, nginx_->http_url("/small.txt") + "\n");
    write_file(out_ / "occupied", "keep me");
    auto r = run(kCli, {"batch", "-o", (out_ / "occupied").string(), list.string()});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Error: File exists (os error 17): " + (out_ / "occupied").string() + "\n");
    EXPECT_EQ(read_file(out_ / "occupied"), "keep me");

    write_file(out_ / "utf16.txt", std::string("\xFF\xFEh\0t\0", 6));
    auto bad = run(kCli, {"batch", (out_ / "utf16.txt").string()});
    EXPECT_EQ(bad.status, 1);
    EXPECT_EQ(bad.err, "Error: stream did not contain valid UTF-8\n");
    auto missing = run(kCli, {"batch", (out_ / "nope.txt").string()});
    EXPECT_EQ(missing.err, "Error: No such file or directory (os error 2): " + (out_ / "nope.txt").string() + "\n");
}

// Two links that give one name: the second is written beside the first, not over it. A file
// that was there before the batch is replaced as `get` replaces it.
TEST_F(CliHttp, BatchKeepsEveryFileItWrote) {
    fs::create_directories(www("a"));
    fs::create_directories(www("b"));
    write_file(www("a/same.tar.gz"), "first");
    write_file(www("b/same.tar.gz"), "second");
    write_file(www("a/notes"), "one");
    write_file(www("b/notes"), "two");
    write_file(out_ / "dest/small.txt", "from before the batch");
    auto list = out_ / "links.txt";
    write_file(list, nginx_->http_url("/a/same.tar.gz") + " " + nginx_->http_url("/b/same.tar.gz") + " " +
                         nginx_->http_url("/a/notes") + " " + nginx_->http_url("/b/notes") + " " +
                         nginx_->http_url("/small.txt") + "\n");
    auto r = run(kCli, {"batch", "-n", "2", "-o", (out_ / "dest").string(), list.string()});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_file(out_ / "dest/same.tar.gz"), "first");
    EXPECT_EQ(read_file(out_ / "dest/same.tar (1).gz"), "second");
    EXPECT_EQ(read_file(out_ / "dest/notes"), "one");
    EXPECT_EQ(read_file(out_ / "dest/notes (1)"), "two");
    EXPECT_EQ(read_file(out_ / "dest/small.txt"), "hello\n");
}

// Links carry a password and bytes a terminal would act on; neither reaches the output.
TEST_F(CliHttp, BatchLinesHideThePasswordAndEscapeControls) {
    const std::string port = std::to_string(nginx_->http_port());
    auto list = out_ / "links.txt";
    write_file(list, "HTTP://user:s3cret@127.0.0.1:" + port + "/small.txt\n" + "http://:only@127.0.0.1:" + port +
                         "/small.txt?again\n" + "http://127.0.0.1:" + port + "/x\x1b]0;pwned\x07\n");
    auto r = run(kCli, {"batch", "-o", (out_ / "dest").string(), list.string()});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out.find("s3cret"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("only"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find('\x1b'), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("-> HTTP://user@127.0.0.1:" + port + "/small.txt\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("-> http://127.0.0.1:" + port + "/small.txt?again\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("-> http://127.0.0.1:" + port + "/x\\u{1b}]0;pwned\\u{7}\n"), std::string::npos) << r.out;
}

// An archive entry's name in an error reaches the terminal escaped.
TEST_F(CliHttp, ErrorTextFromOutsideIsEscaped) {
    // One empty ustar entry whose name leaves the folder and sets the terminal's title.
    const std::string name = "../\x1b]0;pwned\x07";
    std::string h(512, '\0');
    auto put = [&](std::size_t off, const std::string& v) { h.replace(off, v.size(), v); };
    put(0, name);
    put(100, "0000644");
    put(108, "0000000");
    put(116, "0000000");
    put(124, "00000000000");
    put(136, "00000000000");
    put(148, "        ");
    h[156] = '0';
    put(257, std::string("ustar\0" "00", 8));
    unsigned sum = 0;
    for (unsigned char c : h) sum += c;
    char field[8];
    std::snprintf(field, sizeof field, "%06o", sum);
    put(148, std::string(field, 6) + '\0');
    write_file(www("esc.tar"), h + std::string(1024, '\0'));

    auto r = run(kCli, {"get", "--extract", "-o", out_.path().string(), nginx_->http_url("/esc.tar")});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Error: unsafe archive entry path (traversal blocked): ../\\u{1b}]0;pwned\\u{7}\n");
}

// Standard output that cannot be written ends the program at once with status 101, before
// any further download.
TEST_F(CliHttp, FailedStandardOutputIsAFatalStop) {
    auto list = out_ / "links.txt";
    write_file(list, nginx_->http_url("/small.txt") + "\n");
    const std::string dest = (out_ / "dest").string();
    auto batch = run("/bin/sh", {"-c", "exec \"$0\" batch -o \"$1\" \"$2\" > /dev/full", kCli, dest, list.string()});
    EXPECT_EQ(batch.status, 101);
    EXPECT_EQ(batch.err, "fatal: failed printing to stdout: No space left on device (os error 28)\n");
    EXPECT_FALSE(fs::exists(out_ / "dest/small.txt"));

    auto get = run("/bin/sh", {"-c", "exec \"$0\" get -o \"$1\" \"$2\" > /dev/full", kCli, out_.path().string(),
                               nginx_->http_url("/small.txt")});
    EXPECT_EQ(get.status, 101);
    EXPECT_EQ(get.err, "fatal: failed printing to stdout: No space left on device (os error 28)\n");
}

class CliFtp : public ::testing::TestWithParam<bool> {};

TEST_P(CliFtp, DownloadsThroughTheFtpBranch) {
    std::string why;
    auto server = zyq::test::Vsftpd::start({.implicit_tls = GetParam()}, &why);
    ASSERT_TRUE(server) << why;
    auto payload = random_bytes(300000, 11);
    zyq::test::Vsftpd::put_file(server->anon_root(), "a b.bin", payload);
    std::map<std::string, std::string> env;
    if (GetParam()) env["SSL_CERT_FILE"] = server->ca_file().string();
    std::string scheme = GetParam() ? "ftps" : "ftp";
    auto base = scheme + "://127.0.0.1:" + std::to_string(server->port());

    TempDir out;
    auto r = run(kCli, {"get", "-n", "3", "--extract", "-o", out.path().string(), base + "/a%20b.bin"}, env);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "FTP download completed: " + (out / "a b.bin").string() + " (292.97 KiB)\n");
    EXPECT_EQ(read_file(out / "a b.bin"), payload);

    auto missing = run(kCli, {"get", "-o", out.path().string(), base + "/missing.bin"}, env);
    EXPECT_EQ(missing.status, 1);
    EXPECT_TRUE(missing.err.starts_with("Error: FTP RETR failed: ")) << missing.err;
    EXPECT_FALSE(fs::exists(out / "missing.bin"));

    auto login = run(kCli, {"get", "-o", out.path().string(),
                            scheme + "://" + server->user() + ":wrong@127.0.0.1:" + std::to_string(server->port()) + "/x"},
                     env);
    EXPECT_EQ(login.status, 1);
    EXPECT_TRUE(login.err.starts_with("Error: FTP login failed: ")) << login.err;
    EXPECT_EQ(login.err.find("wrong"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(PlainAndImplicitTls, CliFtp, ::testing::Bool());

}  // namespace
