#include "monitor/lock_cache.h"

#include <limits>
#include <mutex>
#include <unordered_map>

#include "const/monitor_const.h"
#include "util/clock.h"

namespace tilvo::monitor::lock_cache {

namespace {
// The time of a token that has an entry but no lock since reset_for_tests.
constexpr double NEVER = -std::numeric_limits<double>::infinity();

struct Cache {
    std::mutex mutex;
    // Node-based: an element keeps its address while others are added.
    std::unordered_map<std::uint32_t, std::atomic<double>> last_lock;
};
Cache& cache() {
    static Cache instance;
    return instance;
}
}  // namespace

Entry find(std::uint32_t file_token) {
    auto& c = cache();
    std::lock_guard<std::mutex> lock(c.mutex);
    const auto it = c.last_lock.find(file_token);
    return it == c.last_lock.end() ? nullptr : &it->second;
}

bool need_lock_refresh(Entry entry, double now) {
    if (entry == nullptr) return true;
    return now - monitor_const::LOCK_REFRESH_INTERVAL > entry->load(std::memory_order_relaxed);
}

bool need_lock_refresh(std::uint32_t file_token) {
    const double now = util::clock().now();
    return need_lock_refresh(find(file_token), now);
}

Entry update_lock_refresh_timestamp(std::uint32_t file_token) {
    const double now = util::clock().now();
    auto& c = cache();
    std::lock_guard<std::mutex> lock(c.mutex);
    auto& slot = c.last_lock.try_emplace(file_token, NEVER).first->second;
    slot.store(now, std::memory_order_relaxed);
    return &slot;
}

void reset_for_tests() {
    auto& c = cache();
    std::lock_guard<std::mutex> lock(c.mutex);
    for (auto& [token, time] : c.last_lock) time.store(NEVER, std::memory_order_relaxed);
}

}  // namespace tilvo::monitor::lock_cache
