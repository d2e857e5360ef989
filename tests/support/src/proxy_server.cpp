#include "zyq/test/proxy_server.hpp"

#include "zyq/common/text.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cstring>
#include <list>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <thread>

namespace zyq::test {

namespace {

// MSG_NOSIGNAL turns a write to a closed peer into an error instead of SIGPIPE; short sends are
// continued until every byte is out.
bool send_all(int fd, const void* p, std::size_t n) {
    auto* c = static_cast<const char*>(p);
    while (n > 0) {
        ssize_t w = ::send(fd, c, n, MSG_NOSIGNAL);
        if (w <= 0) return false;
        c += w;
        n -= static_cast<std::size_t>(w);
    }
    return true;
}
bool send_all(int fd, std::string_view s) { return send_all(fd, s.data(), s.size()); }

// An early end of stream or an error before n bytes gives false.
bool recv_exact(int fd, void* p, std::size_t n) {
    auto* c = static_cast<char*>(p);
    while (n > 0) {
        ssize_t r = ::recv(fd, c, n, 0);
        if (r <= 0) return false;
        c += r;
        n -= static_cast<std::size_t>(r);
    }
    return true;
}

// Connects to a loopback target only. Returns -1 for any other host or on failure.
int connect_loopback(const std::string& host, std::uint16_t port) {
    std::string h = host;
    // Strips the brackets that split_host_port leaves on IPv6 literals, so "[::1]" becomes "::1".
    if (h.size() > 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
    if (text::ascii_iequals(h, "localhost")) h = "127.0.0.1";
    sockaddr_storage ss{};
    socklen_t len = 0;
    if (h == "127.0.0.1") {
        auto* a = reinterpret_cast<sockaddr_in*>(&ss);
        a->sin_family = AF_INET;
        a->sin_port = htons(port);
        inet_pton(AF_INET, "127.0.0.1", &a->sin_addr);
        len = sizeof *a;
    } else if (h == "::1") {
        auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
        a->sin6_family = AF_INET6;
        a->sin6_port = htons(port);
        inet_pton(AF_INET6, "::1", &a->sin6_addr);
        len = sizeof *a;
    } else {
        return -1;
    }
    int fd = ::socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
        ::close(fd);
        return -1;
    }
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

// Copies bytes both ways until either side closes.
void relay(int a, int b) {
    char buf[64 * 1024];
    pollfd fds[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
    for (;;) {
        // Blocks with no timeout; stop() ends it by shutting the sockets down, after which recv
        // returns 0 or fails.
        if (::poll(fds, 2, -1) < 0) return;
        for (int i = 0; i < 2; ++i) {
            if (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) {
                ssize_t r = ::recv(fds[i].fd, buf, sizeof buf, 0);
                // Either side ending stops both directions at once; the caller then closes both
                // sockets.
                if (r <= 0) return;
                if (!send_all(fds[1 - i].fd, buf, static_cast<std::size_t>(r))) return;
            }
        }
    }
}

// Splits "host:port" (host may be "[v6]").
bool split_host_port(std::string_view hp, std::string& host, std::uint16_t& port) {
    // Splitting at the last colon turns "[::1]:8080" into host "[::1]" and port 8080; a port
    // longer than five digits or above 65535 is refused.
    auto colon = hp.rfind(':');
    if (colon == std::string_view::npos) return false;
    host = std::string(hp.substr(0, colon));
    auto p = hp.substr(colon + 1);
    if (p.empty() || p.size() > 5) return false;
    unsigned v = 0;
    for (char c : p) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + static_cast<unsigned>(c - '0');
    }
    if (v > 65535) return false;
    port = static_cast<std::uint16_t>(v);
    return true;
}

// close() runs once under the lock; interrupt() wakes a blocked read with shutdown while keeping
// the descriptor open.
struct Conn {
    std::mutex m;
    int fd;
    bool closed = false;
    std::thread thread;
    std::atomic<bool> done{false};
    explicit Conn(int f) : fd(f) {}
    void close() {
        std::lock_guard lk(m);
        if (!closed) {
            closed = true;
            ::close(fd);
        }
    }
    void interrupt() {
        std::lock_guard lk(m);
        if (!closed) ::shutdown(fd, SHUT_RDWR);
    }
};

}  // namespace

struct ProxyServer::Impl {
    int listen_fd = -1;
    std::uint16_t listen_port = 0;
    std::thread accept_thread;
    mutable std::mutex m;
    bool stopping = false;
    std::vector<ProxyUse> log;
    std::list<std::shared_ptr<Conn>> conns;
    std::list<int> upstreams;  // open upstream sockets, shut down on stop

