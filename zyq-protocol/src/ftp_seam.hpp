#pragma once
// A test seam of the FTP download.
#include <functional>
#include <string_view>

namespace zyq::protocol::detail {

// Runs in the write callback with each piece of the file before it is written, so that a test
// can make the callback throw. Empty outside tests.
void set_ftp_write_hook(std::function<void(std::string_view)> hook);

}  // namespace zyq::protocol::detail
