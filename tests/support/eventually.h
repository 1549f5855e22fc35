#pragma once
// Waiting for another thread of the test to reach a state. This bounds a synchronisation in
// real time (the condition is polled); it is never a way to let a delay rule pass: move the
// injected clock for that.
#include <chrono>
#include <functional>
#include <thread>

namespace tilvo::test_support {

// Polls `condition` until it holds or `limit_seconds` of real time have passed; returns
// whether it held.
inline bool eventually(const std::function<bool()>& condition, double limit_seconds = 10.0) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(limit_seconds);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return true;
}

}  // namespace tilvo::test_support
