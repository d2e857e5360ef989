#include "zyq/mcp/service.hpp"

#include <algorithm>
#include <condition_variable>
#include <future>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include <boost/asio/co_spawn.hpp>

#include "zyq/ipc/client.hpp"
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

// What an item in flight is counted beyond its bytes, so that many small lines or answers are
// bounded as well: a waiting request's entries (its cancellation, the id's key, its places in
// the lists) take about 500 bytes.
constexpr std::size_t kItemBookkeeping = 512;
static_assert(MAX_LINE_LENGTH + kItemBookkeeping <= kMaxBytesInFlight, "a call alone is always held");

// Requests in progress after the handshake, and the answers handed to the output. A tool call is
// in flight from its reading until its answer has been written (or dropped), or until it ends
// without one. It waits as its line, in the order read, while kMaxRequestsInFlight are in flight,
// while as many calls wait on the application as may hold a connection to it, or while the
// answers not yet written hold kMaxBytesInFlight: then no call starts, so that no further answer
// is asked of the application until the client reads. Every other request is answered as it is
// read, and its answer is in flight until written.
class RequestLoop : public std::enable_shared_from_this<RequestLoop> {
public:
    RequestLoop(asio::io_context& ioc, McpServer server, std::shared_ptr<ClientInfo> client,
                std::shared_ptr<Output> out)
        : ioc_(ioc), server_(std::move(server)), client_(std::move(client)), out_(std::move(out)) {
        // Without the pipe the reader only learns of room by looking again: it checks every 50 ms.
        if (auto pipe = platform::make_pipe()) room_ = std::move(*pipe);
    }

    // `request`, read from `line`. One that needs no application is answered now. A tool call
    // starts at once, or waits behind the calls that wait already; one whose line would take the
    // lines of the calls in flight past kMaxBytesInFlight is refused as busy.
    void take(Request request, std::string line) {
        if (!waits_on_application(request)) {
            Answer answer = dispatch_immediate(request, *client_);
            if (auto* result = std::get_if<Json>(&answer))
                deliver(result_message(request.id, std::move(*result)), nullptr);
            else
                deliver(error_message(request.id, std::get<RpcError>(answer)), nullptr);
            return;
        }
        auto entry = std::make_shared<InFlight>();
        entry->key = request.id.dump();
        entry->bytes = line.size() + kItemBookkeeping;
        bool start = false;
        {
            std::lock_guard lock(m_);
            if (line_bytes_ + entry->bytes > kMaxBytesInFlight) {
                entry = nullptr;
            } else {
                line_bytes_ += entry->bytes;
                // A repeated id keeps the earlier call too: a cancellation of that id reaches both.
                by_id_.emplace(entry->key, entry);
                if (waiting_.empty() && may_start()) {
                    ++active_;
                    ++running_;
                    start = true;
                } else {
                    // Kept as read, not parsed: what it holds is what it counts.
                    line.shrink_to_fit();
                    entry->line = std::move(line);
                    entry->waiting = true;
                    entry->place = waiting_.insert(waiting_.end(), entry);
                }
            }
        }
        if (!entry) {
            std::string().swap(line);
            deliver(error_message(request.id, server_busy()), nullptr);
        } else if (start) {
            launch(std::move(request), entry);
        }
    }

    // "notifications/cancelled": the calls with that id get no answer; a waiting one is dropped,
    // a running one's exchange abandoned. Either gives its room back at once, so that the
    // client's next call fits.
    void cancel(const Json& request_id) {
        std::vector<std::shared_ptr<InFlight>> running;
        {
            std::lock_guard lock(m_);
            auto [from, to] = by_id_.equal_range(request_id.dump());
            for (auto it = from; it != to;) {
                const auto entry = it->second;
                if (!entry->waiting) {
                    line_bytes_ -= entry->bytes;
                    entry->bytes = 0;
                    running.push_back(entry);
                    ++it;
                    continue;
                }
                waiting_.erase(entry->place);
                entry->waiting = false;
                line_bytes_ -= entry->bytes;
                it = by_id_.erase(it);
            }
        }
        for (auto& entry : running) entry->cancel.cancel();
    }

    // Whether the answers not yet written hold kMaxBytesInFlight (and none failed to be written).
    // Then room_fd() becomes readable once they hold less: the calls' lines never stop the
    // reading, so a client that reads its answers is always read on.
    bool full() {
        std::lock_guard lock(m_);
        if (room_signalled_) {
            char byte;
            (void)platform::read_some(room_.read.get(), &byte, 1);  // the one byte written
            room_signalled_ = false;
        }
        room_wanted_ = !has_room() && !write_failure_;
        return room_wanted_;
    }
    int room_fd() const { return room_.read.get(); }

