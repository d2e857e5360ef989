# Builds the header that carries the dashboard page into the program, together with the page's
# Content-Security-Policy. The policy allows the page's one inline <script> and one inline <style>
# by their SHA-256 hashes, taken here from the very text that is served, so an edit of the page
# can never leave a stale hash behind (the browser would then refuse to run the script).
#
#   cmake -DPAGE=dashboard.html -DOUTPUT=dashboard_page.hpp -P embed_dashboard.cmake

# The base64 form of a SHA-256 given as hexadecimal text, as a CSP hash source wants it.
function(hex_to_base64 hex out)
  set(alphabet "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/")
  string(LENGTH "${hex}" length)
  set(result "")
  set(at 0)
  while(at LESS length)
    # Three bytes (six hex digits) make four characters; a shorter last group is padded with "=".
    math(EXPR left "${length} - ${at}")
    if(left GREATER 6)
      set(left 6)
    endif()
    string(SUBSTRING "${hex}" ${at} ${left} group)
    math(EXPR bytes "${left} / 2")
    string(LENGTH "${group}" digits)
    while(digits LESS 6)
      string(APPEND group "0")
      math(EXPR digits "${digits} + 1")
    endwhile()
    math(EXPR value "0x${group}")
    foreach(i RANGE 0 3)
      if(i GREATER bytes)
        string(APPEND result "=")
      else()
        math(EXPR index "(${value} >> (18 - 6 * ${i})) & 63")
        string(SUBSTRING "${alphabet}" ${index} 1 char)
        string(APPEND result "${char}")
      endif()
    endforeach()
    math(EXPR at "${at} + 6")
  endwhile()
  set(${out} "${result}" PARENT_SCOPE)
endfunction()

# The 'sha256-...' source of the content of the page's only <tag> element.
function(element_hash page tag out)
  string(FIND "${page}" "<${tag}>" open)
  string(FIND "${page}" "<${tag}>" last_open REVERSE)
  string(FIND "${page}" "</${tag}>" close)
  if(open EQUAL -1 OR close EQUAL -1 OR NOT open EQUAL last_open)
    message(FATAL_ERROR "${PAGE}: the page must hold exactly one <${tag}> element without attributes")
  endif()
  string(LENGTH "<${tag}>" skip)
  math(EXPR from "${open} + ${skip}")
  math(EXPR count "${close} - ${from}")
  string(SUBSTRING "${page}" ${from} ${count} content)
  string(SHA256 hex "${content}")
  hex_to_base64("${hex}" base64)
  set(${out} "'sha256-${base64}'" PARENT_SCOPE)
endfunction()

file(READ "${PAGE}" page)
string(FIND "${page}" ")zyqpage\"" clash)
if(NOT clash EQUAL -1)
  message(FATAL_ERROR "${PAGE}: the page holds the raw-string end )zyqpage\"")
endif()
element_hash("${page}" script script_hash)
element_hash("${page}" style style_hash)
set(policy "default-src 'none'; script-src ${script_hash}; style-src ${style_hash}; connect-src 'self'; ")
string(APPEND policy "frame-ancestors 'none'; base-uri 'none'; form-action 'none'")

file(WRITE "${OUTPUT}.tmp" "// Generated from ${PAGE} by embed_dashboard.cmake; edit the page, not this file.
#pragma once
#include <string_view>

namespace zyq::api {

inline constexpr std::string_view DASHBOARD_HTML = R\"zyqpage(${page})zyqpage\";

inline constexpr std::string_view DASHBOARD_POLICY = \"${policy}\";

}  // namespace zyq::api
")
# Only a changed header is rewritten, so an unchanged page rebuilds nothing.
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
