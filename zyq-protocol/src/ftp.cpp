#include "zyq/protocol/ftp.hpp"

#include "curl_setup.hpp"
#include "ftp_seam.hpp"
#include "zyq/common/text.hpp"
#include "zyq/platform/fd.hpp"
#include "zyq/platform/io_error.hpp"
#include "zyq/platform/output_file.hpp"

#include <curl/curl.h>
#include <fmt/format.h>

#include <cstdio>
#include <cstring>
#include <exception>
#include <fcntl.h>
#include <functional>
#include <string_view>

namespace zyq::protocol {
namespace {

std::function<void(std::string_view)>& write_hook() {
    static std::function<void(std::string_view)> hook;
    return hook;
}

// A CR, LF or NUL would end or split an FTP command line.
bool breaks_command_line(std::string_view s) { return s.find_first_of(std::string_view("\r\n\0", 3)) != s.npos; }

// The exact bytes of `path` in a form libcurl decodes back to them: unreserved characters and
// '/' as they are, every other byte percent-encoded (so '?', '#' and ";type=" mean nothing).
std::string encode_for_curl(std::string_view path) {
    std::string out;
    for (unsigned char c : path) {
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
            c == '_' || c == '~' || c == '/') {
            out.push_back(static_cast<char>(c));
        } else {
            text::append_percent_encoded(out, c);
        }
    }
    return out;
}

ProtocolError other(std::string text) { return ProtocolError::other(std::move(text)); }

// The step of the session that libcurl is in, taken from the commands it sends.
enum class Step { Connect, Login, Type, Retr };

// What one transfer observed: the commands going out, the replies coming in, and the target
// file, which is created on the first byte (or at the end, for an empty file) so that nothing
// exists before the server has accepted the retrieval.
struct Session {
    bool ftps = false;
    Step step = Step::Connect;
    bool quitting = false;
    bool reply_since_command = false;
    int reply_code = 0;
    std::string reply_text;
    bool retr_sent = false;
    bool retr_accepted = false;
    bool retr_refused = false;
    bool completion_seen = false;

    std::filesystem::path target;
    platform::UniqueFd fd;
    std::uint64_t bytes = 0;
    std::optional<ProtocolError> local_error;
    std::exception_ptr caught;  // thrown inside a callback, rethrown once curl has returned

    void on_command(std::string_view line) {
        std::string_view verb = line.substr(0, line.find_first_of(" \r\n"));
        if (verb == "QUIT") {
            quitting = true;
            return;
        }
        if (quitting || verb == "ABOR") return;
        reply_since_command = false;
        if (verb == "USER" || verb == "PASS" || verb == "ACCT" || verb == "PWD") {
            step = Step::Login;
        } else if (verb == "PBSZ" || verb == "PROT" || verb == "AUTH") {
            step = Step::Connect;  // part of setting up the protected session
        } else if (verb == "TYPE") {
            step = Step::Type;
        } else {
            step = Step::Retr;  // PASV, the data connection, RETR
            if (verb == "RETR") retr_sent = true;
        }
    }

    void on_reply_line(std::string_view line) {
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
        // Only the last line of a reply ("ddd text") carries the verdict.
        if (quitting || line.size() < 3 || (line.size() > 3 && line[3] != ' ')) return;
        int code = 0;
        for (int i = 0; i < 3; ++i) {
            if (line[i] < '0' || line[i] > '9') return;
            code = code * 10 + (line[i] - '0');
        }
        reply_since_command = true;
        reply_code = code;
        reply_text = std::string(line);
        if (retr_sent && !retr_accepted && code >= 100 && code < 200) {
            retr_accepted = true;
        } else if (retr_sent && !retr_accepted && code >= 400) {
            retr_refused = true;  // libcurl takes some refusals of a listing for an empty one
        } else if (retr_accepted && code >= 200) {
            completion_seen = true;
        }
    }

