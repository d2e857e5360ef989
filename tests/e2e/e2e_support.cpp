/*
 * Backs the end-to-end helpers with plain POSIX calls and the project's JSON reader.
 * state_segments parses a resume-state file into segments and returns nothing when the text or any
 * segment is not whole. inode_of and size_of stat a path without following links and return 0 when
 * nothing is there. Nginx makes test certificates, picks two ports, writes a configuration into
 * its own temp folder, starts nginx as a child and waits until both ports accept connections.
 * Destroying it stops that child and waits for it.
 */
#include "e2e_support.hpp"

#include "zyq/common/json_reader.hpp"
#include "zyq/test/loopback.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <random>
#include <sstream>
#include <stdexcept>

namespace zyq::e2e {

namespace {

// Scans the object's members in order, so the first matching key wins; a value that is not an
// object, or a missing key, gives null, which lets callers chain lookups without checks.
const json::Value* member(const json::Value& v, std::string_view key) {
    const auto* object = std::get_if<json::Value::Object>(&v.data);
    if (object == nullptr) return nullptr;
    for (const auto& [k, value] : *object)
        if (k == key) return &value;
    return nullptr;
}

// Only numbers the reader marks Unsigned count, so a negative or fractional value reads as
// missing.
std::optional<std::uint64_t> unsigned_member(const json::Value& v, std::string_view key) {
    const json::Value* m = member(v, key);
    const auto* n = m ? std::get_if<json::Number>(&m->data) : nullptr;
    if (n == nullptr || n->kind != json::Number::Kind::Unsigned) return std::nullopt;
    return n->u;
}

}  // namespace

std::optional<std::vector<StateSegment>> state_segments(std::string_view text) {
    json::Reader reader(text);
    json::Value root;
    // Both steps must succeed; otherwise, as with a state file cut off mid-write, the result is
    // none rather than a partial list.
    if (!reader.read_value(root) || !reader.finish()) return std::nullopt;
    const json::Value* segments = member(root, "segments");
    const auto* list = segments ? std::get_if<json::Value::Array>(&segments->data) : nullptr;
    if (list == nullptr) return std::nullopt;
    std::vector<StateSegment> out;
    for (const json::Value& s : *list) {
        const auto start = unsigned_member(s, "start");
        const auto end = unsigned_member(s, "end");
        const auto downloaded = unsigned_member(s, "downloaded");
        const json::Value* completed = member(s, "completed");
        const bool* done = completed ? std::get_if<bool>(&completed->data) : nullptr;
        // One segment with a field missing or of the wrong type discards the whole list instead of
        // being skipped.
        if (!start || !end || !downloaded || done == nullptr) return std::nullopt;
        out.push_back({*start, *end, *downloaded, *done});
    }
    return out;
}

ino_t inode_of(const fs::path& path) {
    struct stat st{};
    // lstat reports on a link itself; a failed call gives 0, which polls such as `size_of(part) >
    // 0` read as not yet there.
    return ::lstat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

std::uint64_t size_of(const fs::path& path) {
    struct stat st{};
    return ::lstat(path.c_str(), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
}

std::string random_bytes(std::size_t n, unsigned seed) {
    std::mt19937_64 rng(seed);
    // Filled eight bytes per 64-bit draw, the remainder from one draw per byte; for 1,048,576
    // bytes that is 131,072 draws and no remainder. The same seed and length give the same bytes
    // each time.
    std::string s(n, '\0');
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        auto v = rng();
        std::memcpy(&s[i], &v, 8);
    }
    for (; i < n; ++i) s[i] = static_cast<char>(rng());
    return s;
}

// Binding to port 0 lets the kernel choose a loopback port, which getsockname reads back before
// the socket is closed.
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
    // Sets the folder to 0755: full access for the owner, read and enter for group and others.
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
    // With daemon off, the master stays in the foreground as the child this fixture waits on.
    // Every log, pid and temp path is inside the temp folder, and only /slow/ gets limit_rate.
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
    // env runs nginx through a PATH lookup; -p makes the temp folder the prefix.
    server_.emplace("/usr/bin/env", std::vector<std::string>{"nginx", "-c", (d / "nginx.conf").string(), "-p", ds});
    // Ready once both ports accept connections.
    using zyq::test::loopback_accepts;
    // On timeout the exception carries nginx's own error log.
    if (!eventually([&] { return loopback_accepts(http_port_) && loopback_accepts(https_port_); }))
        throw std::runtime_error("nginx did not start: " + read_file(d / "error.log"));
}

Nginx::~Nginx() {
    if (server_) {
        // A graceful stop: the workers end with the master.
        server_->signal(SIGQUIT);
        // Waiting reaps the master, so it does not outlive the fixture or its folder.
        server_->wait();
    }
}

std::string Nginx::http_url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(http_port_) + path;
}
std::string Nginx::https_url(const std::string& path) const {
    return "https://127.0.0.1:" + std::to_string(https_port_) + path;
}

}  // namespace zyq::e2e
