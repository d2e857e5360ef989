#include <cstring>

#include "zyq/api/handlers.hpp"
#include "zyq/common/text.hpp"

namespace zyq::api {
namespace {

// The '\0' test is needed because strchr also finds the string's terminator, which would count a
// NUL byte as a token character.
bool is_tchar(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
           (c != '\0' && std::strchr("!#$%&'*+-.^_`|~", c) != nullptr);
}

// Takes a token (one or more tchar) from the front of `s`.
std::string_view take_token(std::string_view& s) {
    std::size_t n = 0;
    while (n < s.size() && is_tchar(s[n])) ++n;
    // An empty token means `s` did not start with a tchar; `s` is then left unchanged.
    const std::string_view token = s.substr(0, n);
    s.remove_prefix(n);
    return token;
}

}  // namespace

bool is_json_content_type(std::optional<std::string_view> content_type) {
    if (!content_type) return false;
    for (unsigned char c : *content_type) {
        // Any control byte other than tab, or any byte above '~', refuses the whole value before
        // parsing starts.
        if (c != '\t' && (c < 0x20 || c > 0x7e)) return false;
    }
    std::string_view rest = *content_type;
    const std::string type = text::ascii_lowercase(take_token(rest));
    if (type.empty() || rest.empty() || rest.front() != '/') return false;
    rest.remove_prefix(1);
    const std::string subtype_and_suffix = text::ascii_lowercase(take_token(rest));
    if (subtype_and_suffix.empty()) return false;
    // Parameters may follow (`; charset=utf-8`); anything else after the subtype is malformed.
    while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);
    if (!rest.empty() && rest.front() != ';') return false;

    // The '+' is a tchar, so it stays in the token: "vnd.api+json" gives subtype "vnd.api" and
    // suffix "json" and passes, while "a+b+json" gives suffix "b+json" and fails.
    const auto plus = subtype_and_suffix.find('+');
    const std::string_view subtype = std::string_view(subtype_and_suffix).substr(0, plus);
    const std::string_view suffix =
        plus == std::string::npos ? std::string_view() : std::string_view(subtype_and_suffix).substr(plus + 1);
    return type == "application" && (subtype == "json" || suffix == "json");
}

Answer unsupported_media_type() {
    return text_answer(415, "Expected request with `Content-Type: application/json`");
}

Answer body_too_large() { return text_answer(413, "Failed to buffer the request body: length limit exceeded"); }

Answer body_unreadable(std::string_view detail) {
    return text_answer(400, "Failed to buffer the request body: " + std::string(detail));
}

}  // namespace zyq::api
