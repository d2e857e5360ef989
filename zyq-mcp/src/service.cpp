#include "zyq/mcp/service.hpp"

#include <algorithm>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include <boost/asio/co_spawn.hpp>

#include "zyq/mcp/dispatch.hpp"
#include "zyq/mcp/line_io.hpp"
#include "zyq/mcp/message.hpp"

namespace zyq::mcp {

namespace asio = boost::asio;

std::string ServiceError::debug() const {
    if (auto* closed = get<ConnectionClosed>()) return "ConnectionClosed(" + Json(closed->context).dump() + ")";
    if (auto* unexpected = get<ExpectedInitializeRequest>()) return "ExpectedInitializeRequest(" + unexpected->message + ")";
    const auto& transport = *get<TransportError>();
    return "TransportError { context: " + Json(transport.context).dump() + ", error: " + transport.error.debug() + " }";
}

namespace {

ServiceError transport_error(std::string context, platform::IoError error) {
    return ServiceError(ServiceError::TransportError{std::move(context), std::move(error)});
}

// Requests in progress after the handshake, and the answers they hand to the output. A request
// counts as in flight from its reading until its answer has been written (or dropped), or until
// it ends without one.
class RequestLoop : public std::enable_shared_from_this<RequestLoop> {
public:
    RequestLoop(McpServer server, std::shared_ptr<ClientInfo> client, std::shared_ptr<Output> out)
        : server_(std::move(server)), client_(std::move(client)), out_(std::move(out)) {
        // Without the pipe the reader only learns of room by looking again: it checks every 50 ms.
        if (auto pipe = platform::make_pipe()) room_ = std::move(*pipe);
    }

    void spawn(asio::io_context& ioc, Request request) {
        auto entry = std::make_shared<InFlight>();
        std::string key = request.id.dump();
        {
            std::lock_guard lock(m_);
            // A repeated id keeps the earlier request too: a cancellation of that id reaches both.
            in_flight_.emplace(key, entry);
            ++active_;
        }
        asio::co_spawn(ioc, run(shared_from_this(), std::move(request), entry),
                       [self = shared_from_this(), key, entry](std::exception_ptr, bool has_answer) {
                           self->finished(key, entry, has_answer);
                       });
    }

    // "notifications/cancelled": the exchanges of the requests with that id are abandoned and
    // they get no answer.
    void cancel(const Json& request_id) {
        std::vector<std::shared_ptr<InFlight>> entries;
        {
            std::lock_guard lock(m_);
            auto [from, to] = in_flight_.equal_range(request_id.dump());
            for (auto it = from; it != to; ++it) entries.push_back(it->second);
        }
        for (auto& entry : entries) entry->cancel.cancel();
    }

    // Whether `limit` requests are in flight (and no answer failed to be written). Then room_fd()
    // becomes readable once there is room again.
    bool full(std::size_t limit) {
        std::lock_guard lock(m_);
        if (room_signalled_) {
            char byte;
            (void)platform::read_some(room_.read.get(), &byte, 1);  // the one byte written
            room_signalled_ = false;
        }
        room_wanted_ = !(active_ < limit || write_failure_);
        room_limit_ = limit;
        return room_wanted_;
    }
    int room_fd() const { return room_.read.get(); }

    // Waits up to `period` for the requests in flight, or not at all once an answer could not
    // be written; the ones still running then are cancelled and stay unanswered. Closing the
    // output drops the answers still queued and ends a write that the client keeps waiting.
    void drain(std::chrono::milliseconds period) {
        std::vector<std::shared_ptr<InFlight>> left;
        {
            std::unique_lock lock(m_);
            cv_.wait_for(lock, period, [&] { return active_ == 0 || write_failure_; });
        }
        out_->close();
        {
            std::lock_guard lock(m_);
            for (auto& [key, entry] : in_flight_) left.push_back(entry);
        }
        for (auto& entry : left) entry->cancel.cancel();
    }

    void write_error(const Json& id, const RpcError& error) {
        {
            std::lock_guard lock(m_);
            ++active_;
        }
        deliver(error_message(id, error));
    }

