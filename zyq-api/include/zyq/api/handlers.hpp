#pragma once
// The steps of the download routes: the bearer check, taking the request apart, the IPC
// exchange and the mapping of its outcome to an answer. Health and the dashboard are here too.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "zyq/api/answer.hpp"
#include "zyq/api/app_state.hpp"
#include "zyq/common/result.hpp"
#include "zyq/ipc/client.hpp"
#include "zyq/ipc/messages.hpp"

namespace zyq::api {

// The largest request body that POST /api/v1/downloads reads.
inline constexpr std::size_t kBodyLimit = 2097152;

// The 401 rejection when a token is set and `authorization` (the request's first
// Authorization value, if any) is not "Bearer " followed by exactly the token; none on a pass.
// The token is compared in constant time.
std::optional<Answer> check_bearer(const std::optional<std::string>& token,
                                   std::optional<std::string_view> authorization);

// True when the Content-Type value names JSON: application/json or application/*+json,
// in any letter case, parameters allowed.
bool is_json_content_type(std::optional<std::string_view> content_type);

// The 415 refusal of a body that is not declared as JSON.
Answer unsupported_media_type();
// The 413 refusal of a body over kBodyLimit.
Answer body_too_large();
// The 400 refusal of a body that could not be read; `detail` is the read error's text.
Answer body_unreadable(std::string_view detail);

// The body of POST /api/v1/downloads as an AddDownload request, or its 400/422 refusal.
Result<ipc::AddDownload, Answer> parse_add_request(std::string_view body);

// The percent-decoded id of a per-download path, or its 400 refusal when not UTF-8.
Result<std::string, Answer> decode_id(std::string_view raw_id);

// The answer of an action route (add, pause, resume, cancel) for an exchange's outcome.
Answer action_answer(const ipc::IpcResult& outcome);
// The answer of the list route for an exchange's outcome.
Answer list_answer(const ipc::IpcResult& outcome);

// One exchange with the desktop application for an action, answered by `action_answer`.
// `cancel` closes the exchange's connection at once (its client has gone).
boost::asio::awaitable<Answer> send_action(const AppState& state, ipc::IpcRequest request,
                                           CancellationToken cancel = {});
// One `List` exchange, answered by `list_answer`.
boost::asio::awaitable<Answer> send_list(const AppState& state, CancellationToken cancel = {});

// GET /api/v1/health.
Answer health_answer();
// GET /: the dashboard page.
Answer dashboard_answer();

}  // namespace zyq::api

namespace zyq::api {

// Which Host values a request may carry. A web page can point a name of its own at this
// computer (DNS rebinding); the browser then sends that name as Host, so only names that
// belong to this computer can be trusted where the listener is reachable without a token.
struct HostRule {
    enum class Kind {
        Loopback,     // a loopback listener: loopback names and addresses only
        ThisMachine,  // another address, no token: also any IP literal and this machine's names
        Any,          // another address with a token: the token is the defence
    };
    Kind kind = Kind::Loopback;
    std::vector<std::string> machine_names;  // for ThisMachine, lowered
};

// The rule for a listener on `listener` (an IPv4-mapped loopback address counts as loopback).
// Reads this machine's names when it needs them.
HostRule host_rule_for(const boost::asio::ip::address& listener, bool token_set);

// This machine's host name, that name with ".local", and its fully qualified name, lowered.
std::vector<std::string> this_machine_names();

// Refuses (403) what a hostile web page could send through a visitor's browser: a request whose
// Origin is not this server's own ("http://" and the Host), and a Host that `rule` does not
// admit. None when the request may pass.
std::optional<Answer> check_request_origin(std::optional<std::string_view> host,
                                           std::optional<std::string_view> origin, const HostRule& rule);

// True for "localhost", names under ".localhost", 127.0.0.0/8, [::1] and [::ffff:127.x.x.x],
// each with or without a port.
bool is_loopback_host(std::string_view host);

}  // namespace zyq::api
