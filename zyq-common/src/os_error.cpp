#include "zyq/common/os_error.hpp"

#include <cstring>

#include <fmt/format.h>

namespace zyq {

std::string os_error_description(int code) {
    char buf[256];
    // GNU strerror_r returns the text, which may or may not live in buf.
    const char* s = strerror_r(code, buf, sizeof buf);
    return s ? std::string(s) : fmt::format("Unknown error {}", code);
}

std::string os_error_text(int code) { return fmt::format("{} (os error {})", os_error_description(code), code); }

}  // namespace zyq
