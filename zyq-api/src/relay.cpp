/*
 * Turns the outcome of one IPC exchange with the desktop application into an HTTP answer.
 * send_action and send_list each make a fresh budget share from the state's response budget, pass
 * it to async_send_request, map the result through action_answer or list_answer, and then move the
 * share onto the answer. A failed exchange becomes 503 carrying the error's message. An ipc::Error
 * reply becomes a 400 JSON reply for actions and a 502 text answer for a list.
 */
#include <memory>
#include <type_traits>
#include <utility>

#include "zyq/api/handlers.hpp"
#include "zyq/common/json_writer.hpp"
#include "zyq/common/version.hpp"

namespace zyq::api {
namespace {

// {"ok":true,"message":"..."}
Answer action_reply(unsigned status, bool ok, std::string_view message) {
    std::string body;
    // The action reply always has exactly two keys, "ok" and "message".
    json::Writer(body).begin_object().key("ok").boolean(ok).key("message").string(message).end_object();
    return json_answer(status, std::move(body));
}

}  // namespace

Answer action_answer(const ipc::IpcResult& outcome) {
    if (!outcome) return text_answer(503, outcome.error().message());
    return std::visit(
        [](const auto& r) -> Answer {
            using T = std::decay_t<decltype(r)>;
            if constexpr (std::is_same_v<T, ipc::Added>) {
                // A successful add reports the new item's id as its message; any other successful
                // result reports "ok".
                return action_reply(200, true, r.id);
            } else if constexpr (std::is_same_v<T, ipc::Error>) {
                return action_reply(400, false, r.message);
            } else {
                return action_reply(200, true, "ok");
            }
        },
        *outcome);
}

Answer list_answer(const ipc::IpcResult& outcome) {
    if (!outcome) return text_answer(503, outcome.error().message());
    return std::visit(
        [](const auto& r) -> Answer {
            using T = std::decay_t<decltype(r)>;
            if constexpr (std::is_same_v<T, ipc::Downloads>) {
                return json_answer(200, ipc::to_compact_json(r.items));
            } else if constexpr (std::is_same_v<T, ipc::Error>) {
                return text_answer(502, r.message);
            } else {
                // Any reply kind other than Downloads or Error lists as an empty array.
                return json_answer(200, "[]");
            }
        },
        *outcome);
}

boost::asio::awaitable<Answer> send_action(const AppState& state, ipc::IpcRequest request, CancellationToken cancel) {
    auto share = std::make_shared<ipc::BudgetShare>(state.response_budget);
    const ipc::IpcResult outcome =
        co_await ipc::async_send_request(state.endpoint, std::move(request), std::move(cancel), share);
    Answer answer = action_answer(outcome);
    answer.budget_share = std::move(share);  // the body goes on holding it until written
    co_return answer;
}

boost::asio::awaitable<Answer> send_list(const AppState& state, CancellationToken cancel) {
    auto share = std::make_shared<ipc::BudgetShare>(state.response_budget);
    const ipc::IpcResult outcome =
        co_await ipc::async_send_request(state.endpoint, ipc::List{}, std::move(cancel), share);
    Answer answer = list_answer(outcome);
    answer.budget_share = std::move(share);
    co_return answer;
}

// The health answer needs no IPC exchange and no budget share.
Answer health_answer() { return json_answer(200, R"({"status":"ok","version":")" + std::string(kVersion) + R"("})"); }

}  // namespace zyq::api
