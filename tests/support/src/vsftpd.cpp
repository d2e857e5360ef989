/*
 * Runs a private vsftpd on loopback for tests, which needs root. start() builds anonymous and user
 * roots under a temporary folder and creates a throwaway system account with a password. It then
 * writes a configuration with a control port and a run of passive ports, launches the server in
 * its own process group and waits until the control port accepts. put_file fills either root with
 * files that session users can read. The destructor stops the server group and deletes the
 * account.
 */
#include "zyq/test/vsftpd.hpp"

#include "zyq/test/loopback.hpp"

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <csignal>
#include <fstream>
#include <netinet/in.h>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace zyq::test {
namespace fs = std::filesystem;
namespace {

// Probes by binding a loopback socket and closing it again. The port is known free only at that
// moment, so another process can still take it before the server binds.
bool port_free(std::uint16_t port) {
    int s = ::socket(AF_INET, SOCK_STREAM, 0);
    if (s < 0) return false;
    int one = 1;
    ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(s);
    return ok;
}

// A run of `count` free ports, the first of which is the control port.
std::uint16_t free_port_run(int count) {
    // The seed mixes the process id, a per-process call counter and the clock, so parallel test
    // processes and repeated calls start from different bases.
    static std::atomic<unsigned> salt{0};
    unsigned seed = static_cast<unsigned>(::getpid()) * 7919u + salt++ * 104729u +
                    static_cast<unsigned>(std::chrono::steady_clock::now().time_since_epoch().count());
    for (int attempt = 0; attempt < 200; ++attempt) {
        seed = seed * 1103515245u + 12345u;
        // Bases fall in 20000 to 49999, so a run of 12 ends at most at 50010, inside the 16-bit
        // range. Up to 200 bases are tried before this throws.
        std::uint16_t base = static_cast<std::uint16_t>(20000 + (seed >> 8) % 30000);
        bool ok = true;
        for (int i = 0; i < count && ok; ++i) ok = port_free(static_cast<std::uint16_t>(base + i));
        if (ok) return base;
    }
    throw std::runtime_error("no free port range on 127.0.0.1");
}

}  // namespace

void Vsftpd::put_file(const fs::path& root, const std::string& name, const std::string& data) {
    fs::path p = root / name;
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary | std::ios::trunc) << data;
    ::chmod(p.c_str(), 0644);
    // Each folder from the file up to, but not including, root is made 0755, so a session running
    // as another user can reach the 0644 file.
    for (fs::path d = p.parent_path(); d != root && d.has_relative_path(); d = d.parent_path()) ::chmod(d.c_str(), 0755);
}

