#pragma once
// File names from URLs and headers: a single path component that can be created inside a
// folder on Windows (no '/', no '\', none of the characters Windows forbids).
#include "zyq/url/url.hpp"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace zyq::protocol {

// The part after the last '/' or '\', with forbidden characters and control characters
// replaced by '_', then white space and then dots trimmed from both ends. May be empty.
std::string sanitize_filename(std::string_view name);

// The longest file name a folder on this system takes, in bytes.
inline constexpr std::size_t kMaxFileNameBytes = 255;

// `name` cut to at most `max_bytes` bytes at a character boundary, keeping its extension (the
// part from the last '.', when that is not the first character and is short enough to keep).
// A name that fits is returned unchanged.
std::string shorten_file_name(std::string_view name, std::size_t max_bytes);

// `name` with " (n)" before its extension: "a.zip" -> "a (1).zip", "notes" -> "notes (1)".
std::string numbered_file_name(std::string_view name, unsigned n);

// Undoes %XX escapes (a '+' stays a '+'); bytes that are not valid UTF-8 become U+FFFD.
std::string percent_decode_lossy(std::string_view text);

// The decoded, sanitised last non-empty segment of the URL's path; none for a URL whose
// path does not begin with '/', a path without a non-empty segment, or a segment that
// sanitises to nothing. A present name is never empty.
std::optional<std::string> filename_from_url(const zyq::url::Url& url);

}  // namespace zyq::protocol
