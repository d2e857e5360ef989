#pragma once
// The one reply the host writes for each message from the extension.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "zyq/ipc/client.hpp"

namespace zyq::browser_host {

// The largest message a browser accepts from a host; a longer one makes it drop the host.
inline constexpr std::size_t kMaxReplyLen = 1024 * 1024;

struct NativeReply {
    bool ok = false;
    std::optional<std::string> version;
    std::optional<std::string> id;
    std::optional<std::string> error;

    bool operator==(const NativeReply&) const = default;
};

// The reply depends only on the outcome of the exchange, not on the request sent.
NativeReply reply_for_response(const ipc::IpcResult& outcome);
// A body that is no valid request: "invalid request: " + the reader's message.
NativeReply invalid_request_reply(std::string_view message);

// Compact JSON with the keys ok, version, id, error in that order, absent ones left out.
// Never longer than kMaxReplyLen: an over-long error text is cut at a character boundary.
std::string serialize_reply(const NativeReply& reply);

}  // namespace zyq::browser_host
