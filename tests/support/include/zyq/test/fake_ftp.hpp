#pragma once
// A scripted FTP server on 127.0.0.1 for one session: fixed replies to the commands of a
// retrieval (each replaceable by the script), one passive data connection, and a chosen end to
// it (complete, reset, closed early with a negative reply, or with no reply at all).
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace zyq::test {

class FakeFtp {
public:
    enum class End { Complete, Reset, CloseThen426, CloseWithoutReply };
    struct Script {
        std::string greeting = "220 fake ready";
        std::map<std::string, std::string> replies = {};  // verb -> reply line replacing the default
        std::string data = {};
        End end = End::Complete;
        std::size_t send_before_end = std::string::npos;  // bytes of `data` sent before `end`
        std::string pasv_host = "127,0,0,1";
    };

    explicit FakeFtp(Script script);
    ~FakeFtp();
    FakeFtp(const FakeFtp&) = delete;
    FakeFtp& operator=(const FakeFtp&) = delete;

    std::uint16_t port() const { return port_; }
    // "ftp://127.0.0.1:PORT" followed by `rest`.
    std::string url(const std::string& rest) const { return "ftp://127.0.0.1:" + std::to_string(port_) + rest; }
    // The command lines received so far, without their CR LF.
    std::vector<std::string> commands();

private:
    void serve();

    Script script_;
    int listener_ = -1;
    std::uint16_t port_ = 0;
    std::thread thread_;
    std::mutex mu_;
    std::vector<std::string> commands_;
};

// A socket listening on 127.0.0.1 on a port of the system's choice, set into `port`.
int listen_on_loopback(std::uint16_t& port);

}  // namespace zyq::test
