#pragma once
// The clock seam: every delay rule of the service reads time through util::clock().now(),
// so tests replace the clock and advance it instead of sleeping. Timed waits go through
// ClockCondition, whose deadlines are read on the same clock.
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

namespace tilvo::util {

class Clock {
public:
    virtual ~Clock() = default;
    // Wall-clock seconds since the epoch, with a fraction.
    virtual double now() const = 0;
    // Waits on `cv` (with `lock` held) until `woken()` is true or this clock reads `deadline`
    // or later; returns `woken()`. `woken` is evaluated with `lock` held.
    virtual bool wait_until(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, double deadline,
                            const std::function<bool()>& woken) const;
};

// The system's wall clock. A wait measures the time left at its start on the monotonic
// clock, so a jump of the wall clock neither ends nor stretches it.
class SystemClock : public Clock {
public:
    double now() const override;
};

// A clock that only moves when told to. Thread-safe. Moving it wakes every ClockCondition
// waiter, which then compares its deadline with the new time.
class ManualClock : public Clock {
public:
    explicit ManualClock(double start = 1700000000.0) : now_(start) {}
    double now() const override;
    bool wait_until(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, double deadline,
                    const std::function<bool()>& woken) const override;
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

// A condition variable whose time-outs are read on the process clock. It may be guarded by
// any lock (a re-entrant mutex held once included): wait_until releases that lock while it
// waits and takes it again before it returns.
class ClockCondition {
public:
    ClockCondition();
    ~ClockCondition();
    ClockCondition(const ClockCondition&) = delete;
    ClockCondition& operator=(const ClockCondition&) = delete;

    // Ends every wait in progress.
    void notify_all();

    // Waits until notify_all is called or the process clock reads `deadline` or later (no
    // deadline: until notified). Returns true when notified. A clock that moves without
    // reaching the deadline does not end the wait.
    template <class Lock>
    bool wait_until(Lock& lock, std::optional<double> deadline) {
        std::unique_lock<std::mutex> inner(mutex_);
        const std::uint64_t seen = generation_;
        lock.unlock();
        const bool notified = wait_inner(inner, seen, deadline);
        inner.unlock();
        lock.lock();
        return notified;
    }

    // Tests: whether a thread is blocked in wait_until, has not been notified, and has
    // compared its deadline with the clock's latest time (so moving a manual clock short of
    // the deadline has been seen and changed nothing).
    bool idle() const;

    // Called when a manual clock moves: every waiter looks at the time again.
    static void wake_all_for_clock_change();

private:
    bool wait_inner(std::unique_lock<std::mutex>& inner, std::uint64_t seen, std::optional<double> deadline);

    mutable std::mutex mutex_;
    std::condition_variable cv_;
    std::uint64_t generation_ = 0;      // raised by notify_all
    int blocked_ = 0;                   // threads inside wait_inner
    std::uint64_t waiter_generation_ = 0;
    std::uint64_t seen_epoch_ = 0;      // clock epoch at the waiter's last look
};

}  // namespace tilvo::util
