#pragma once
// A small proxy on 127.0.0.1 for tests. One port speaks every kind it knows, told apart by the
// first byte a client sends: an HTTP forward proxy (absolute-form requests and CONNECT tunnels),
// SOCKS4/4a and SOCKS5 (no authentication). It only ever connects to loopback targets
// (127.0.0.1, ::1, "localhost"); any other target is refused. Every use is logged.
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace zyq::test {

struct ProxyUse {
    std::string kind;    // "http", "connect", "socks4", "socks5"
    std::string target;  // "http": the absolute request target; others: "host:port" as asked
    std::vector<std::pair<std::string, std::string>> headers;  // "http" and "connect" only
};

class ProxyServer {
public:
    ProxyServer();
    ~ProxyServer();
    ProxyServer(const ProxyServer&) = delete;
    ProxyServer& operator=(const ProxyServer&) = delete;

    std::uint16_t port() const;
    std::vector<ProxyUse> uses() const;
    void stop();

    struct Impl;

private:
    std::shared_ptr<Impl> impl_;
};

}  // namespace zyq::test
