/*
 * Holds the shared libcurl set-up: one process-wide curl_global_init through call_once,
 * environment lookups, and pointing a handle at the certificate store those lookups name.
 */
#include "curl_setup.hpp"

#include <cstdlib>
#include <mutex>

namespace zyq::protocol {

void curl_global_setup() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::optional<std::string> env_value(const char* name) {
    const char* v = std::getenv(name);
    // A variable that is set but empty reads as unset, keeping libcurl's default store.
    if (v == nullptr || *v == '\0') return std::nullopt;
    return std::string(v);
}

CaStore ca_store_from_env() { return CaStore{env_value("SSL_CERT_FILE"), env_value("SSL_CERT_DIR")}; }

void use_ca_store(CURL* easy, const CaStore& store) {
    if (store.file) curl_easy_setopt(easy, CURLOPT_CAINFO, store.file->c_str());
    if (store.dir) curl_easy_setopt(easy, CURLOPT_CAPATH, store.dir->c_str());
}

}  // namespace zyq::protocol