    // The bytes go to NAME.zyq.part, opened without following a link, and reach the target
    // only by a rename once the server has confirmed the whole file: a failed download leaves
    // an earlier copy alone, and a node at the target is refused rather than replaced.
    bool create_target() {
        auto opened = platform::refuse_non_regular(target);
        auto fd_opened = opened ? platform::open_output_file(part_path(), O_TRUNC, 0666)
                                : Result<platform::UniqueFd, platform::IoError>(make_err(std::move(opened).error()));
        if (!fd_opened) {
            local_error = other(fmt::format("create output failed: {}", fd_opened.error().message()));
            return false;
        }
        fd = std::move(*fd_opened);
        return true;
    }

    std::filesystem::path part_path() const { return target.string() + ".zyq.part"; }

    bool write(const char* data, std::size_t len) {
        if (write_hook()) write_hook()(std::string_view(data, len));
        if (!fd && !create_target()) return false;
        if (auto w = platform::write_all(fd.get(), data, len); !w) {
            local_error =
                other(fmt::format("write output failed: {}", platform::IoError(w.error()).at(part_path()).message()));
            return false;
        }
        bytes += len;
        return true;
    }
};

// The debug callback cannot end the transfer; what it catches ends it at the next header or
// write callback.
int debug_cb(CURL*, curl_infotype type, char* data, size_t size, void* user) noexcept {
    auto* s = static_cast<Session*>(user);
    return guard_callback(s->caught, 0, [&] {
        if (type == CURLINFO_HEADER_OUT) s->on_command(std::string_view(data, size));
        return 0;
    });
}

size_t header_cb(char* data, size_t size, size_t nmemb, void* user) noexcept {
    auto* s = static_cast<Session*>(user);
    return guard_callback(s->caught, kCurlCallbackError, [&] {
        s->on_reply_line(std::string_view(data, size * nmemb));
        return size * nmemb;
    });
}

size_t write_cb(char* data, size_t size, size_t nmemb, void* user) noexcept {
    auto* s = static_cast<Session*>(user);
    return guard_callback(s->caught, kCurlCallbackError,
                          [&] { return s->write(data, size * nmemb) ? size * nmemb : std::size_t{0}; });
}

bool is_tls_setup_failure(CURLcode res) {
    return res == CURLE_SSL_CONNECT_ERROR || res == CURLE_PEER_FAILED_VERIFICATION || res == CURLE_SSL_CERTPROBLEM ||
           res == CURLE_SSL_CACERT_BADFILE || res == CURLE_SSL_ISSUER_ERROR;
}

struct SlistFree {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

struct EasyCleanup {
    void operator()(CURL* c) const { curl_easy_cleanup(c); }
};

const char* connect_failed(bool ftps) { return ftps ? "FTPS connect failed" : "FTP connect failed"; }

// One retrieval as libcurl is to make it, read from the URL before anything is sent.
struct FtpRequest {
    bool ftps = false;
    std::string curl_url;  // scheme, host, port and the path in the form libcurl decodes exactly
    std::string user;
    std::string password;
    // libcurl takes a path that names no file (empty, or ending in '/') for a folder and would
    // list it; such a path is asked for with RETR all the same, as the command that replaces
    // the listing's. (libcurl sets type A before a listing command; servers refuse RETR of
    // such a path in any type.)
    std::optional<std::string> retr_in_place_of_listing;
};

// User, password and path mean their percent-decoded bytes; a byte that would break the
// command line is refused before anything is sent.
Result<FtpRequest, ProtocolError> read_request(const url::Url& url) {
    const std::string_view scheme = url.scheme();
    if (scheme != "ftp" && scheme != "ftps") {
        return make_err(ProtocolError(ProtocolError::UnsupportedScheme{std::string(scheme)}));
    }
    FtpRequest request;
    request.ftps = scheme == "ftps";
    const auto host = url.host_str();
    if (!url.has_host() || !host) return make_err(other("missing FTP host"));
    const std::uint16_t port = url.port().value_or(request.ftps ? 990 : 21);

    request.user = url.username().empty() ? std::string("anonymous") : text::percent_decode(url.username());
    request.password = url.password() ? text::percent_decode(*url.password()) : std::string(kFtpDefaultPassword);
    if (breaks_command_line(request.user) || breaks_command_line(request.password)) {
        return make_err(other("FTP login failed: user name or password holds a CR, LF or NUL character"));
    }
    std::string path = text::percent_decode(url.path());
    path.erase(0, path.find_first_not_of('/') == std::string::npos ? path.size() : path.find_first_not_of('/'));
    if (breaks_command_line(path)) {
        return make_err(other("FTP RETR failed: remote path holds a CR, LF or NUL character"));
    }
    const bool no_file_name = path.empty() || path.back() == '/';
    if (no_file_name) request.retr_in_place_of_listing = "RETR " + path;
    request.curl_url =
        fmt::format("{}://{}:{}/{}", scheme, *host, port, no_file_name ? std::string() : encode_for_curl(path));
    return request;
}

// Sets the handle up for one RETR of the whole path, its callbacks reporting to `session`.
// `type_command` and `errbuf` must outlive the transfer.
void configure_transfer(CURL* e, const FtpRequest& request, Session& session, const curl_slist* type_command,
                        char* errbuf) {
    if (request.retr_in_place_of_listing)
        curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, request.retr_in_place_of_listing->c_str());
    curl_easy_setopt(e, CURLOPT_URL, request.curl_url.c_str());
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "ftp,ftps");
    curl_easy_setopt(e, CURLOPT_USERNAME, request.user.c_str());
    curl_easy_setopt(e, CURLOPT_PASSWORD, request.password.c_str());
    curl_easy_setopt(e, CURLOPT_PROXY, "");  // no proxy from the environment on this path
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf);
    // One RETR of the whole path, relative to the login folder, in image type.
    curl_easy_setopt(e, CURLOPT_FTP_FILEMETHOD, static_cast<long>(CURLFTPMETHOD_NOCWD));
    curl_easy_setopt(e, CURLOPT_TRANSFERTEXT, 0L);
    // TYPE I goes out before the passive connection is opened (libcurl would send it only
    // afterwards); libcurl's own TYPE I that follows PASV repeats it harmlessly.
    curl_easy_setopt(e, CURLOPT_QUOTE, type_command);
    // No SIZE: the server's completion reply alone decides whether the file is complete.
    curl_easy_setopt(e, CURLOPT_IGNORE_CONTENT_LENGTH, 1L);
    // Passive data connections, always to the control connection's peer.
    curl_easy_setopt(e, CURLOPT_FTP_USE_EPSV, 0L);
    curl_easy_setopt(e, CURLOPT_FTP_SKIP_PASV_IP, 1L);
    curl_easy_setopt(e, CURLOPT_BUFFERSIZE, 65536L);
    if (request.ftps) {
        auto tls = ftps_tls_config();
        curl_easy_setopt(e, CURLOPT_USE_SSL, static_cast<long>(CURLUSESSL_ALL));
        curl_easy_setopt(e, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
        curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, tls->verify_peer ? 1L : 0L);
        curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, tls->verify_host ? 2L : 0L);
        use_ca_store(e, CaStore{tls->ca_file, tls->ca_dir});
    }
    curl_easy_setopt(e, CURLOPT_VERBOSE, 1L);  // feeds the debug callback; nothing is printed
    curl_easy_setopt(e, CURLOPT_DEBUGFUNCTION, &debug_cb);
    curl_easy_setopt(e, CURLOPT_DEBUGDATA, &session);
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &header_cb);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, &session);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &write_cb);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, &session);
}

