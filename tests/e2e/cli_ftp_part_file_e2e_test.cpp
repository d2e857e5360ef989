// `zyq_cli get` of an ftp or ftps URL while another run has the same output: a second FTP run,
// an HTTP run before or after it, and a part name left on a finished file by a killed run.
// Against a real vsftpd that sends each session's file slowly, so that the first run is still
// going when the test acts, and the scripted loopback HTTP server, throttled for the same reason.
#include "e2e_support.hpp"
#include "zyq/test/http_server.hpp"
#include "zyq/test/vsftpd.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <csignal>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace zyq::e2e;
using zyq::test::FileOptions;
using zyq::test::HttpServer;
using zyq::test::Vsftpd;
const std::string kCli = ZYQ_CLI_BINARY;

// One MiB, sent at 256 KiB/s: about four seconds for each FTP session.
constexpr std::size_t kFileSize = 1024 * 1024;
constexpr std::uint64_t kFtpRate = 256 * 1024;

// A vsftpd serving "f.bin" slowly; plain FTP or implicit FTPS by the test's parameter.
class CliFtpOwner : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override {
        std::string why;
        server_ = Vsftpd::start({.implicit_tls = GetParam(), .anon_max_rate = kFtpRate}, &why);
        ASSERT_TRUE(server_) << why;
        Vsftpd::put_file(server_->anon_root(), "f.bin", payload_);
        if (GetParam()) env_["SSL_CERT_FILE"] = server_->ca_file().string();
    }
    std::string ftp_url() const {
        return std::string(GetParam() ? "ftps" : "ftp") + "://127.0.0.1:" + std::to_string(server_->port()) + "/f.bin";
    }
    std::vector<std::string> ftp_args() const { return {"get", "-o", target_.string(), ftp_url()}; }
    std::string held_error() const { return "Error: I/O error: another run is downloading " + target_.string() + "\n"; }

    const std::string payload_ = random_bytes(kFileSize, 21);
    std::unique_ptr<Vsftpd> server_;
    std::map<std::string, std::string> env_;
    TempDir out_;
    const fs::path target_ = out_ / "f.bin";
    const fs::path part_ = out_ / "f.bin.zyq.part";
    const fs::path state_ = out_ / "f.bin.zyq.state";
};

// Two FTP runs of one output: the second fails at once and touches neither file; the first
// places every byte right.
TEST_P(CliFtpOwner, ASecondFtpRunFailsAtOnce) {
    Child first(kCli, ftp_args(), env_);
    ASSERT_TRUE(eventually([&] { return size_of(part_) > 0; }));
    const ino_t part_inode = inode_of(part_);
    const std::uint64_t written = size_of(part_);

    auto second = run(kCli, ftp_args(), env_);
    EXPECT_EQ(second.status, 1);
    EXPECT_EQ(second.err, held_error());
    EXPECT_EQ(second.out, "");
    EXPECT_EQ(inode_of(part_), part_inode);
    EXPECT_GE(size_of(part_), written);
    EXPECT_FALSE(fs::exists(target_));

    const auto r = first.wait();
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "FTP download completed: " + target_.string() + " (1.00 MiB)\n");
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(read_file(target_) == payload_);
    EXPECT_FALSE(fs::exists(part_));
}

// An FTP run and an HTTP run of one output, either first: the later one fails at once, touches
// neither file, and the earlier one places its own bytes.
TEST_P(CliFtpOwner, FtpAndHttpRunsOfOneOutputExcludeEachOther) {
    const std::string body = random_bytes(kFileSize, 22);
    for (bool http_first : {true, false}) {
        SCOPED_TRACE(http_first ? "HTTP first" : "FTP first");
        fs::remove(target_);
        HttpServer http;
        // About four seconds for the HTTP run's four connections.
        http.add_file("/f.bin", body, FileOptions{.etag = "\"v1\"", .throttle_bps = body.size() / 4 / 4});
        const std::vector<std::string> http_args = {"get", "-n", "4", "-o", target_.string(), http.url("/f.bin")};

        Child first(kCli, http_first ? http_args : ftp_args(),
                    http_first ? std::map<std::string, std::string>{} : env_);
        if (http_first) {
            ASSERT_TRUE(eventually([&] { return size_of(state_) > 0; }));
        } else {
            ASSERT_TRUE(eventually([&] { return size_of(part_) > 0; }));
        }
        const ino_t part_inode = inode_of(part_);
        const ino_t state_inode = inode_of(state_);

        auto second = http_first ? run(kCli, ftp_args(), env_) : run(kCli, http_args);
        EXPECT_EQ(second.status, 1);
        EXPECT_EQ(second.err, held_error());
        EXPECT_EQ(inode_of(part_), part_inode);
        EXPECT_EQ(inode_of(state_), state_inode);
        EXPECT_FALSE(fs::exists(target_));

        const auto r = first.wait();
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(read_file(target_) == (http_first ? body : payload_));
        EXPECT_FALSE(fs::exists(part_));
        EXPECT_FALSE(fs::exists(state_));
        // The FTP run asked the HTTP server nothing; the HTTP run after the FTP run asked for no byte
        // of the body.
        std::size_t transfers = 0;
        for (const auto& q : http.requests("/f.bin", "GET"))
            if (q.range() != "bytes=0-0") ++transfers;
        EXPECT_EQ(transfers, http_first ? 4u : 0u);
    }
}

// A run killed between putting its file at the target and removing the part name leaves both
// names on the finished file. An FTP run of that output, stopped mid-way, never wrote into it.
TEST_P(CliFtpOwner, AnFtpRunStoppedOverAPartNameLeftOnTheFinishedTargetLeavesTheTarget) {
    const std::string finished = random_bytes(kFileSize, 23);
    write_file(target_, finished);
    fs::create_hard_link(target_, part_);
    const ino_t target_inode = inode_of(target_);
    {
        Child stopped(kCli, ftp_args(), env_);
        // Caught while it writes: the part name holds some of the file, not all of it.
        ASSERT_TRUE(eventually([&] { return size_of(part_) > 0 && size_of(part_) < kFileSize; }));
        stopped.signal(SIGKILL);
        EXPECT_EQ(stopped.wait().status, 128 + SIGKILL);
    }
    EXPECT_EQ(inode_of(target_), target_inode);
    EXPECT_TRUE(read_file(target_) == finished);
    EXPECT_EQ(fs::hard_link_count(target_), 1u);
}

INSTANTIATE_TEST_SUITE_P(PlainAndImplicitTls, CliFtpOwner, ::testing::Bool());

}  // namespace