    // Waits up to `period` for the requests in flight, or not at all once an answer could not
    // be written; the ones still running then are cancelled and stay unanswered, and the waiting
    // ones are dropped. Closing the output drops the answers still queued and ends a write that
    // the client keeps waiting.
    void drain(std::chrono::milliseconds period) {
        std::vector<std::shared_ptr<InFlight>> left;
        {
            std::unique_lock lock(m_);
            cv_.wait_for(lock, period,
                         [&] { return (active_ == 0 && waiting_.empty() && unwritten_ == 0) || write_failure_; });
        }
        out_->close();
        {
            std::lock_guard lock(m_);
            stopped_ = true;
            waiting_.clear();
            for (auto& [key, entry] : by_id_) left.push_back(entry);
        }
        for (auto& entry : left) entry->cancel.cancel();
    }

    void write_error(const Json& id, const RpcError& error) { deliver(error_message(id, error), nullptr); }

    std::optional<platform::IoError> write_failure() {
        std::lock_guard lock(m_);
        return write_failure_;
    }

private:
    struct InFlight {
        std::string key;  // the id's JSON text
        CancellationToken cancel;
        std::size_t bytes = 0;  // its line's count, until its answer is queued, it is cancelled or it ends
        bool waiting = false;
        std::string line;  // while it waits
        std::list<std::shared_ptr<InFlight>>::iterator place;  // in waiting_, while it waits
    };
    using Started = std::vector<std::shared_ptr<InFlight>>;

    void launch(std::optional<Request> request, const std::shared_ptr<InFlight>& entry) {
        asio::co_spawn(ioc_, run(shared_from_this(), std::move(request), entry),
                       [self = shared_from_this(), entry](std::exception_ptr, bool has_answer) {
                           self->finished(entry, has_answer);
                       });
    }

    void launch(Started started) {
        for (auto& entry : started) launch(std::nullopt, entry);
    }

    // Whether an answer was handed to the output. Without `request`, the entry's line is parsed
    // again: it was a request when read.
    static asio::awaitable<bool> run(std::shared_ptr<RequestLoop> self, std::optional<Request> request,
                                     std::shared_ptr<InFlight> entry) {
        if (!request) {
            Incoming message = classify_line(entry->line);
            std::string().swap(entry->line);
            auto* parsed = std::get_if<Request>(&message);
            if (parsed == nullptr) co_return false;
            request = std::move(*parsed);
        }
        const Json id = request->id;
        // The application's answer stays counted in the response budget until its line is
        // written: while a client reads nothing, the calls already at the application wait for
        // room to read their answers instead of piling them up in the output.
        auto share = std::make_shared<ipc::BudgetShare>(self->server_.response_budget);
        Answer answer =
            co_await dispatch_request(std::move(*request), self->server_, *self->client_, entry->cancel, share);
        if (entry->cancel.is_cancelled()) co_return false;  // cancelled by the client: no answer
        if (auto* result = std::get_if<Json>(&answer))
            self->deliver(result_message(id, std::move(*result)), entry, std::move(share));
        else
            self->deliver(error_message(id, std::get<RpcError>(answer)), entry, std::move(share));
        co_return true;
    }

    // Never waits for the client: the output's own thread writes the answer. It counts among
    // the answers not yet written from now until written, and a call's (`entry`) line no longer;
    // the call keeps its place until then.
    void deliver(const Json& message, const std::shared_ptr<InFlight>& entry,
                 std::shared_ptr<ipc::BudgetShare> share = nullptr) {
        std::string line = Output::line_of(message);
        const std::size_t bytes = line.size() + kItemBookkeeping;
        {
            std::lock_guard lock(m_);
            answer_bytes_ += bytes;
            ++unwritten_;
            if (entry) {
                line_bytes_ -= entry->bytes;
                entry->bytes = 0;
            }
        }
        out_->post(std::move(line), [self = shared_from_this(), bytes, call = entry != nullptr, share = std::move(share)](
                                        const std::optional<platform::IoError>& failure) {
            if (share) share->release();
            self->answered(failure, bytes, call);
        });
    }

    void answered(const std::optional<platform::IoError>& failure, std::size_t bytes, bool call) {
        Started started;
        {
            std::lock_guard lock(m_);
            if (failure && !write_failure_) write_failure_ = *failure;
            answer_bytes_ -= bytes;
            --unwritten_;
            if (call) --active_;
            cv_.notify_all();
            room_if_wanted();
            started = start_waiting();
        }
        launch(std::move(started));
    }

    void finished(const std::shared_ptr<InFlight>& entry, bool has_answer) {
        Started started;
        {
            std::lock_guard lock(m_);
            auto [from, to] = by_id_.equal_range(entry->key);
            for (auto it = from; it != to; ++it) {
                if (it->second != entry) continue;
                by_id_.erase(it);
                break;
            }
            --running_;
            if (!has_answer) {  // else in flight until its answer has left the output's queue
                line_bytes_ -= entry->bytes;
                --active_;
                cv_.notify_all();
            }
            started = start_waiting();
        }
        launch(std::move(started));
    }

