#pragma once
// What every libcurl transfer of ours shares: the library's one global set-up, the
// environment variables read for it, and the guard that keeps exceptions out of libcurl.
#include <curl/curl.h>

#include <cstddef>
#include <exception>
#include <optional>
#include <string>

namespace zyq::protocol {

// Sets up libcurl for the process, once; call before making any handle.
void curl_global_setup();

// The value of an environment variable; none when it is unset or empty.
std::optional<std::string> env_value(const char* name);

// The certificate store the environment names ($SSL_CERT_FILE, $SSL_CERT_DIR); none of either
// means the system's default.
struct CaStore {
    std::optional<std::string> file;
    std::optional<std::string> dir;
};
CaStore ca_store_from_env();

// Points a handle at the store's file and folder, where set.
void use_ca_store(CURL* easy, const CaStore& store);

// Runs `body` as a libcurl callback. An exception must not unwind through libcurl's C frames:
// one that `body` throws is kept in `caught` and `stop` is returned instead, which ends the
// transfer (for callbacks that can end one); whoever started the transfer rethrows it once
// libcurl has returned. After that every call returns `stop` at once. The callbacks themselves
// are noexcept too: one that lets an exception out stops the program rather than unwinding.
template <class R, class F>
R guard_callback(std::exception_ptr& caught, R stop, F&& body) noexcept {
    if (caught) return stop;
    try {
        return body();
    } catch (...) {
        caught = std::current_exception();
        return stop;
    }
}

// What a header or write callback returns to end the transfer, whatever the length it was given.
inline constexpr std::size_t kCurlCallbackError = CURL_WRITEFUNC_ERROR;

}  // namespace zyq::protocol