// After a transfer that libcurl saw through: the refusal it took for an empty listing, or the
// part file closed and renamed to the target.
Result<std::uint64_t, ProtocolError> finish_retrieval(Session& session) {
    if (session.retr_refused) return make_err(other(fmt::format("FTP RETR failed: {}", session.reply_text)));
    if (!session.fd && !session.create_target()) return make_err(std::move(*session.local_error));
    if (auto closed = session.fd.close(); !closed) {
        return make_err(other(
            fmt::format("flush failed: {}", platform::IoError(closed.error()).at(session.part_path()).message())));
    }
    if (auto ok = platform::refuse_non_regular(session.target); !ok) {
        return make_err(other(fmt::format("create output failed: {}", ok.error().message())));
    }
    if (::rename(session.part_path().c_str(), session.target.c_str()) != 0) {
        return make_err(other(fmt::format(
            "create output failed: {}",
            platform::IoError::last()
                .with_context("the part file " + text::from_utf8_lossy(session.part_path().native()) +
                              " cannot be moved to " + text::from_utf8_lossy(session.target.native()))
                .message())));
    }
    return session.bytes;  // the connection ends with QUIT when the handle is cleaned up
}

// The error of a failed transfer, named after the step the session had reached.
ProtocolError transfer_failure(Session& session, CURLcode res, const char* errbuf) {
    if (session.local_error) return std::move(*session.local_error);

    // A negative reply to the step's own command explains the failure best; otherwise
    // libcurl's description does.
    const std::string detail = session.reply_since_command && session.reply_code >= 400
                                   ? session.reply_text
                                   : (errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(res)));
    if (session.retr_accepted && !is_tls_setup_failure(res)) {
        // The server accepted the retrieval: the part file exists from here on, whatever follows.
        if (!session.fd) session.create_target();
        const std::string_view err(errbuf);
        const bool completion_failed = session.completion_seen || err.find("response reading failed") == 0 ||
                                       err.find("control connection looks dead") == 0;
        if (completion_failed) return other(fmt::format("FTP finalize failed: {}", detail));
        return other(fmt::format("FTP stream read failed: {}", detail));
    }
    switch (session.step) {
        case Step::Connect: return other(fmt::format("{}: {}", connect_failed(session.ftps), detail));
        case Step::Login: return other(fmt::format("FTP login failed: {}", detail));
        case Step::Type: return other(fmt::format("FTP TYPE I failed: {}", detail));
        case Step::Retr: break;
    }
    return other(fmt::format("FTP RETR failed: {}", detail));
}

}  // namespace

