#include "zyq/browser_host/native_reply.hpp"

#include <type_traits>
#include <variant>

#include "zyq/common/json_writer.hpp"

namespace zyq::browser_host {

namespace {

std::string compact(const NativeReply& reply) {
    std::string out;
    out.reserve(128);
    json::Writer w(out);
    w.begin_object().key("ok").boolean(reply.ok);
    // Absent members are left out, not written as null.
    const auto member = [&w](std::string_view key, const std::optional<std::string>& value) {
        if (value) w.key(key).string(*value);
    };
    member("version", reply.version);
    member("id", reply.id);
    member("error", reply.error);
    w.end_object();
    return out;
}

std::size_t utf8_sequence_length(unsigned char lead) {
    if (lead >= 0xF0) return 4;
    if (lead >= 0xE0) return 3;
    if (lead >= 0xC0) return 2;
    return 1;
}

// The longest prefix of `text`, ending on a character boundary, whose escaped form (without
// the quotes) takes at most `budget` bytes.
std::string_view escaped_prefix(std::string_view text, std::size_t budget) {
    std::size_t used = 0;
    std::size_t end = 0;
    std::string scratch;
    while (end < text.size()) {
        const std::size_t n = std::min(utf8_sequence_length(static_cast<unsigned char>(text[end])), text.size() - end);
        scratch.clear();
        json::write_string(text.substr(end, n), scratch);
        const std::size_t escaped = scratch.size() - 2;
        if (used + escaped > budget) break;
        used += escaped;
        end += n;
    }
    return text.substr(0, end);
}

}  // namespace

NativeReply reply_for_response(const ipc::IpcResult& outcome) {
    if (!outcome) return NativeReply{false, {}, {}, "ZYQ app unavailable: " + outcome.error().message()};
    return std::visit(
        [](const auto& r) -> NativeReply {
            using T = std::decay_t<decltype(r)>;
            if constexpr (std::is_same_v<T, ipc::Pong>) return {true, r.version, {}, {}};
            else if constexpr (std::is_same_v<T, ipc::Added>) return {true, {}, r.id, {}};
            else if constexpr (std::is_same_v<T, ipc::Error>) return {false, {}, {}, r.message};
            else if constexpr (std::is_same_v<T, ipc::AppStatus>) return {true, r.version, {}, {}};
            else return {true, {}, {}, {}};  // Ok, and Downloads whose list the extension does not take
        },
        outcome.value());
}

NativeReply invalid_request_reply(std::string_view message) {
    return NativeReply{false, {}, {}, "invalid request: " + std::string(message)};
}

std::string serialize_reply(const NativeReply& reply) {
    std::string body = compact(reply);
    if (body.size() <= kMaxReplyLen) return body;
    if (reply.error) {
        NativeReply cut = reply;
        cut.error.emplace();
        const std::size_t room = kMaxReplyLen - std::min(kMaxReplyLen, compact(cut).size());
        cut.error = std::string(escaped_prefix(*reply.error, room));
        body = compact(cut);
        if (body.size() <= kMaxReplyLen) return body;
    }
    // Only a version or an id beyond all reason gets here: cutting those would pass on a wrong
    // value, so the extension hears that the answer could not be passed on at all.
    return compact(NativeReply{false, {}, {}, "reply exceeds 1 MiB"});
}

}  // namespace zyq::browser_host
