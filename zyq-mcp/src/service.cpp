#include "zyq/mcp/service.hpp"

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>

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

// Requests in progress after the handshake, and the answers they write.
class RequestLoop : public std::enable_shared_from_this<RequestLoop> {
public:
    RequestLoop(McpServer server, std::shared_ptr<ClientInfo> client, std::shared_ptr<Output> out)
        : server_(std::move(server)), client_(std::move(client)), out_(std::move(out)) {}

    void spawn(asio::io_context& ioc, Request request) {
        auto entry = std::make_shared<InFlight>();
        std::string key = request.id.dump();
        {
            std::lock_guard lock(m_);
            in_flight_[key] = entry;  // a reused id takes over the cancellation
            ++active_;
        }
        asio::co_spawn(ioc, run(shared_from_this(), std::move(request), entry),
                       [self = shared_from_this(), key, entry](std::exception_ptr) { self->finished(key, entry); });
    }

    // "notifications/cancelled": the request's exchange is abandoned and it gets no answer.
    void cancel(const Json& request_id) {
        std::shared_ptr<InFlight> entry;
        {
            std::lock_guard lock(m_);
            auto it = in_flight_.find(request_id.dump());
            if (it == in_flight_.end()) return;
            entry = it->second;
        }
        entry->cancel.cancel();
    }

    // Waits up to `period` for the requests in progress, or not at all once an answer could
    // not be written; the ones still running then are cancelled and stay unanswered. Closing
    // the output ends a write that the client keeps waiting.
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

    // Written by the pool, like every answer, so that a client that stops reading never holds
    // up the reading of its input.
    void write_error(asio::io_context& ioc, const Json& id, const RpcError& error) {
        {
            std::lock_guard lock(m_);
            ++active_;
        }
        asio::post(ioc, [self = shared_from_this(), message = error_message(id, error)] {
            self->deliver(message);
            std::lock_guard lock(self->m_);
            --self->active_;
            self->cv_.notify_all();
        });
    }

    std::optional<platform::IoError> write_failure() {
        std::lock_guard lock(m_);
        return write_failure_;
    }

private:
    struct InFlight {
        CancellationToken cancel;
    };

    static asio::awaitable<void> run(std::shared_ptr<RequestLoop> self, Request request,
                                     std::shared_ptr<InFlight> entry) {
        const Json id = request.id;
        Answer answer = co_await dispatch_request(std::move(request), self->server_, *self->client_, entry->cancel);
        if (entry->cancel.is_cancelled()) co_return;  // cancelled by the client: no answer
        if (auto* result = std::get_if<Json>(&answer))
            self->deliver(result_message(id, std::move(*result)));
        else
            self->deliver(error_message(id, std::get<RpcError>(answer)));
    }

    void deliver(const Json& message) {
        auto written = out_->write(message);
        if (!written.ok()) {
            std::lock_guard lock(m_);
            if (!write_failure_) write_failure_ = written.error();
            cv_.notify_all();
        }
    }

    void finished(const std::string& key, const std::shared_ptr<InFlight>& entry) {
        std::lock_guard lock(m_);
        auto it = in_flight_.find(key);
        if (it != in_flight_.end() && it->second == entry) in_flight_.erase(it);
        --active_;
        cv_.notify_all();
    }

    const McpServer server_;
    std::shared_ptr<ClientInfo> client_;
    std::shared_ptr<Output> out_;
    std::mutex m_;
    std::condition_variable cv_;
    std::map<std::string, std::shared_ptr<InFlight>> in_flight_;
    std::size_t active_ = 0;
    std::optional<platform::IoError> write_failure_;
};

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
    while (auto line = reader.next_line()) {
        if (out->is_closed()) break;  // lines already buffered as the write failed
        Incoming message = classify_line(*line);
        if (auto* request = std::get_if<Request>(&message)) {
            loop->spawn(runtime.context(), std::move(*request));
        } else if (auto* invalid = std::get_if<Invalid>(&message)) {
            loop->write_error(runtime.context(), invalid->id, invalid_request());
        } else if (auto* note = std::get_if<Notification>(&message)) {
            if (note->method == "notifications/cancelled") loop->cancel(note->params["requestId"]);
        }
        // Skipped lines and the client's own responses get nothing.
    }
    loop->drain(drain_period);
    runtime.shutdown();
    if (auto failure = loop->write_failure()) return make_err(transport_error("sending response", *failure));
    return {};
}

}  // namespace zyq::mcp