void detail::set_ftp_write_hook(std::function<void(std::string_view)> hook) { write_hook() = std::move(hook); }

std::shared_ptr<const FtpsTlsConfig> ftps_tls_config() {
    auto config = std::make_shared<FtpsTlsConfig>();
    CaStore store = ca_store_from_env();
    config->ca_file = std::move(store.file);
    config->ca_dir = std::move(store.dir);
    return config;
}

Result<std::uint64_t, ProtocolError> ftp_download(const url::Url& url, const std::filesystem::path& target) {
    auto request = read_request(url);
    if (!request) return make_err(std::move(request).error());

    curl_global_setup();
    std::unique_ptr<curl_slist, SlistFree> type_command(curl_slist_append(nullptr, "TYPE I"));  // outlives the handle
    std::unique_ptr<CURL, EasyCleanup> easy(curl_easy_init());
    if (!easy) return make_err(other(fmt::format("{}: cannot create a transfer", connect_failed(request->ftps))));

    Session session;
    session.ftps = request->ftps;
    session.target = target;
    char errbuf[CURL_ERROR_SIZE] = {0};
    configure_transfer(easy.get(), *request, session, type_command.get(), errbuf);

    const CURLcode res = curl_easy_perform(easy.get());
    if (session.caught) std::rethrow_exception(session.caught);  // what a callback threw, now past curl's frames
    if (res == CURLE_OK) return finish_retrieval(session);
    return make_err(transfer_failure(session, res, errbuf));
}

}  // namespace zyq::protocol
