#pragma once
// Helpers for the end-to-end tests: temp folders, running the built programs, and an nginx
// instance on 127.0.0.1 with a throw-away configuration (HTTP and HTTPS with a test CA).
#include "zyq/test/files.hpp"

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace zyq::e2e {

namespace fs = std::filesystem;

using zyq::test::read_file;
using zyq::test::TempDir;
using zyq::test::write_file;

// Deterministic pseudo-random bytes.
std::string random_bytes(std::size_t n, unsigned seed = 1);
// Runs a shell command; throws on a non-zero status.
void sh(const std::string& command);

struct RunResult {
    int status = -1;     // exit status, or 128 + signal when killed by one
    std::string out;
    std::string err;
};

// What a child's standard streams are, beyond the defaults (input from /dev/null, both
// outputs captured).
struct Streams {
    fs::path input;           // read standard input from this file
    std::vector<int> closed;  // start with these of 0, 1 and 2 closed (a closed output captures nothing)
};

// A started child process with both outputs captured to files.
class Child {
public:
    Child(const std::string& program, const std::vector<std::string>& args,
          const std::map<std::string, std::string>& env = {}, const fs::path& cwd = {}, const Streams& streams = {});
    ~Child();
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    pid_t pid() const { return pid_; }
    void signal(int sig);
    RunResult wait();
    // Standard output so far.
    std::string out_so_far() const;

private:
    pid_t pid_ = -1;
    TempDir io_;
    std::optional<RunResult> done_;
};

RunResult run(const std::string& program, const std::vector<std::string>& args,
              const std::map<std::string, std::string>& env = {}, const fs::path& cwd = {},
              const Streams& streams = {});

// Polls `cond` every 20 ms for up to `limit`; returns whether it held.
template <class F>
bool eventually(F cond, std::chrono::milliseconds limit = std::chrono::seconds(20));

std::uint16_t free_port();

// nginx on 127.0.0.1 serving `root`: plain HTTP on http_port(), HTTPS on https_port() with a
// certificate for 127.0.0.1/localhost signed by a CA of its own (ca_file()). Locations under
// /slow/ are rate-limited to `slow_rate` bytes per second.
class Nginx {
public:
    explicit Nginx(fs::path root, std::string slow_rate = "256k");
    ~Nginx();
    std::uint16_t http_port() const { return http_port_; }
    std::uint16_t https_port() const { return https_port_; }
    const fs::path& ca_file() const { return ca_file_; }
    std::string http_url(const std::string& path) const;
    std::string https_url(const std::string& path) const;

private:
    TempDir dir_;
    fs::path root_;
    fs::path ca_file_;
    std::uint16_t http_port_ = 0;
    std::uint16_t https_port_ = 0;
    pid_t pid_ = -1;
};

}  // namespace zyq::e2e

#include <thread>
template <class F>
bool zyq::e2e::eventually(F cond, std::chrono::milliseconds limit) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
        if (cond()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return cond();
}
