#pragma once
// A real vsftpd on 127.0.0.1 for tests: throw-away configuration, folders and certificates in a
// temp folder, anonymous logins into one folder and a local user with a password into another,
// plain FTP or implicit FTPS. Needs root (local logins go through PAM as a real system user,
// created for the server's lifetime and deleted afterwards).
#include "zyq/test/child.hpp"
#include "zyq/test/files.hpp"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

namespace zyq::test {

class Vsftpd {
public:
    struct Options {
        bool implicit_tls = false;
        // Bytes per second for each anonymous transfer; 0 for no limit.
        std::uint64_t anon_max_rate = 0;
    };

    // Empty when vsftpd cannot run here (not installed, not root); the reason goes to `why`.
    static std::unique_ptr<Vsftpd> start(const Options& options, std::string* why = nullptr);
    ~Vsftpd();
    Vsftpd(const Vsftpd&) = delete;
    Vsftpd& operator=(const Vsftpd&) = delete;

    std::uint16_t port() const { return port_; }
    // Files served to anonymous logins.
    const std::filesystem::path& anon_root() const { return anon_root_; }
    // The local user's login folder.
    const std::filesystem::path& user_root() const { return user_root_; }
    const std::string& user() const { return user_; }
    const std::string& password() const { return password_; }
    // The CA that signed the server certificate (for SSL_CERT_FILE); implicit TLS only.
    const std::filesystem::path& ca_file() const { return ca_file_; }

    // Writes a file readable by both logins into `root` (anon_root() or user_root()).
    static void put_file(const std::filesystem::path& root, const std::string& name, const std::string& data);

private:
    Vsftpd() = default;
    TempDir dir_{"zyq-vsftpd"};  // removed after the server has stopped
    std::filesystem::path anon_root_;
    std::filesystem::path user_root_;
    std::filesystem::path ca_file_;
    std::string user_;
    std::string password_;
    bool user_created_ = false;
    std::uint16_t port_ = 0;
    std::unique_ptr<Child> server_;
};

}  // namespace zyq::test
