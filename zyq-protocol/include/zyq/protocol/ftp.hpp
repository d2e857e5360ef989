#pragma once
// Retrieval of one file over FTP or implicit FTPS, into an output its caller owns.
#include "zyq/common/result.hpp"
#include "zyq/platform/io_error.hpp"
#include "zyq/protocol/error.hpp"
#include "zyq/url/url.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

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

// Where a retrieval puts the file's bytes. The caller owns the output: it is made ready (created
// or emptied) by begin(), which runs once the server has accepted the retrieval, right before the
// first byte (for an empty file, once the server has confirmed the whole retrieval), and never
// for a retrieval that fails before any byte arrives; write() appends the next bytes.
class FtpSink {
public:
    virtual ~FtpSink() = default;
    virtual Result<void, platform::IoError> begin() = 0;
    virtual Result<void, platform::IoError> write(std::string_view data) = 0;
};

// Fetches the file that an ftp or ftps URL names into `sink` and returns the number of bytes
// written. Fails with UnsupportedScheme for other schemes, and with Other carrying the step's
// text ("FTP connect failed: {}", "FTP login failed: {}", "FTP RETR failed: {}", ...) otherwise;
// a failure of begin() is "create output failed: {}", of write() "write output failed: {}".
// Blocks the calling thread; there are no time limits and no cancellation.
Result<std::uint64_t, ProtocolError> ftp_retrieve(const url::Url& url, FtpSink& sink);

}  // namespace zyq::protocol
