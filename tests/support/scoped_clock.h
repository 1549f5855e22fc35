#pragma once
// The process clock replaced by a manual one for the life of the guard; `clock->advance(s)`
// moves the test's time on.
#include <memory>

#include "util/clock.h"

namespace tilvo::test_support {

class ScopedClock {
public:
    explicit ScopedClock(double start) : clock_(std::make_shared<util::ManualClock>(start)) {
        util::set_clock_for_tests(clock_);
    }
    ~ScopedClock() { util::set_clock_for_tests(nullptr); }
    ScopedClock(const ScopedClock&) = delete;
    ScopedClock& operator=(const ScopedClock&) = delete;

    util::ManualClock* operator->() const { return clock_.get(); }
    util::ManualClock& operator*() const { return *clock_; }

private:
    std::shared_ptr<util::ManualClock> clock_;
};

}  // namespace tilvo::test_support
