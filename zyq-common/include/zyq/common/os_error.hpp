#pragma once
// The text of an operating-system error code, as every error type and fatal line shows it.
#include <string>

namespace zyq {

// strerror(code) + " (os error N)": "No such file or directory (os error 2)".
std::string os_error_text(int code);

// The system's text for the code alone: "No such file or directory".
std::string os_error_description(int code);

}  // namespace zyq
