#pragma once
// Ctrl-C (SIGINT) watchers.
//
// Until the first watcher exists the process keeps its default SIGINT handling. While at
// least one watcher waits, a Ctrl-C wakes every waiting watcher (each fires once) instead
// of ending the process. Once no watcher waits, SIGINT has its original disposition again,
// so a further Ctrl-C ends the process at once. SIGINT is never blocked with a signal mask
// (child processes would inherit it).
#include <chrono>
#include <memory>
#include <stop_token>
#include <thread>

#include "zyq/common/cancellation.hpp"

namespace zyq::platform {

namespace detail {
struct CtrlCEntry;
}

class CtrlCWatcher {
public:
    // Registers the watcher: from now on a Ctrl-C fires it instead of ending the process.
    CtrlCWatcher();
    ~CtrlCWatcher();  // stops waiting when it has not fired
    CtrlCWatcher(CtrlCWatcher&&) noexcept;
    CtrlCWatcher& operator=(CtrlCWatcher&&) noexcept;
    CtrlCWatcher(const CtrlCWatcher&) = delete;
    CtrlCWatcher& operator=(const CtrlCWatcher&) = delete;

    // Blocks until a Ctrl-C fires this watcher (true), or until `stop` is requested (false;
    // the watcher then stops waiting). Returns false at once when the signal handler could
    // not be installed.
    bool wait(std::stop_token stop = {});
    // The same with a cancellation token as the stop condition.
    bool wait(const CancellationToken& stop);

    // Blocks until a Ctrl-C fires this watcher (true) or `deadline` passes (false; the watcher
    // keeps waiting). Returns false at once when the signal handler could not be installed.
    bool wait_until(std::chrono::steady_clock::time_point deadline);

    bool fired() const;
    // True when the signal handler could not be installed: this watcher never fires.
    bool failed() const;

private:
    void stop_waiting();
    std::shared_ptr<detail::CtrlCEntry> entry_;
};

// Sets up a watcher now (in the caller) and waits for it on a new thread; a Ctrl-C cancels
// `download_token`. Destroying the returned thread stops the watcher (it no longer catches
// Ctrl-C). A watcher that should keep waiting after its download, until the next Ctrl-C or
// the end of the process, is detached by the caller (`.detach()`).
std::jthread spawn_ctrl_c_watcher(CancellationToken download_token);

}  // namespace zyq::platform
