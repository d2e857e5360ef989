#include "zyq/test/fake_app.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "zyq/test/files.hpp"

namespace zyq::test {

namespace {

[[noreturn]] void fail(const std::string& what) {
    throw std::runtime_error("fake app: " + what + ": " + std::strerror(errno));
}

sockaddr_un unix_address(const std::filesystem::path& p) {
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    const std::string s = p.string();
    if (s.size() >= sizeof a.sun_path) throw std::runtime_error("fake app: socket path too long: " + s);
    std::memcpy(a.sun_path, s.c_str(), s.size() + 1);
    return a;
}

}  // namespace

std::string request_kind(std::string_view line) {
    auto quoted_at = [&](std::size_t i) -> std::string {
        if (i >= line.size() || line[i] != '"') return {};
        const auto end = line.find('"', i + 1);
        return end == std::string_view::npos ? std::string() : std::string(line.substr(i + 1, end - i - 1));
    };
    if (line.empty()) return {};
    if (line[0] == '"') return quoted_at(0);
    if (line[0] == '{') return quoted_at(1);
    return {};
}

struct FakeApp::State {
    Options options;
    TempDir dir{"zyq-fake-app"};
    int listen_fd = -1;
    int wake[2] = {-1, -1};  // written once at stop: wakes every poll
    std::vector<int> fillers;  // connections that keep a full listen queue full
    std::thread acceptor;

    mutable std::mutex m;
    mutable std::condition_variable cv;
    std::deque<Answer> queue;
    std::map<std::string, Answer, std::less<>> by_kind;
    Answer fallback = FakeApp::line(R"({"Error":"no scripted answer"})");
    std::vector<std::string> requests;
    std::size_t connections = 0;
    std::size_t client_closes = 0;  // held connections that their client closed
    std::size_t pending = 0;        // accepted and not yet answered
    std::size_t peak_pending = 0;
    std::vector<std::thread> workers;
    bool stopping = false;

    // Waits for `fd` to become readable, or the app to stop. False on stop (or timeout).
    bool wait_readable(int fd, int timeout_ms = -1) const {
        pollfd p[2] = {{fd, POLLIN, 0}, {wake[0], POLLIN, 0}};
        for (;;) {
            const int r = ::poll(p, 2, timeout_ms);
            if (r < 0 && errno == EINTR) continue;
            if (r <= 0) return false;
            if (p[1].revents) return false;
            return true;
        }
    }

    // Sleeps for `d` unless the app stops first; false when it stopped.
    bool sleep_for(std::chrono::milliseconds d) const {
        pollfd p{wake[0], POLLIN, 0};
        int r;
        do r = ::poll(&p, 1, static_cast<int>(d.count()));
        while (r < 0 && errno == EINTR);
        return r == 0;
    }