    // With m_ held: whether a call may start now. Every call running may hold a connection to
    // the application at once, so a call started is a request sent; none is while the answers
    // not yet written hold the bound, nor once the output has failed or the service has stopped.
    bool may_start() const {
        return active_ < kMaxRequestsInFlight && running_ < ipc::kMaxConcurrentExchanges && has_room() &&
               !write_failure_ && !stopped_;
    }

    // With m_ held: the calls that may start now, in the order read.
    Started start_waiting() {
        Started started;
        while (!waiting_.empty() && may_start()) {
            auto entry = waiting_.front();
            waiting_.pop_front();
            entry->waiting = false;
            ++active_;
            ++running_;
            started.push_back(std::move(entry));
        }
        return started;
    }

    // With m_ held.
    bool has_room() const { return answer_bytes_ < kMaxBytesInFlight; }

    // With m_ held.
    void room_if_wanted() {
        if (room_wanted_ && has_room() && room_.write) {
            room_wanted_ = false;
            room_signalled_ = platform::write_all(room_.write.get(), "x").ok();
        }
    }

    asio::io_context& ioc_;
    const McpServer server_;
    std::shared_ptr<ClientInfo> client_;
    std::shared_ptr<Output> out_;
    std::mutex m_;
    std::condition_variable cv_;
    std::multimap<std::string, std::shared_ptr<InFlight>> by_id_;  // every request in flight
    std::list<std::shared_ptr<InFlight>> waiting_;                 // in the order read
    std::size_t active_ = 0;        // calls started, until their answers are written
    std::size_t running_ = 0;       // calls started, until their answers are handed to the output
    std::size_t unwritten_ = 0;     // answers handed to the output, until written (or dropped)
    std::size_t line_bytes_ = 0;    // the lines of the calls in flight
    std::size_t answer_bytes_ = 0;  // the answers handed to the output, until written (or dropped)
    std::optional<platform::IoError> write_failure_;
    bool stopped_ = false;         // drained: nothing starts any more
    platform::Pipe room_;          // a byte in it: the reader waiting in full() may go on
    bool room_wanted_ = false;     // the reader waits for answer_bytes_ to fall below the bound
    bool room_signalled_ = false;  // the byte is in the pipe
};

using Clock = std::chrono::steady_clock;

// Waits while the answers waiting for the client hold kMaxBytesInFlight, reading nothing
// meanwhile, so that a client that stops reading its answers is not read any further either. A
// client that closes its input while lines are left unread starts the drain period (`deadline`),
// and the wait ends with it. False when reading is over: the deadline has passed or an answer
// could not be written.
bool wait_for_room(RequestLoop& loop, LineReader& reader, std::optional<Clock::time_point>& deadline,
                   std::chrono::milliseconds period) {
    while (loop.full()) {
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

// A request that starts the request loop, and the line it was read from.
struct FirstRequest {
    Request request;
    std::string line;
};

// Until initialize (or a request carrying supported metadata) arrives. Returns that request
// when it is to be the first of the request loop.
Result<std::optional<FirstRequest>, ServiceError> handshake(LineReader& reader, Output& out, ClientInfo& client) {
    using Outcome = Result<std::optional<FirstRequest>, ServiceError>;
    // The handshake answers one message at a time: each is written (or dropped by a closed
    // output) before the next line is read, and a failed write ends it.
    auto send = [&](const Json& message, std::string context) -> std::optional<ServiceError> {
        // Shared with the writer, which may still be inside set_value as this returns.
        auto outcome = std::make_shared<std::promise<std::optional<platform::IoError>>>();
        auto written = outcome->get_future();
        out.post(Output::line_of(message),
                 [outcome](const std::optional<platform::IoError>& failure) { outcome->set_value(failure); });
        if (auto failure = written.get()) return transport_error(std::move(context), std::move(*failure));
        return std::nullopt;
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
            return Outcome(std::optional<FirstRequest>());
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
        if (is_supported_version(version)) return Outcome(FirstRequest{std::move(*request), std::move(*line)});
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

    auto loop = std::make_shared<RequestLoop>(runtime.context(), server, client, out);
    if (auto& f = first.value()) loop->take(std::move(f->request), std::move(f->line));
    std::optional<Clock::time_point> deadline;  // the input was closed with lines left unread
    for (;;) {
        if (!wait_for_room(*loop, reader, deadline, drain_period)) break;
        if (out->is_closed() || (deadline && Clock::now() >= *deadline)) break;
        auto line = reader.next_line();
        if (!line) break;
        if (out->is_closed()) break;  // lines already buffered as the write failed
        Incoming message = classify_line(*line);
        if (auto* request = std::get_if<Request>(&message)) {
            loop->take(std::move(*request), std::move(*line));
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
