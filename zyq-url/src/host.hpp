#pragma once
// Host parsing for the URL parser: domains (through UTS 46 processing), IPv4 in all its
// number forms, bracketed IPv6 and the opaque hosts of non-special schemes.
#include "zyq/common/result.hpp"
#include "zyq/url/url.hpp"

#include <string>
#include <string_view>

namespace zyq::url::detail {

// Parses `input` (UTF-8, still percent-encoded as written) and returns the serialised host.
// `is_opaque` is set for URLs of non-special schemes.
Result<std::string, ParseError> parse_host(std::string_view input, bool is_opaque);

}  // namespace zyq::url::detail