    // The request bytes up to and including the first line feed (or all of them when the client
    // stops sending), looked at without taking them off the socket.
    std::optional<std::string> peek_request(int fd) const {
        std::string buf(64 * 1024, '\0');
        std::size_t last = 0;
        for (;;) {
            if (!wait_readable(fd)) return std::nullopt;
            const ssize_t n = ::recv(fd, buf.data(), buf.size(), MSG_PEEK);
            if (n <= 0) return std::string();  // closed or reset before a byte came
            const std::string_view seen(buf.data(), static_cast<std::size_t>(n));
            if (const auto lf = seen.find('\n'); lf != std::string_view::npos) return std::string(seen.substr(0, lf + 1));
            // No line feed yet: the client may have shut its side, or more bytes may follow.
            pollfd p{fd, POLLRDHUP, 0};
            if (::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP))) return std::string(seen);
            if (seen.size() == buf.size()) buf.resize(buf.size() * 2);
            // Peeked bytes keep the socket readable: pause instead of spinning.
            if (seen.size() == last && !sleep_for(std::chrono::milliseconds(2))) return std::nullopt;
            last = seen.size();
        }
    }

    Answer pick(const std::string& request) {
        std::lock_guard lk(m);
        if (!queue.empty()) {
            Answer a = std::move(queue.front());
            queue.pop_front();
            return a;
        }
        if (auto it = by_kind.find(request_kind(request)); it != by_kind.end()) return it->second;
        return fallback;
    }

    void answered() {
        std::lock_guard lk(m);
        --pending;
    }

    void serve(int fd) {
        struct Answered {  // on every way out, or earlier once the answer starts
            State* s;
            bool done = false;
            void now() {
                if (!done) s->answered();
                done = true;
            }
            ~Answered() { now(); }
        } unanswered{this};
        const auto request = peek_request(fd);
        if (!request || request->empty()) {  // stopping, or the client left without a byte
            ::close(fd);
            return;
        }
        {
            std::lock_guard lk(m);
            requests.push_back(*request);
        }
        cv.notify_all();
        const Answer a = pick(*request);
        if (a.after_requests > 0) {
            std::unique_lock lk(m);
            cv.wait(lk, [&] { return stopping || requests.size() >= a.after_requests; });
            if (stopping) {
                lk.unlock();
                ::close(fd);
                return;
            }
        }
        if (a.delay.count() > 0 && !sleep_for(a.delay)) {
            ::close(fd);
            return;
        }
        if (a.mode == Answer::Mode::CloseUnread) {
            ::close(fd);
            return;
        }
        // Take the request off the socket so closing it sends an orderly end of stream.
        std::size_t left = request->size();
        char sink[4096];
        while (left > 0) {
            const ssize_t n = ::recv(fd, sink, std::min(left, sizeof sink), 0);
            if (n <= 0) break;
            left -= static_cast<std::size_t>(n);
        }
        if (a.mode == Answer::Mode::Hold) {
            unanswered.now();
            send_answer(fd, a);
            // Hold until the client closes (read gives 0 or an error) or the app stops.
            for (;;) {
                if (!wait_readable(fd)) break;
                const ssize_t n = ::recv(fd, sink, sizeof sink, 0);
                if (n <= 0) {
                    {
                        std::lock_guard lk(m);
                        ++client_closes;
                    }
                    cv.notify_all();
                    break;
                }
            }
            ::close(fd);
            return;
        }
        unanswered.now();  // the client may finish as soon as the answer starts
        send_answer(fd, a);
        ::close(fd);
    }

    // Writes the answer's bytes, at its pace; stops early when the client has gone or the app
    // stops.
    void send_answer(int fd, const Answer& a) const {
        const std::size_t step = a.pace.count() > 0 ? 1 : a.bytes.size();
        std::size_t off = 0;
        while (off < a.bytes.size()) {
            if (a.pace.count() > 0 && !sleep_for(a.pace)) return;
            const ssize_t n = ::send(fd, a.bytes.data() + off, std::min(step, a.bytes.size() - off), MSG_NOSIGNAL);
            if (n < 0) {
                if (errno == EINTR) continue;
                return;
            }
            off += static_cast<std::size_t>(n);
        }
    }

    void accept_loop() {
        for (;;) {
            if (!wait_readable(listen_fd)) return;
            const int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) continue;
            std::lock_guard lk(m);
            if (stopping) {
                ::close(fd);
                return;
            }
            ++connections;
            peak_pending = std::max(peak_pending, ++pending);
            workers.emplace_back([this, fd] { serve(fd); });
        }
    }

    // Connects clients of our own until the next connect would fail at once.
    void fill_queue() {
        const auto addr = unix_address(dir.path() / options.name);
        for (int i = 0; i < 64; ++i) {
            const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
            if (fd < 0) fail("socket");
            if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
                ::close(fd);
                if (errno == EAGAIN) return;
                fail("filling the listen queue");
            }
            fillers.push_back(fd);
        }
        throw std::runtime_error("fake app: the listen queue does not fill up");
    }
};

FakeApp::FakeApp() : FakeApp(Options{}) {}

FakeApp::FakeApp(Options options) : state_(std::make_shared<State>()) {
    auto& s = *state_;
    s.options = std::move(options);
    if (::pipe2(s.wake, O_CLOEXEC) != 0) fail("pipe");
    s.listen_fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s.listen_fd < 0) fail("socket");
    const auto addr = unix_address(s.dir.path() / s.options.name);
    if (::bind(s.listen_fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) fail("bind");
    // Deep enough that a burst of clients finds room while the acceptor starts their workers.
    const int backlog = s.options.full_queue ? 0 : 1024;
    if (s.options.listener_uid) {
        // The kernel records the credentials of the process that calls listen(); clients read them.
        const pid_t pid = ::fork();
        if (pid < 0) fail("fork");
        if (pid == 0) {
            const uid_t uid = *s.options.listener_uid;
            if (::setresgid(uid, uid, uid) != 0 || ::setresuid(uid, uid, uid) != 0) ::_exit(3);
            ::_exit(::listen(s.listen_fd, backlog) == 0 ? 0 : 4);
        }
        int status = 0;
        ::waitpid(pid, &status, 0);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
            throw std::runtime_error("fake app: could not listen as uid " + std::to_string(*s.options.listener_uid));
    } else if (::listen(s.listen_fd, backlog) != 0) {
        fail("listen");
    }
    if (s.options.full_queue) {
        s.fill_queue();
        return;
    }
    s.acceptor = std::thread([st = state_.get()] { st->accept_loop(); });
}

