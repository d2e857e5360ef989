#pragma once
// Helpers for the end-to-end tests: temp folders, the built programs as children, and an nginx
// instance on 127.0.0.1 with a throw-away configuration (HTTP and HTTPS with a test CA).
#include "zyq/test/child.hpp"
#include "zyq/test/wait.hpp"
#include "zyq/test/files.hpp"

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zyq::e2e {

namespace fs = std::filesystem;

// The children, temp folders, waits and file helpers of tests/support.
using namespace zyq::test;

// Deterministic pseudo-random bytes.
std::string random_bytes(std::size_t n, unsigned seed = 1);

std::uint16_t free_port();

// The inode number and size of what stands at `path` (a link not followed); zeros when nothing does.
ino_t inode_of(const fs::path& path);
std::uint64_t size_of(const fs::path& path);

// One segment of a download's state file, as zyq_cli writes it.
struct StateSegment {
    std::uint64_t start = 0;
    std::uint64_t end = 0;
    std::uint64_t downloaded = 0;
    bool completed = false;
};
// The segments of the state file text `text`; none when it is not a whole state file (one
// being written, say).
std::optional<std::vector<StateSegment>> state_segments(std::string_view text);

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
    std::optional<Child> server_;
};

}  // namespace zyq::e2e
