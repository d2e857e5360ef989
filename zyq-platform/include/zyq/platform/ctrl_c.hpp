#pragma once
// Ctrl-C (SIGINT) watchers: one signal handler and one dispatcher per process (a task of the
// executor that has a thread to itself), however many watchers there are.
//
// Until the first watcher exists the process keeps its default SIGINT handling. While at
// least one watcher waits, a Ctrl-C wakes every waiting watcher (each fires once) instead
// of ending the process. Once no watcher waits, SIGINT has its original disposition again,
// so a further Ctrl-C ends the process at once. SIGINT is never blocked with a signal mask
// (child processes would inherit it).
//
// Work that Ctrl-C should cancel registers its token for as long as it runs:
//
//   CancellationToken cancel;
//   { CtrlCWatcher ctrl_c(cancel); run(cancel); }  // Ctrl-C now cancels; afterwards it ends us
#include <chrono>
#include <memory>
#include <optional>

#include "zyq/common/cancellation.hpp"

namespace zyq::platform {

namespace detail {
struct CtrlCEntry;
}

class CtrlCWatcher {
public:
    // Registers the watcher: from now on a Ctrl-C fires it instead of ending the process.
    CtrlCWatcher();
    // The same; firing also cancels `cancels` (on the dispatcher's thread), so nobody needs to
    // wait on the watcher.
    explicit CtrlCWatcher(CancellationToken cancels);
    ~CtrlCWatcher();  // stops waiting when it has not fired
    CtrlCWatcher(CtrlCWatcher&&) noexcept;
    CtrlCWatcher& operator=(CtrlCWatcher&&) noexcept;
    CtrlCWatcher(const CtrlCWatcher&) = delete;
    CtrlCWatcher& operator=(const CtrlCWatcher&) = delete;

    // Blocks until a Ctrl-C fires this watcher (true), or until `stop` is cancelled (false;
    // the watcher then stops waiting). Returns false at once when the signal handler could
    // not be installed.
    bool wait(const CancellationToken& stop);

    // Blocks until a Ctrl-C fires this watcher (true) or `deadline` passes (false; the watcher
    // keeps waiting). Returns false at once when the signal handler could not be installed.
    bool wait_until(std::chrono::steady_clock::time_point deadline);

    bool fired() const;
    // True when the signal handler could not be installed: this watcher never fires.
    bool failed() const;

private:
    explicit CtrlCWatcher(std::optional<CancellationToken> cancels);
    void stop_waiting();
    std::shared_ptr<detail::CtrlCEntry> entry_;
};

}  // namespace zyq::platform