FakeApp::~FakeApp() {
    auto& s = *state_;
    {
        std::lock_guard lk(s.m);
        s.stopping = true;
    }
    s.cv.notify_all();
    const char c = 'x';
    (void)!::write(s.wake[1], &c, 1);
    if (s.acceptor.joinable()) s.acceptor.join();
    std::vector<std::thread> workers;
    {
        std::lock_guard lk(s.m);
        workers.swap(s.workers);
    }
    for (auto& w : workers) w.join();
    for (int fd : s.fillers) ::close(fd);
    ::close(s.listen_fd);
    ::close(s.wake[0]);
    ::close(s.wake[1]);
}

FakeApp::Answer FakeApp::list_of(std::size_t bytes) {
    constexpr std::string_view kHead = R"({"Downloads":[)";
    constexpr std::string_view kEnd = "]}\n";
    const auto item = [](std::size_t n, std::size_t name) {
        return R"({"id":")" + std::to_string(n) + R"(","url":"u","file_name":")" + std::string(name, 'n') +
               R"(","status":"Paused","total_bytes":null,"downloaded_bytes":0,"speed_bps":0})";
    };
    const std::size_t frame = item(0, 0).size() + 1;  // an item with no name, and its comma
    std::string out(kHead);
    out.reserve(bytes);
    for (std::size_t n = 1;; ++n) {
        const std::size_t room = bytes - out.size() - kEnd.size();  // for this item and its comma
        const std::size_t digits = std::to_string(n).size() - 1;
        if (room < frame + digits + 1) throw std::runtime_error("fake app: no list of " + std::to_string(bytes) + " bytes");
        const std::size_t name = std::min<std::size_t>(1000, room - frame - digits);
        // Leave no remainder too small for one more item.
        const bool last = room - frame - digits - name < frame + 8;
        if (n > 1) out += ',';
        out += item(n, last ? room - frame - digits + (n > 1 ? 0 : 1) : name);
        if (last) break;
    }
    out += kEnd;
    if (out.size() != bytes) throw std::runtime_error("fake app: list of " + std::to_string(out.size()) + " bytes");
    return raw(std::move(out));
}

const std::filesystem::path& FakeApp::runtime_dir() const { return state_->dir.path(); }
std::filesystem::path FakeApp::socket_path() const { return state_->dir.path() / state_->options.name; }

void FakeApp::push(Answer a) {
    std::lock_guard lk(state_->m);
    state_->queue.push_back(std::move(a));
}

void FakeApp::answer(std::string kind, Answer a) {
    std::lock_guard lk(state_->m);
    state_->by_kind.insert_or_assign(std::move(kind), std::move(a));
}

void FakeApp::set_default(Answer a) {
    std::lock_guard lk(state_->m);
    state_->fallback = std::move(a);
}

std::vector<std::string> FakeApp::requests() const {
    std::lock_guard lk(state_->m);
    return state_->requests;
}

std::size_t FakeApp::request_count() const {
    std::lock_guard lk(state_->m);
    return state_->requests.size();
}

std::size_t FakeApp::peak_pending() const {
    std::lock_guard lk(state_->m);
    return state_->peak_pending;
}

std::size_t FakeApp::connections() const {
    std::lock_guard lk(state_->m);
    return state_->connections;
}

bool FakeApp::wait_for_requests(std::size_t n, std::chrono::milliseconds limit) const {
    std::unique_lock lk(state_->m);
    return state_->cv.wait_for(lk, limit, [&] { return state_->requests.size() >= n; });
}

bool FakeApp::wait_for_client_close(std::chrono::milliseconds limit) const { return wait_for_client_closes(1, limit); }

bool FakeApp::wait_for_client_closes(std::size_t n, std::chrono::milliseconds limit) const {
    std::unique_lock lk(state_->m);
    return state_->cv.wait_for(lk, limit, [&] { return state_->client_closes >= n; });
}

bool FakeApp::can_listen_as_other_user() { return ::geteuid() == 0; }

}  // namespace zyq::test
