#pragma once
// Writing JSON text.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zyq::json {

// Appends `text` to `out` as one JSON string literal. Only the double quote, the backslash and
// the characters below U+0020 are escaped (\b \t \n \f \r, the others as \u00xx in lower case);
// everything else, "/", U+007F and non-ASCII included, is copied unchanged. So a written
// value never holds a raw line feed.
void write_string(std::string_view text, std::string& out);

// Plain decimal digits.
void write_u64(std::uint64_t value, std::string& out);

// The value, or null when absent.
void write_optional_string(const std::optional<std::string>& value, std::string& out);
void write_optional_u64(const std::optional<std::uint64_t>& value, std::string& out);

}  // namespace zyq::json
