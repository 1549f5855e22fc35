#pragma once
// A one-shot background timer: a detached thread that waits on the process clock and calls its
// function once. It never keeps the process alive, and cancel() ends the wait without a call.
//
//   auto t = util::OneShotTimer::start(5, [tracker] { tracker->run(); });
//
// A function that throws is logged (CTX_UTIL, error level with the exception) and the thread
// ends. The timer object is shared with its thread, so dropping the returned pointer neither
// cancels the timer nor leaves the thread with a dangling object.
#include <functional>
#include <memory>
#include <mutex>

#include "util/clock.h"

namespace tilvo::util {

class OneShotTimer : public std::enable_shared_from_this<OneShotTimer> {
public:
    using Fn = std::function<void()>;

    // Calls `fn` once the process clock reads `delay_seconds` later than now.
    static std::shared_ptr<OneShotTimer> start(double delay_seconds, Fn fn);

    // Ends the wait; the function is not called unless it already runs.
    void cancel();
    double deadline() const { return deadline_; }
    // Whether the function was called (it may still run).
    bool fired() const;
    // Tests: whether the thread waits and has seen the clock's latest time.
    bool is_waiting() const { return cv_.idle(); }

    OneShotTimer(double deadline, Fn fn) : deadline_(deadline), fn_(std::move(fn)) {}

private:
    void run();

    const double deadline_;
    Fn fn_;
    mutable std::mutex mutex_;
    ClockCondition cv_;
    bool cancelled_ = false;
    bool fired_ = false;
};

}  // namespace tilvo::util
