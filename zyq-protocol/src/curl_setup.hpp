#pragma once
// What every libcurl transfer of ours shares: the library's one global set-up, and the
// environment variables read for it.
#include <curl/curl.h>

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

}  // namespace zyq::protocol
