/*
 * Checks the Authorization value against the configured bearer token before the API routes run.
 */
#include <cstddef>

#include "zyq/api/handlers.hpp"

namespace zyq::api {
namespace {

constexpr std::string_view kScheme = "Bearer ";

bool visible_ascii_or_tab(std::string_view s) {
    for (unsigned char c : s) {
        if (c != '\t' && (c < 0x20 || c > 0x7e)) return false;
    }
    return true;
}

// Compares without an early exit, so the time taken does not tell how much of a guess matched.
bool constant_time_equal(std::string_view given, std::string_view token) {
    // A length mismatch already sets diff. The loop runs over the guess's length and cycles
    // through the token, so the time does not depend on where a guess first differs. For token abc
    // and guess abcd, index 3 compares with token[0], and diff is already 1.
    unsigned diff = given.size() == token.size() ? 0u : 1u;
    for (std::size_t i = 0; i < given.size(); ++i) {
        const unsigned char t = token.empty() ? 0 : static_cast<unsigned char>(token[i % token.size()]);
        diff |= static_cast<unsigned char>(given[i]) ^ t;
    }
    return diff == 0;
}

}  // namespace

std::optional<Answer> check_bearer(const std::optional<std::string>& token,
                                   std::optional<std::string_view> authorization) {
    if (!token) return std::nullopt;
    // Control characters or non-ASCII bytes anywhere in the header refuse it before any comparison
    // is made.
    const bool pass = authorization && !authorization->empty() && visible_ascii_or_tab(*authorization) &&
                      authorization->starts_with(kScheme) &&
                      constant_time_equal(authorization->substr(kScheme.size()), *token);
    if (pass) return std::nullopt;
    return text_answer(401, "missing or invalid bearer token");
}

}  // namespace zyq::api