    void start() {
        listen_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (listen_fd < 0) throw std::runtime_error("proxy: socket failed");
        int one = 1;
        setsockopt(listen_fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
        if (::bind(listen_fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listen_fd, 128) != 0)
            throw std::runtime_error("proxy: bind/listen failed");
        socklen_t len = sizeof a;
        getsockname(listen_fd, reinterpret_cast<sockaddr*>(&a), &len);
        listen_port = ntohs(a.sin_port);
        accept_thread = std::thread([this] { accept_loop(); });
    }

    void accept_loop() {
        for (;;) {
            // stop() shuts the listen socket down so accept4 returns; a socket accepted just
            // before is closed rather than served.
            int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
            std::lock_guard lk(m);
            if (stopping) {
                if (fd >= 0) ::close(fd);
                return;
            }
            // A failed accept is retried at once.
            if (fd < 0) continue;
            // Finished client threads are joined and dropped here, under the lock.
            for (auto it = conns.begin(); it != conns.end();) {
                if ((*it)->done) {
                    (*it)->thread.join();
                    it = conns.erase(it);
                } else {
                    ++it;
                }
            }
            auto c = std::make_shared<Conn>(fd);
            conns.push_back(c);
            c->thread = std::thread([this, c] {
                serve(c->fd);
                c->close();
                // done is set only after the socket is closed, so the join in the accept loop
                // never waits on a running relay.
                c->done = true;
            });
        }
    }

    void record(ProxyUse u) {
        std::lock_guard lk(m);
        log.push_back(std::move(u));
    }

    int open_upstream(const std::string& host, std::uint16_t port) {
        // The connect happens outside the lock; registering afterwards, or closing if stop()
        // already ran, keeps every upstream within reach of stop().
        int fd = connect_loopback(host, port);
        if (fd < 0) return -1;
        std::lock_guard lk(m);
        if (stopping) {
            ::close(fd);
            return -1;
        }
        upstreams.push_back(fd);
        return fd;
    }
    void close_upstream(int fd) {
        {
            std::lock_guard lk(m);
            upstreams.remove(fd);
        }
        ::close(fd);
    }

    void serve(int fd) {
        unsigned char first = 0;
        // The byte is peeked, not consumed, so each handler reads the full request itself: 4 and 5
        // are SOCKS versions, anything else is read as an HTTP request line.
        if (::recv(fd, &first, 1, MSG_PEEK) != 1) return;
        if (first == 4) return serve_socks4(fd);
        if (first == 5) return serve_socks5(fd);
        serve_http(fd);
    }

    void serve_socks4(int fd) {
        unsigned char h[8];
        // The header holds version, command (only 1, connect, is served), port in network order
        // and an IPv4 address.
        if (!recv_exact(fd, h, 8) || h[1] != 1) return;
        std::uint16_t port = static_cast<std::uint16_t>(h[2] << 8 | h[3]);
        auto read_cstr = [&](std::string& out) {
            char ch;
            while (recv_exact(fd, &ch, 1)) {
                if (ch == 0) return true;
                out.push_back(ch);
                if (out.size() > 255) return false;
            }
            return false;
        };
        std::string user, host;
        if (!read_cstr(user)) return;
        // An address 0.0.0.x with x nonzero marks SOCKS4a, where a host name follows the user id;
        // the user id itself is read and not used.
        if (h[4] == 0 && h[5] == 0 && h[6] == 0 && h[7] != 0) {  // 4a: the name follows
            if (!read_cstr(host)) return;
        } else {
            char buf[INET_ADDRSTRLEN];
            inet_ntop(AF_INET, h + 4, buf, sizeof buf);
            host = buf;
        }
        record({"socks4", host + ":" + std::to_string(port), {}});
        int up = open_upstream(host, port);
        // 0x5A grants and 0x5B rejects; after a rejection the client socket is closed.
        unsigned char rep[8] = {0, static_cast<unsigned char>(up >= 0 ? 0x5A : 0x5B), 0, 0, 0, 0, 0, 0};
        if (!send_all(fd, rep, 8) || up < 0) {
            if (up >= 0) close_upstream(up);
            return;
        }
        relay(fd, up);
        close_upstream(up);
    }

    void serve_socks5(int fd) {
        unsigned char g[2];
        if (!recv_exact(fd, g, 2)) return;
        unsigned char methods[255];
        // The offered methods are read and discarded; the reply always selects method 0, no
        // authentication.
        if (!recv_exact(fd, methods, g[1])) return;
        unsigned char ok[2] = {5, 0};
        if (!send_all(fd, ok, 2)) return;
        unsigned char r[4];
        // Request bytes are version, command (only 1, connect), reserved and address type: 1 IPv4,
        // 3 name, 4 IPv6.
        if (!recv_exact(fd, r, 4) || r[1] != 1) return;
        std::string host;
        if (r[3] == 1) {
            unsigned char a[4];
            if (!recv_exact(fd, a, 4)) return;
            char buf[INET_ADDRSTRLEN];
            inet_ntop(AF_INET, a, buf, sizeof buf);
            host = buf;
        } else if (r[3] == 3) {
            unsigned char n;
            if (!recv_exact(fd, &n, 1)) return;
            host.resize(n);
            if (!recv_exact(fd, host.data(), n)) return;
        } else if (r[3] == 4) {
            unsigned char a[16];
            if (!recv_exact(fd, a, 16)) return;
            char buf[INET6_ADDRSTRLEN];
            inet_ntop(AF_INET6, a, buf, sizeof buf);
            host = buf;
        } else {
            return;
        }
        unsigned char p[2];
        if (!recv_exact(fd, p, 2)) return;
        std::uint16_t port = static_cast<std::uint16_t>(p[0] << 8 | p[1]);
        record({"socks5", host + ":" + std::to_string(port), {}});
        int up = open_upstream(host, port);
        // Reply code 0 means success and 2 failure; the bound address is always sent as IPv4
        // zeros.
        unsigned char rep[10] = {5, static_cast<unsigned char>(up >= 0 ? 0 : 2), 0, 1, 0, 0, 0, 0, 0, 0};
        if (!send_all(fd, rep, 10) || up < 0) {
            if (up >= 0) close_upstream(up);
            return;
        }
        relay(fd, up);
        close_upstream(up);
    }

    void serve_http(int fd) {
        // Read the request head.
        std::string head;
        char buf[4096];
        while (head.find("\r\n\r\n") == std::string::npos) {
            ssize_t r = ::recv(fd, buf, sizeof buf, 0);
            // The 64 KiB cap is checked before appending, so the head can exceed it by one read
            // before the connection is dropped.
            if (r <= 0 || head.size() > 64 * 1024) return;
            head.append(buf, static_cast<std::size_t>(r));
        }
        auto end = head.find("\r\n\r\n");
        // Bytes read past the blank line are kept for CONNECT, where they already belong to the
        // tunnel.
        std::string rest = head.substr(end + 4);
        head.resize(end);
        auto line_end = head.find("\r\n");
        std::string request_line = head.substr(0, line_end);
        std::vector<std::pair<std::string, std::string>> headers;
        std::size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
        while (pos < head.size()) {
            auto e = head.find("\r\n", pos);
            if (e == std::string::npos) e = head.size();
            std::string line = head.substr(pos, e - pos);
            auto colon = line.find(':');
            if (colon != std::string::npos) {
                std::string v = line.substr(colon + 1);
                while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.erase(0, 1);
                headers.emplace_back(line.substr(0, colon), v);
            }
            pos = e + 2;
        }
        auto sp1 = request_line.find(' ');
        // The method ends at the first space and the target ends at the last, so a line with only
        // one space is rejected.
        auto sp2 = request_line.rfind(' ');
        if (sp1 == std::string::npos || sp2 <= sp1) return;
        std::string method = request_line.substr(0, sp1);
        std::string target = request_line.substr(sp1 + 1, sp2 - sp1 - 1);

        if (method == "CONNECT") {
            record({"connect", target, headers});
            std::string host;
            std::uint16_t port = 0;
            // An unparsable target or a host other than loopback gets 502.
            int up = split_host_port(target, host, port) ? open_upstream(host, port) : -1;
            if (up < 0) {
                send_all(fd, "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
                return;
            }
            if (!send_all(fd, "HTTP/1.1 200 Connection established\r\n\r\n") ||
                (!rest.empty() && !send_all(up, rest))) {
                close_upstream(up);
                return;
            }
            relay(fd, up);
            close_upstream(up);
            return;
        }

        record({"http", target, headers});
        constexpr std::string_view scheme = "http://";
        if (target.compare(0, scheme.size(), scheme) != 0) {
            send_all(fd, "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
            return;
        }
        auto slash = target.find('/', scheme.size());
        std::string authority = target.substr(scheme.size(), slash == std::string::npos ? std::string::npos
                                                                                          : slash - scheme.size());
        std::string path = slash == std::string::npos ? "/" : target.substr(slash);
        std::string host;
        std::uint16_t port = 80;
        if (!split_host_port(authority, host, port)) host = authority;
        int up = open_upstream(host, port);
        if (up < 0) {
            send_all(fd, "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
            return;
        }
        // Forward in origin form, one request per connection.
        std::string out = method + " " + path + " HTTP/1.1\r\n";
        // Connection, Proxy-Connection and Proxy-Authorization are dropped; the added Connection:
        // close makes the upstream end its response by closing, which ends the copy loop.
        for (auto& [k, v] : headers) {
            if (text::ascii_iequals(k, "Connection") || text::ascii_iequals(k, "Proxy-Connection") || text::ascii_iequals(k, "Proxy-Authorization"))
                continue;
            out += k + ": " + v + "\r\n";
        }
        out += "Connection: close\r\n\r\n";
        if (send_all(up, out)) {
            for (;;) {
                ssize_t r = ::recv(up, buf, sizeof buf, 0);
                if (r <= 0 || !send_all(fd, buf, static_cast<std::size_t>(r))) break;
            }
        }
        close_upstream(up);
    }

    // Upstreams are shut down while the lock is held, so open_upstream cannot add one unseen;
    // relays blocked on them wake and their threads finish.
    void stop() {
        {
            std::lock_guard lk(m);
            if (stopping) return;
            stopping = true;
            for (int u : upstreams) ::shutdown(u, SHUT_RDWR);
        }
        ::shutdown(listen_fd, SHUT_RDWR);
        if (accept_thread.joinable()) accept_thread.join();
        ::close(listen_fd);
        std::list<std::shared_ptr<Conn>> all;
        {
            std::lock_guard lk(m);
            all.swap(conns);
        }
        // Interrupt and join run outside the lock because client threads take m in record and
        // close_upstream.
        for (auto& c : all) c->interrupt();
        for (auto& c : all)
            if (c->thread.joinable()) c->thread.join();
    }
};

// Throws runtime_error if the loopback socket cannot be created, bound or put into listening.
ProxyServer::ProxyServer() : impl_(std::make_shared<Impl>()) { impl_->start(); }
ProxyServer::~ProxyServer() { stop(); }
void ProxyServer::stop() { impl_->stop(); }
std::uint16_t ProxyServer::port() const { return impl_->listen_port; }
// Returns a copy of every recorded use, in recording order.
std::vector<ProxyUse> ProxyServer::uses() const {
    std::lock_guard lk(impl_->m);
    return impl_->log;
}

}  // namespace zyq::test
