#include "zyq/platform/ctrl_c.hpp"

#include "zyq/common/executor.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <mutex>
#include <optional>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

namespace zyq::platform {

namespace detail {
struct CtrlCEntry {
    bool fired = false;
    bool waiting = false;
    bool failed = false;  // the handler could not be installed
    std::optional<CancellationToken> cancels;  // cancelled when the entry fires
};
}  // namespace detail

namespace {

using detail::CtrlCEntry;

// Read by the signal handler: how many watchers wait, the pipe to the dispatcher, and the
// disposition to fall back to when none waits.
std::atomic<int> g_waiting{0};
int g_pipe_write = -1;
struct sigaction g_original {};

// Shared with the dispatcher, a task of the executor that runs for the rest of the process.
// Allocated once and never freed: the dispatcher may still use it while the process exits.
struct Registry {
    std::mutex m;
    std::condition_variable cv;
    std::vector<std::shared_ptr<CtrlCEntry>> waiting;
    bool started = false;
    bool start_failed = false;
    bool handler_installed = false;
    // SIGINT was ignored when the process began (a background job of a script): a Ctrl-C is
    // meant for someone else, so watchers wait but the handler is never installed.
    bool ignored = false;
    int pipe_read = -1;
};

Registry& registry() {
    static Registry* r = new Registry;
    return *r;
}

extern "C" void on_sigint(int) noexcept {
    const int saved = errno;
    if (g_waiting.load() == 0) {
        // Nobody waits any more: act as if we had never caught the signal.
        sigaction(SIGINT, &g_original, nullptr);
        raise(SIGINT);  // delivered as soon as this handler returns
    } else {
        const char b = 1;
        [[maybe_unused]] auto n = ::write(g_pipe_write, &b, 1);
    }
    errno = saved;
}

// Called with the registry lock held.
void install_handler(Registry& r) {
    if (r.handler_installed || r.ignored) return;
    struct sigaction sa {};
    sa.sa_handler = on_sigint;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    if (sigaction(SIGINT, &sa, nullptr) == 0) r.handler_installed = true;
}

// Called with the registry lock held.
void restore_handler(Registry& r) {
    if (!r.handler_installed) return;
    sigaction(SIGINT, &g_original, nullptr);
    r.handler_installed = false;
}

void dispatcher_loop(int fd) {
    for (;;) {
        char buf[64];
        auto n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        auto& r = registry();
        std::vector<CancellationToken> to_cancel;
        {
            std::lock_guard lk(r.m);
            for (auto& e : r.waiting) {
                e->fired = true;
                e->waiting = false;
                if (e->cancels) to_cancel.push_back(*e->cancels);
            }
            r.waiting.clear();
            g_waiting.store(0);
            restore_handler(r);
        }
        r.cv.notify_all();
        // Outside the lock: a token's callbacks may take locks of their own.
        for (const auto& t : to_cancel) t.cancel();
    }
}

// Called with the registry lock held. Creates the pipe and starts the dispatcher once.
bool start(Registry& r) {
    if (r.started) return true;
    if (r.start_failed) return false;
    int p[2];
    if (::pipe2(p, O_CLOEXEC | O_NONBLOCK) != 0) {
        r.start_failed = true;
        return false;
    }
    // The reading end blocks; only the handler's writing end must never block.
    ::fcntl(p[0], F_SETFL, 0);
    if (sigaction(SIGINT, nullptr, &g_original) != 0) {
        r.start_failed = true;
        return false;
    }
    // Read before any watcher existed, and every watcher puts it back when the last one stops
    // waiting, so this is still the disposition the process began with.
    r.ignored = !(g_original.sa_flags & SA_SIGINFO) && g_original.sa_handler == SIG_IGN;
    r.pipe_read = p[0];
    g_pipe_write = p[1];
    try {
        executor::run([fd = p[0]] { dispatcher_loop(fd); });
    } catch (...) {
        r.start_failed = true;
        return false;
    }
    r.started = true;
    return true;
}

}  // namespace

CtrlCWatcher::CtrlCWatcher() : CtrlCWatcher(std::nullopt) {}

CtrlCWatcher::CtrlCWatcher(CancellationToken cancels) : CtrlCWatcher(std::optional<CancellationToken>(std::move(cancels))) {}

CtrlCWatcher::CtrlCWatcher(std::optional<CancellationToken> cancels) : entry_(std::make_shared<CtrlCEntry>()) {
    entry_->cancels = std::move(cancels);
    auto& r = registry();
    std::lock_guard lk(r.m);
    if (!start(r)) {
        entry_->failed = true;
        return;
    }
    entry_->waiting = true;
    r.waiting.push_back(entry_);
    g_waiting.store(static_cast<int>(r.waiting.size()));
    install_handler(r);
    if (!r.handler_installed && !r.ignored) {
        entry_->failed = true;
        r.waiting.erase(std::remove(r.waiting.begin(), r.waiting.end(), entry_), r.waiting.end());
        entry_->waiting = false;
        g_waiting.store(static_cast<int>(r.waiting.size()));
    }
}

CtrlCWatcher::~CtrlCWatcher() { stop_waiting(); }

CtrlCWatcher::CtrlCWatcher(CtrlCWatcher&& o) noexcept : entry_(std::move(o.entry_)) {}

CtrlCWatcher& CtrlCWatcher::operator=(CtrlCWatcher&& o) noexcept {
    if (this != &o) {
        stop_waiting();
        entry_ = std::move(o.entry_);
    }
    return *this;
}

void CtrlCWatcher::stop_waiting() {
    if (!entry_) return;
    auto& r = registry();
    std::lock_guard lk(r.m);
    if (!entry_->waiting) return;
    entry_->waiting = false;
    r.waiting.erase(std::remove(r.waiting.begin(), r.waiting.end(), entry_), r.waiting.end());
    g_waiting.store(static_cast<int>(r.waiting.size()));
    if (r.waiting.empty()) restore_handler(r);
}

bool CtrlCWatcher::fired() const {
    if (!entry_) return false;
    auto& r = registry();
    std::lock_guard lk(r.m);
    return entry_->fired;
}

bool CtrlCWatcher::wait_until(std::chrono::steady_clock::time_point deadline) {
    if (!entry_) return false;
    auto& r = registry();
    std::unique_lock lk(r.m);
    if (entry_->failed) return false;
    return r.cv.wait_until(lk, deadline, [&] { return entry_->fired; });
}

bool CtrlCWatcher::failed() const {
    if (!entry_) return false;
    auto& r = registry();
    std::lock_guard lk(r.m);
    return entry_->failed;
}

bool CtrlCWatcher::wait(const CancellationToken& stop) {
    if (!entry_) return false;
    auto& r = registry();
    {
        // Registered before the lock is taken: an already cancelled token runs it at once.
        // Taking the lock in it means the waiter either sees the cancel or gets the notify.
        CancelCallback wake = stop.on_cancel([&r] {
            { std::lock_guard lk(r.m); }
            r.cv.notify_all();
        });
        std::unique_lock lk(r.m);
        if (entry_->failed) return false;
        r.cv.wait(lk, [&] { return entry_->fired || stop.is_cancelled(); });
        if (entry_->fired) return true;
    }
    stop_waiting();
    return fired();
}

}  // namespace zyq::platform
