/*
 * FakeClient answers each send with the next ScriptedAnswer from its queue; once the queue is
 * empty it uses the fallback, and without one it fails to send. Every request is recorded before
 * its answer is chosen, so a refused send still shows in requests(). The head goes to on_head and
 * then each chunk to on_body, and a false return from either stops the answer and marks the
 * outcome aborted. An answer that breaks off reports its error only after every chunk has been
 * delivered.
 */
#pragma once
// An in-process HTTP client for engine tests: each request takes the next scripted answer and
// is recorded with its method and Range header.
#include "zyq/protocol/http_client.hpp"

#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace zyq::core::testing {

struct ScriptedAnswer {
    std::uint16_t status = 206;
    std::vector<std::pair<std::string, std::string>> headers;
    std::vector<std::string> chunks;  // handed to on_body one by one
    bool break_off = false;           // the body ends with a client error after the chunks
    bool fail_to_send = false;        // no answer at all
};

// A 206 answer for the bytes [first, first + body.size()) of a resource of `total` bytes.
inline ScriptedAnswer partial(std::uint64_t first, std::vector<std::string> chunks, std::uint64_t total = 1000000) {
    // The last byte is first + len - 1: from 100 with chunks "ab" and "cde" the header reads bytes
    // 100-104/1000000, and with no bytes at all it reads 100-100.
    std::uint64_t len = 0;
    for (const auto& c : chunks) len += c.size();
    ScriptedAnswer a;
    a.status = 206;
    a.headers.emplace_back("Content-Range", "bytes " + std::to_string(first) + "-" +
                                                std::to_string(first + (len ? len - 1 : 0)) + "/" +
                                                std::to_string(total));
    a.chunks = std::move(chunks);
    return a;
}

struct RecordedRequest {
    std::string method;
    std::optional<std::string> range;
};

class FakeClient : public protocol::HttpClient {
public:
    // The script is copied into a deque so that send can take answers from the front in order.
    explicit FakeClient(std::vector<ScriptedAnswer> script, std::optional<ScriptedAnswer> fallback = std::nullopt)
        : script_(script.begin(), script.end()), fallback_(std::move(fallback)) {}

    Result<protocol::HttpOutcome, protocol::ProtocolError> send(const protocol::HttpRequest& request,
                                                                const protocol::HttpHandlers& handlers) const override {
        ScriptedAnswer answer;
        {
            // Only recording and taking the answer are under the lock, so concurrent sends each
            // take a different scripted answer, and handlers run without the lock held.
            std::lock_guard lk(m_);
            RecordedRequest rec{request.method, std::nullopt};
            for (const auto& [name, value] : request.headers)
                if (name == "Range") rec.range = value;
            requests_.push_back(rec);
            if (!script_.empty()) {
                answer = script_.front();
                script_.pop_front();
            } else if (fallback_) {
                answer = *fallback_;
            } else {
                answer.fail_to_send = true;
            }
        }
        if (answer.fail_to_send) return make_err(protocol::ProtocolError::http("connection refused"));
        protocol::HttpOutcome out;
        out.head.status = answer.status;
        out.head.url = request.url;
        out.head.headers = answer.headers;
        if (handlers.on_head && !handlers.on_head(out.head)) {
            out.aborted = true;
            return out;
        }
        for (const auto& c : answer.chunks) {
            if (handlers.on_body && !handlers.on_body(std::span<const char>(c.data(), c.size()))) {
                out.aborted = true;
                return out;
            }
        }
        // This is reached only if no handler aborted; an abort returns the outcome, not this
        // error.
        if (answer.break_off) return make_err(protocol::ProtocolError::http("connection reset"));
        return out;
    }

    std::vector<RecordedRequest> requests() const {
        std::lock_guard lk(m_);
        return requests_;
    }

private:
    mutable std::mutex m_;
    // These are mutable because send is const yet pops the script and appends to the record.
    mutable std::deque<ScriptedAnswer> script_;
    std::optional<ScriptedAnswer> fallback_;
    mutable std::vector<RecordedRequest> requests_;
};

}  // namespace zyq::core::testing
