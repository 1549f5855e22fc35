#pragma once
// The clock seam: every delay rule of the service reads time through util::clock().now(),
// so tests replace the clock and advance it instead of sleeping.
#include <memory>
#include <mutex>

namespace tilvo::util {

class Clock {
public:
    virtual ~Clock() = default;
    // Wall-clock seconds since the epoch, with a fraction.
    virtual double now() const = 0;
};

// The system's wall clock.
class SystemClock : public Clock {
public:
    double now() const override;
};

// A clock that only moves when told to. Thread-safe.
class ManualClock : public Clock {
public:
    explicit ManualClock(double start = 1700000000.0) : now_(start) {}
    double now() const override;
    void set(double t);
    void advance(double seconds);

private:
    mutable std::mutex mutex_;
    double now_;
};

// The process-wide clock (the system clock unless a test replaced it).
Clock& clock();

// Tests only: replaces the process-wide clock; nullptr restores the system clock.
void set_clock_for_tests(std::shared_ptr<Clock> clock);

}  // namespace tilvo::util