    std::optional<platform::IoError> write_failure() {
        std::lock_guard lock(m_);
        return write_failure_;
    }

private:
    struct InFlight {
        CancellationToken cancel;
    };

    // Whether an answer was handed to the output.
    static asio::awaitable<bool> run(std::shared_ptr<RequestLoop> self, Request request,
                                     std::shared_ptr<InFlight> entry) {
        const Json id = request.id;
        Answer answer = co_await dispatch_request(std::move(request), self->server_, *self->client_, entry->cancel);
        if (entry->cancel.is_cancelled()) co_return false;  // cancelled by the client: no answer
        if (auto* result = std::get_if<Json>(&answer))
            self->deliver(result_message(id, std::move(*result)));
        else
            self->deliver(error_message(id, std::get<RpcError>(answer)));
        co_return true;
    }

    // Never waits for the client: the output's own thread writes the answer.
    void deliver(const Json& message) {
        out_->post(message, [self = shared_from_this()](const std::optional<platform::IoError>& failure) {
            self->answered(failure);
        });
    }

    void answered(const std::optional<platform::IoError>& failure) {
        std::lock_guard lock(m_);
        if (failure && !write_failure_) write_failure_ = *failure;
        one_less();
    }

    // With m_ held.
    void one_less() {
        --active_;
        cv_.notify_all();
        if (room_wanted_ && active_ < room_limit_ && room_.write) {
            room_wanted_ = false;
            room_signalled_ = platform::write_all(room_.write.get(), "x").ok();
        }
    }

    void finished(const std::string& key, const std::shared_ptr<InFlight>& entry, bool has_answer) {
        std::lock_guard lock(m_);
        auto [from, to] = in_flight_.equal_range(key);
        for (auto it = from; it != to; ++it) {
            if (it->second != entry) continue;
            in_flight_.erase(it);
            break;
        }
        if (has_answer) return;  // in flight until its answer has left the output's queue
        one_less();
    }

    const McpServer server_;
    std::shared_ptr<ClientInfo> client_;
    std::shared_ptr<Output> out_;
    std::mutex m_;
    std::condition_variable cv_;
    std::multimap<std::string, std::shared_ptr<InFlight>> in_flight_;
    std::size_t active_ = 0;
    std::optional<platform::IoError> write_failure_;
    platform::Pipe room_;          // a byte in it: the reader waiting in full() may go on
    std::size_t room_limit_ = 0;
    bool room_wanted_ = false;     // the reader waits for room_limit_ to be undercut
    bool room_signalled_ = false;  // the byte is in the pipe
};

using Clock = std::chrono::steady_clock;

// Waits while `limit` requests are in flight, reading nothing meanwhile, so that a client that
// stops reading its answers is not read any further either. A client that closes its input while
// lines are left unread starts the drain period (`deadline`), and the wait ends with it. False
// when reading is over: the deadline has passed or an answer could not be written.
bool wait_for_room(RequestLoop& loop, LineReader& reader, std::size_t limit,
                   std::optional<Clock::time_point>& deadline, std::chrono::milliseconds period) {
    while (loop.full(limit)) {
        int timeout_ms = loop.room_fd() >= 0 ? -1 : 50;
        if (deadline) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now());
            if (left.count() <= 0) return false;
            if (timeout_ms < 0 || left.count() < timeout_ms) timeout_ms = static_cast<int>(left.count());
        }
        if (reader.wait_unread(loop.room_fd(), timeout_ms, !deadline) && !deadline) deadline = Clock::now() + period;
    }
    return !loop.write_failure();
}

