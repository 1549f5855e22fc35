#include "util/clock.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <set>
#include <vector>

namespace tilvo::util {

namespace {

// Raised whenever a manual clock moves; a waiter records the value it last looked at.
std::atomic<std::uint64_t> g_clock_epoch{0};

// Every live ClockCondition, so a manual clock can wake their waiters.
std::mutex& conditions_mutex() {
    static auto* m = new std::mutex();
    return *m;
}
std::set<ClockCondition*>& conditions() {
    static auto* s = new std::set<ClockCondition*>();
    return *s;
}

}  // namespace

bool Clock::wait_until(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, double deadline,
                       const std::function<bool()>& woken) const {
    using namespace std::chrono;
    const auto end = steady_clock::now() + duration_cast<steady_clock::duration>(
                                               duration<double>(std::max(0.0, deadline - now())));
    return cv.wait_until(lock, end, woken);
}

double SystemClock::now() const {
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count();
}

double ManualClock::now() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return now_;
}

bool ManualClock::wait_until(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, double deadline,
                             const std::function<bool()>& woken) const {
    cv.wait(lock, [&] { return woken() || now() >= deadline; });
    return woken();
}

void ManualClock::set(double t) {
    {
        std::lock_guard<std::mutex> guard(mutex_);
        now_ = t;
        g_clock_epoch.fetch_add(1);
    }
    ClockCondition::wake_all_for_clock_change();
}

void ManualClock::advance(double seconds) {
    {
        std::lock_guard<std::mutex> guard(mutex_);
        now_ += seconds;
        g_clock_epoch.fetch_add(1);
    }
    ClockCondition::wake_all_for_clock_change();
}

namespace {

SystemClock g_system_clock;
std::atomic<Clock*> g_clock{&g_system_clock};
std::mutex g_replaced_mutex;
// Clocks installed by tests stay alive until exit, so a thread that read the pointer just
// before a replacement never uses a destroyed clock.
std::vector<std::shared_ptr<Clock>>& installed_clocks() {
    static auto* clocks = new std::vector<std::shared_ptr<Clock>>();
    return *clocks;
}

}  // namespace

Clock& clock() { return *g_clock.load(std::memory_order_acquire); }

void set_clock_for_tests(std::shared_ptr<Clock> clock) {
    {
        std::lock_guard<std::mutex> guard(g_replaced_mutex);
        if (!clock) {
            g_clock.store(&g_system_clock, std::memory_order_release);
        } else {
            installed_clocks().push_back(clock);
            g_clock.store(clock.get(), std::memory_order_release);
        }
        g_clock_epoch.fetch_add(1);
    }
    ClockCondition::wake_all_for_clock_change();
}

// ---- ClockCondition ---------------------------------------------------------------------------------
// Lock order: the registry lock, then a condition's own mutex. A waiter holds only its own
// mutex (and releases it while blocked), so a clock change never waits for a waiter.

ClockCondition::ClockCondition() {
    std::lock_guard<std::mutex> guard(conditions_mutex());
    conditions().insert(this);
}

ClockCondition::~ClockCondition() {
    std::lock_guard<std::mutex> guard(conditions_mutex());
    conditions().erase(this);
}

void ClockCondition::notify_all() {
    {
        std::lock_guard<std::mutex> guard(mutex_);
        ++generation_;
    }
    cv_.notify_all();
}

bool ClockCondition::idle() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return blocked_ > 0 && waiter_generation_ == generation_ && seen_epoch_ == g_clock_epoch.load();
}

void ClockCondition::wake_all_for_clock_change() {
    std::lock_guard<std::mutex> guard(conditions_mutex());
    for (ClockCondition* c : conditions()) {
        // Taking the mutex orders this wake-up after a waiter's look at the time: it is
        // either still to look (and sees the new time) or already blocked (and is woken).
        { std::lock_guard<std::mutex> inner(c->mutex_); }
        c->cv_.notify_all();
    }
}

bool ClockCondition::wait_inner(std::unique_lock<std::mutex>& inner, std::uint64_t seen,
                                std::optional<double> deadline) {
    ++blocked_;
    waiter_generation_ = seen;
    auto woken = [this, seen] {
        seen_epoch_ = g_clock_epoch.load();
        return generation_ != seen;
    };
    bool notified;
    if (deadline) {
        notified = clock().wait_until(cv_, inner, *deadline, woken);
    } else {
        cv_.wait(inner, woken);
        notified = true;
    }
    --blocked_;
    return notified;
}

}  // namespace tilvo::util
