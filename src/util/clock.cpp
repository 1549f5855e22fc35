#include "util/clock.h"

#include <atomic>
#include <chrono>
#include <vector>

namespace tilvo::util {

double SystemClock::now() const {
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count();
}

double ManualClock::now() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return now_;
}

void ManualClock::set(double t) {
    std::lock_guard<std::mutex> guard(mutex_);
    now_ = t;
}

void ManualClock::advance(double seconds) {
    std::lock_guard<std::mutex> guard(mutex_);
    now_ += seconds;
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
    std::lock_guard<std::mutex> guard(g_replaced_mutex);
    if (!clock) {
        g_clock.store(&g_system_clock, std::memory_order_release);
        return;
    }
    installed_clocks().push_back(clock);
    g_clock.store(clock.get(), std::memory_order_release);
}

}  // namespace tilvo::util
