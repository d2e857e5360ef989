/*
 * Scripted FTP server on loopback for a single control connection. The constructor binds an
 * ephemeral port and starts a thread that answers each command line with a scripted reply, or a
 * built-in one. PASV opens a data listener, and RETR sends a prefix of the scripted data and then
 * ends the transfer in the scripted way. Received lines are recorded under mu_ for commands(). The
 * destructor shuts the listener down so that a pending accept returns and the thread can be
 * joined.
 */
#include "zyq/test/fake_ftp.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>

namespace zyq::test {
namespace {

// Stops quietly when the peer has gone; MSG_NOSIGNAL keeps a closed peer from raising SIGPIPE.
void send_all(int fd, const std::string& data) {
    std::size_t off = 0;
    while (off < data.size()) {
        ssize_t n = ::send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
        if (n <= 0) return;
        off += static_cast<std::size_t>(n);
    }
}

}  // namespace

// The zeroed address leaves the port at 0, so the kernel picks one; getsockname then reads it back
// into `port`.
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

FakeFtp::FakeFtp(Script script) : script_(std::move(script)) {
    listener_ = listen_on_loopback(port_);
    thread_ = std::thread([this] { serve(); });
}

FakeFtp::~FakeFtp() {
    ::shutdown(listener_, SHUT_RDWR);
    ::close(listener_);
    thread_.join();
}

std::vector<std::string> FakeFtp::commands() {
    std::lock_guard<std::mutex> lock(mu_);
    return commands_;
}

void FakeFtp::serve() {
    // Only one control connection is ever served.
    int c = ::accept(listener_, nullptr, nullptr);
    if (c < 0) return;
    send_all(c, script_.greeting + "\r\n");
    int data_listener = -1;
    std::string buf;
    char chunk[1024];
    // A greeting not starting with '2', such as a 421, ends the session right after it is sent.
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
        // A scripted reply takes precedence over the built-ins, including PASV and RETR, which
        // then open no data listener.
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
            // The port goes out as two bytes: 50000 becomes 195,80 (195*256 + 80).
            send_all(c, "227 Entering Passive Mode (" + script_.pasv_host + "," + std::to_string(dport >> 8) +
                            "," + std::to_string(dport & 255) + ")\r\n");
        } else if (verb == "RETR" && data_listener >= 0) {
            send_all(c, "150 opening data connection\r\n");
            // Blocks until the client connects to the passive port.
            int d = ::accept(data_listener, nullptr, nullptr);
            ::close(data_listener);
            data_listener = -1;
            // If send_before_end exceeds the data's length, substr sends all of it.
            send_all(d, script_.data.substr(0, script_.send_before_end));
            if (script_.end == End::Reset) {
                std::this_thread::sleep_for(std::chrono::milliseconds(200));
                // Zero linger makes close send a reset instead of an orderly end; the sleeps put
                // the reset and the 426 apart.
                linger lg{1, 0};
                ::setsockopt(d, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
                ::close(d);
                std::this_thread::sleep_for(std::chrono::milliseconds(200));
                send_all(c, "426 connection reset\r\n");
            } else {
                ::close(d);
                if (script_.end == End::Complete) send_all(c, "226 transfer complete\r\n");
                if (script_.end == End::CloseThen426) send_all(c, "426 data connection closed early\r\n");
                // The control connection then closes with no reply at all.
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

}  // namespace zyq::test