std::unique_ptr<Vsftpd> Vsftpd::start(const Options& options, std::string* why) {
    // Every failure returns null and leaves the reason in why when it is given. The partly built
    // object is destroyed then, so an account already created is deleted by the destructor.
    auto fail = [&](const std::string& reason) -> std::unique_ptr<Vsftpd> {
        if (why) *why = reason;
        return nullptr;
    };
    if (::geteuid() != 0) return fail("vsftpd tests need root");
    if (::access("/usr/sbin/vsftpd", X_OK) != 0) return fail("vsftpd is not installed");

    std::unique_ptr<Vsftpd> v(new Vsftpd());
    // Sessions run as the ftp user or the test user: every folder on the way must be searchable.
    ::chmod(v->dir_.path().c_str(), 0755);
    v->anon_root_ = v->dir_ / "anon";
    v->user_root_ = v->dir_ / "home";
    const fs::path empty = v->dir_ / "empty";
    for (const auto& d : {v->anon_root_, v->user_root_, empty}) {
        fs::create_directories(d);
        ::chmod(d.c_str(), 0755);
    }

    static std::atomic<unsigned> counter{0};
    // The process id and the counter keep names apart between parallel tests and between repeated
    // starts in one process.
    v->user_ = "zyqftp" + std::to_string(::getpid()) + "x" + std::to_string(counter++);
    v->password_ = "Pw-" + std::to_string(::getpid()) + "-secret";
    bool made = false;
    for (int attempt = 0; attempt < 20 && !made; ++attempt) {
        // useradd takes a lock on the account files; another test may hold it for a moment.
        made = run("/usr/sbin/useradd", {"-M", "-d", v->user_root_.string(), "-s", "/bin/sh", v->user_}).status == 0;
        // Up to 20 tries, 100 ms apart.
        if (!made) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    if (!made) return fail("useradd failed");
    v->user_created_ = true;
    {
        Streams input;
        input.input_pipe = true;
        Child chpasswd("/usr/sbin/chpasswd", {}, {}, {}, input);
        // chpasswd reads user:password lines from stdin. Closing the input gives it end of file,
        // so wait can return.
        chpasswd.send(v->user_ + ":" + v->password_ + "\n");
        chpasswd.close_input();
        if (chpasswd.wait().status != 0) return fail("chpasswd failed");
    }

    std::string tls;
    if (options.implicit_tls) {
        v->ca_file_ = v->dir_ / "ca.pem";
        if (!make_test_certificates(v->dir_.path())) return fail("openssl could not make the test certificates");
        tls = "ssl_enable=YES\nimplicit_ssl=YES\nallow_anon_ssl=YES\nforce_anon_logins_ssl=YES\n"
              "force_anon_data_ssl=YES\nforce_local_logins_ssl=YES\nforce_local_data_ssl=YES\n"
              "ssl_ciphers=HIGH\nrsa_cert_file=" + (v->dir_ / "server.pem").string() + "\n"
              "rsa_private_key_file=" + (v->dir_ / "server.key").string() + "\n";
    }

    // The control port is base and the passive range is base+1 to base+11. All twelve ports were
    // free when they were chosen.
    const int run_length = 12;
    const std::uint16_t base = free_port_run(run_length);
    v->port_ = base;
    const fs::path conf = v->dir_ / "vsftpd.conf";
    std::ofstream(conf) << "listen=YES\nlisten_ipv6=NO\nlisten_address=127.0.0.1\n"
                        << "listen_port=" << base << "\n"
                        << "pasv_enable=YES\npasv_min_port=" << base + 1 << "\npasv_max_port=" << base + run_length - 1
                        << "\n"
                        << "anonymous_enable=YES\nno_anon_password=YES\nanon_root=" << v->anon_root_.string() << "\n"
                        << "local_enable=YES\nlocal_root=" << v->user_root_.string() << "\n"
                        << "write_enable=NO\ndelay_failed_login=0\nbackground=NO\nseccomp_sandbox=NO\nxferlog_enable=NO\n"
                        << "secure_chroot_dir=" << empty.string() << "\npam_service_name=vsftpd\n"
                        << "vsftpd_log_file=" << (v->dir_ / "vsftpd.log").string() << "\n"
                        << "anon_max_rate=" << options.anon_max_rate << "\n"
                        << tls;
    ::chmod(conf.c_str(), 0600);

    // Its own process group: the listener and every session it forks are ended together.
    Streams group;
    group.own_group = true;
    try {
        v->server_.reset(new Child("/usr/sbin/vsftpd", {conf.string()}, {}, {}, group));
    } catch (const std::exception&) {
        return fail("cannot start vsftpd");
    }
    // Checks up to 100 times, 50 ms apart, so about 5 s in all. A zero-length wait_for notices a
    // server that has already exited, so a bad configuration fails at once instead of at the
    // timeout.
    for (int i = 0; i < 100; ++i) {
        if (loopback_accepts(base)) return v;
        if (v->server_->wait_for(std::chrono::milliseconds(0))) return fail("vsftpd exited at start");
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return fail("vsftpd did not start listening");
}

Vsftpd::~Vsftpd() {
    if (server_) {
        // The listener and every session it forked share its process group: SIGTERM to all of
        // them, and SIGKILL to whatever is left once the listener has ended.
        server_->signal(SIGTERM);
        server_->wait();
        server_.reset();
    }
    // Only an account this object created is deleted.
    if (user_created_) run("/usr/sbin/userdel", {user_});
}

}  // namespace zyq::test
