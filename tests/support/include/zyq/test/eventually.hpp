#pragma once
// Waiting in a test for something another thread or process brings about.
#include <chrono>
#include <thread>

namespace zyq::test {

// Polls `cond` every 20 ms for up to `limit`; returns whether it held. The limit only guards
// against a hang: a regression fails the test instead of waiting for CTest's timeout.
template <class F>
bool eventually(F cond, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
        if (cond()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return cond();
}

}  // namespace zyq::test
