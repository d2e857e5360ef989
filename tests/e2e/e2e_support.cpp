#include "e2e_support.hpp"

#include "zyq/test/loopback.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace zyq::e2e {

std::string random_bytes(std::size_t n, unsigned seed) {
    std::mt19937_64 rng(seed);
    std::string s(n, '\0');
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        auto v = rng();
        std::memcpy(&s[i], &v, 8);
    }
    for (; i < n; ++i) s[i] = static_cast<char>(rng());
    return s;
}

void sh(const std::string& command) {
    int rc = std::system(command.c_str());
    if (rc != 0) throw std::runtime_error("command failed (" + std::to_string(rc) + "): " + command);
}

namespace {
std::vector<std::string> merged_env(const std::map<std::string, std::string>& extra) {
    std::map<std::string, std::string> all;
    for (char** e = environ; *e; ++e) {
        std::string kv = *e;
        auto eq = kv.find('=');
        if (eq == std::string::npos) continue;
        all[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
    for (const auto& [k, v] : extra) {
        if (v == "\x01unset") all.erase(k);
        else all[k] = v;
    }
    std::vector<std::string> out;
    for (const auto& [k, v] : all) out.push_back(k + "=" + v);
    return out;
}
}  // namespace

Child::Child(const std::string& program, const std::vector<std::string>& args,
             const std::map<std::string, std::string>& env, const fs::path& cwd, const Streams& streams) {
    std::vector<std::string> argv_s{program};
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argv_s) argv.push_back(a.data());
    argv.push_back(nullptr);
    auto env_s = merged_env(env);
    std::vector<char*> envp;
    for (auto& e : env_s) envp.push_back(e.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    const auto input = streams.input.empty() ? std::string("/dev/null") : streams.input.string();
    posix_spawn_file_actions_addopen(&fa, 0, input.c_str(), O_RDONLY, 0);
    auto out = (io_.path() / "out").string();
    auto err = (io_.path() / "err").string();
    posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    for (int fd : streams.closed) posix_spawn_file_actions_addclose(&fa, fd);
    if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t def, empty;
    sigemptyset(&empty);
    sigfillset(&def);
    posix_spawnattr_setsigdefault(&attr, &def);
    posix_spawnattr_setsigmask(&attr, &empty);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    int rc = posix_spawn(&pid_, program.c_str(), &fa, &attr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) throw std::runtime_error("cannot start " + program);
}

Child::~Child() {
    if (!done_ && pid_ > 0) {
        ::kill(pid_, SIGKILL);
        int st;
        waitpid(pid_, &st, 0);
    }
}

void Child::signal(int sig) { ::kill(pid_, sig); }

RunResult Child::wait() {
    if (done_) return *done_;
    int st = 0;
    while (waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
    }
    RunResult r;
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    r.out = read_file(io_.path() / "out");
    r.err = read_file(io_.path() / "err");
    done_ = r;
    return r;
}

std::string Child::out_so_far() const { return read_file(io_.path() / "out"); }

RunResult run(const std::string& program, const std::vector<std::string>& args,
              const std::map<std::string, std::string>& env, const fs::path& cwd, const Streams& streams) {
    Child c(program, args, env, cwd, streams);
    return c.wait();
}

std::uint16_t free_port() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    return ntohs(a.sin_port);
}

Nginx::Nginx(fs::path root, std::string slow_rate) : root_(std::move(root)) {
    auto d = dir_.path();
    fs::permissions(d, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                           fs::perms::others_read | fs::perms::others_exec);
    // A CA of our own and a server certificate for 127.0.0.1 signed by it.
    if (!zyq::test::make_test_certificates(d))
        throw std::runtime_error("openssl could not make the test certificates");
    ca_file_ = d / "ca.pem";
    http_port_ = free_port();
    https_port_ = free_port();
    std::string ds = d.string();
    std::ostringstream conf;
    conf << "daemon off;\nworker_processes 2;\nerror_log " << ds << "/error.log;\npid " << ds
         << "/nginx.pid;\nevents { worker_connections 256; }\nhttp {\n  access_log " << ds
         << "/access.log;\n  sendfile on;\n  default_type application/octet-stream;\n"
         << "  client_body_temp_path " << ds << ";\n  proxy_temp_path " << ds << ";\n  fastcgi_temp_path " << ds
         << ";\n  uwsgi_temp_path " << ds << ";\n  scgi_temp_path " << ds << ";\n"
         << "  server {\n    listen 127.0.0.1:" << http_port_ << ";\n    listen 127.0.0.1:" << https_port_
         << " ssl;\n    ssl_certificate " << ds << "/server.pem;\n    ssl_certificate_key " << ds
         << "/server.key;\n    root " << root_.string() << ";\n    location /slow/ { limit_rate " << slow_rate
         << "; }\n  }\n}\n";
    write_file(d / "nginx.conf", conf.str());
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    std::string conf_path = (d / "nginx.conf").string();
    std::vector<std::string> argv_s{"nginx", "-c", conf_path, "-p", ds};
    std::vector<char*> argv;
    for (auto& a : argv_s) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawnp(&pid_, "nginx", &fa, nullptr, argv.data(), environ) != 0)
        throw std::runtime_error("cannot start nginx");
    posix_spawn_file_actions_destroy(&fa);
    // Ready once both ports accept connections.
    using zyq::test::loopback_accepts;
    if (!eventually([&] { return loopback_accepts(http_port_) && loopback_accepts(https_port_); }))
        throw std::runtime_error("nginx did not start: " + read_file(d / "error.log"));
}

Nginx::~Nginx() {
    if (pid_ > 0) {
        ::kill(pid_, SIGQUIT);
        int st;
        waitpid(pid_, &st, 0);
    }
}

std::string Nginx::http_url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(http_port_) + path;
}
std::string Nginx::https_url(const std::string& path) const {
    return "https://127.0.0.1:" + std::to_string(https_port_) + path;
}

}  // namespace zyq::e2e