std::optional<std::string> meta_version(const Request& request) {
    const Json* meta = request.meta();
    if (meta == nullptr) return std::nullopt;
    auto it = meta->find(kMetaProtocolVersion);
    if (it == meta->end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

// Until initialize (or a request carrying supported metadata) arrives. Returns that request
// when it is to be the first of the request loop.
Result<std::optional<Request>, ServiceError> handshake(LineReader& reader, Output& out, ClientInfo& client) {
    using Outcome = Result<std::optional<Request>, ServiceError>;
    auto send = [&](const Json& message, std::string context) -> std::optional<ServiceError> {
        auto written = out.write(message);
        if (written.ok()) return std::nullopt;
        return transport_error(std::move(context), written.error());
    };
    while (auto line = reader.next_line()) {
        Incoming message = classify_line(*line);
        if (std::holds_alternative<Skipped>(message)) continue;
        if (auto* invalid = std::get_if<Invalid>(&message)) {
            if (auto e = send(error_message(invalid->id, invalid_request()), "sending error response")) return make_err(*e);
            continue;
        }
        auto* request = std::get_if<Request>(&message);
        if (request == nullptr) return make_err(ServiceError(ServiceError::ExpectedInitializeRequest{debug_form(message)}));

        if (request->method == "initialize") {
            Json result = initialize_result(request->params);
            client.record(result["protocolVersion"].get<std::string>());
            if (auto e = send(result_message(request->id, std::move(result)), "sending initialize response"))
                return make_err(*e);
            return Outcome(std::optional<Request>());
        }
        if (request->method == "ping") {
            if (auto e = send(result_message(request->id, Json::object()), "sending pre-init ping response"))
                return make_err(*e);
            continue;
        }
        if (auto missing = missing_metadata(request->meta()); !missing.empty()) {
            if (auto e = send(error_message(request->id, missing_metadata_error(missing)),
                              "sending pre-init metadata error response"))
                return make_err(*e);
            continue;
        }
        if (request->method == "server/discover") {
            Answer answer = dispatch_immediate(*request, client);
            Json reply = std::holds_alternative<Json>(answer)
                             ? result_message(request->id, std::move(std::get<Json>(answer)))
                             : error_message(request->id, std::get<RpcError>(answer));
            if (auto e = send(reply, "sending bootstrap request response")) return make_err(*e);
            continue;
        }
        const std::string version = *meta_version(*request);
        if (is_supported_version(version)) return Outcome(std::optional<Request>(std::move(*request)));
        if (auto e = send(error_message(request->id, unsupported_version(Json(version))),
                          "sending unsupported inline version response"))
            return make_err(*e);
    }
    return make_err(ServiceError(ServiceError::ConnectionClosed{"initialize request"}));
}

}  // namespace

Result<void, ServiceError> serve(const McpServer& server, ipc::Runtime& runtime, int in_fd, int out_fd,
                                 std::chrono::milliseconds drain_period) {
    // Shared with the request tasks, which may outlive this call until the runtime goes.
    auto out = std::make_shared<Output>(out_fd);
    // A failed write closes the output; then no further request is read or relayed.
    LineReader reader(in_fd, MAX_LINE_LENGTH, out->closed_fd());
    auto client = std::make_shared<ClientInfo>();

    auto first = handshake(reader, *out, *client);
    if (!first.ok()) return make_err(std::move(first.error()));

    auto loop = std::make_shared<RequestLoop>(server, client, out);
    if (first.value()) loop->spawn(runtime.context(), std::move(*first.value()));
    std::optional<Clock::time_point> deadline;  // the input was closed with lines left unread
    for (;;) {
        if (!wait_for_room(*loop, reader, kMaxRequestsInFlight, deadline, drain_period)) break;
        if (out->is_closed() || (deadline && Clock::now() >= *deadline)) break;
        auto line = reader.next_line();
        if (!line) break;
        if (out->is_closed()) break;  // lines already buffered as the write failed
        Incoming message = classify_line(*line);
        if (auto* request = std::get_if<Request>(&message)) {
            loop->spawn(runtime.context(), std::move(*request));
        } else if (auto* invalid = std::get_if<Invalid>(&message)) {
            loop->write_error(invalid->id, invalid_request());
        } else if (auto* note = std::get_if<Notification>(&message)) {
            if (note->method == "notifications/cancelled") loop->cancel(note->params["requestId"]);
        }
        // Skipped lines and the client's own responses get nothing.
    }
    loop->drain(deadline ? std::max(std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()),
                                    std::chrono::milliseconds(0))
                         : drain_period);
    // No answer is queued any more, and later ones are dropped as they come.
    out->stop();
    runtime.shutdown();
    if (auto failure = loop->write_failure()) return make_err(transport_error("sending response", *failure));
    return {};
}

}  // namespace zyq::mcp
