#pragma once
// The `batch` command's link collection.
#include <string>
#include <string_view>
#include <vector>

namespace zyq::cli {

// The links of a text or HTML file, in text order, without duplicates (compared byte for byte).
// Tokens end at Unicode white space and at " ' ( ) < >; trailing '.', ',' and ';' are cut; a
// token counts when it begins (ASCII case ignored) with http://, https://, ftp://, ftps:// or
// magnet:?.
std::vector<std::string> collect_links(std::string_view text);

}  // namespace zyq::cli
