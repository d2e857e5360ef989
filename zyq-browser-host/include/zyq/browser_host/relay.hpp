#pragma once
// The relay: length-prefixed JSON messages from the extension on one stream, one IPC exchange
// each, and one length-prefixed reply per message on the other.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "zyq/common/result.hpp"
#include "zyq/ipc/client.hpp"
#include "zyq/platform/io_error.hpp"

namespace zyq::browser_host {

// The longest message body the host accepts (16 MiB).
inline constexpr std::uint32_t MAX_MESSAGE_LEN = 16 * 1024 * 1024;

// The next body; nullopt when the input ends before a whole length prefix (0 to 3 bytes of it).
// A length above MAX_MESSAGE_LEN is an error before any body byte is read or allocated.
Result<std::optional<std::string>, platform::IoError> read_message(int fd);

// One frame: the 4-byte little-endian length, then the body.
Result<void, platform::IoError> write_message(int fd, std::string_view body);

// Serves `in` until it ends cleanly (success) or a read or write fails (that error).
Result<void, platform::IoError> relay_messages(int in, int out, const ipc::IpcEndpoint& endpoint);
// The same on standard input and output, with the desktop application's default pipe.
Result<void, platform::IoError> relay_messages();

}  // namespace zyq::browser_host
