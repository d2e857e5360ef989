#pragma once
// Download of one file over FTP or implicit FTPS.
#include "zyq/common/result.hpp"
#include "zyq/protocol/error.hpp"
#include "zyq/url/url.hpp"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace zyq::protocol {

// The TLS settings of FTPS connections (control and every data connection): the library's
// default versions (TLS 1.2 and 1.3), the server verified against the system store under the
// URL's host name, no client certificate. $SSL_CERT_FILE and $SSL_CERT_DIR, when set, name
// the store.
struct FtpsTlsConfig {
    bool verify_peer = true;
    bool verify_host = true;
    std::optional<std::string> ca_file;
    std::optional<std::string> ca_dir;
};

std::shared_ptr<const FtpsTlsConfig> ftps_tls_config();

// The password sent when the URL has none.
inline constexpr const char* kFtpDefaultPassword = "zyq@example.com";

// Fetches the file that an ftp or ftps URL names into `target` (created, or truncated, only
// once the server has accepted the retrieval) and returns the number of bytes written.
// Fails with UnsupportedScheme for other schemes, and with Other carrying the step's text
// ("FTP connect failed: {}", "FTP login failed: {}", "FTP RETR failed: {}", ...) otherwise.
// Blocks the calling thread; there are no time limits and no cancellation.
Result<std::uint64_t, ProtocolError> ftp_download(const url::Url& url, const std::filesystem::path& target);

}  // namespace zyq::protocol
