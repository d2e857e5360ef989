#pragma once
// Writing JSON text.
#include <string>
#include <string_view>

namespace zyq::json {

// Appends `text` to `out` as one JSON string literal. Only the double quote, the backslash and
// the characters below U+0020 are escaped (\b \t \n \f \r, the others as \u00xx in lower case);
// everything else, "/", U+007F and non-ASCII included, is copied unchanged. So a written
// value never holds a raw line feed.
void write_string(std::string_view text, std::string& out);

}  // namespace zyq::json
