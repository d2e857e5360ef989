#pragma once
// Waiting in a test for something another thread or process brings about.
#include <chrono>
#include <thread>

namespace zyq::test {

// The bound on such a wait. It only guards against a hang, so that a regression fails the test
// instead of waiting for CTest's timeout: generous enough for a machine that runs every test at
// once, under a sanitizer, with two cores.
inline constexpr std::chrono::seconds kWaitLimit{60};

// Polls `cond` every 20 ms for up to `limit`; returns whether it held.
template <class F>
bool eventually(F cond, std::chrono::milliseconds limit = kWaitLimit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
        if (cond()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return cond();
}

}  // namespace zyq::test
