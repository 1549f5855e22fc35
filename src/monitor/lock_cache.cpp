#include "monitor/lock_cache.h"

#include <limits>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "const/monitor_const.h"
#include "util/clock.h"

namespace tilvo::monitor::lock_cache {

namespace {
// The time of a token that has an entry but no lock since reset_for_tests.
constexpr double NEVER = -std::numeric_limits<double>::infinity();

// The times sit side by side in blocks that never move, in the order the tokens were first
// locked (mostly the order of the records, which the monitor walks every tick), so that asking
// for thousands of them touches a few contiguous pages, not one scattered node each.
struct Cache {
    std::mutex mutex;
    std::unordered_map<std::uint32_t, std::atomic<double>*> last_lock;
    std::vector<std::unique_ptr<std::atomic<double>[]>> blocks;
    std::size_t used = 0;  // slots taken in the last block

    std::atomic<double>* new_slot() {
        if (blocks.empty() || used == monitor_const::LOCK_CACHE_BLOCK) {
            blocks.push_back(std::make_unique<std::atomic<double>[]>(monitor_const::LOCK_CACHE_BLOCK));
            used = 0;
        }
        return &blocks.back()[used++];
    }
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
    return it == c.last_lock.end() ? nullptr : it->second;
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
    std::atomic<double>*& slot = c.last_lock[file_token];
    if (slot == nullptr) slot = c.new_slot();
    slot->store(now, std::memory_order_relaxed);
    return slot;
}

void reset_for_tests() {
    auto& c = cache();
    std::lock_guard<std::mutex> lock(c.mutex);
    for (auto& [token, time] : c.last_lock) time->store(NEVER, std::memory_order_relaxed);
}

}  // namespace tilvo::monitor::lock_cache
