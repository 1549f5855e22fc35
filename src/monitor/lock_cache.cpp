#include "monitor/lock_cache.h"

#include <mutex>
#include <unordered_map>

#include "const/monitor_const.h"
#include "util/clock.h"

namespace tilvo::monitor::lock_cache {

namespace {
struct Cache {
    std::mutex mutex;
    std::unordered_map<std::uint32_t, double> last_lock;
};
Cache& cache() {
    static Cache instance;
    return instance;
}
}  // namespace

bool need_lock_refresh(std::uint32_t file_token) {
    const double now = util::clock().now();
    auto& c = cache();
    std::lock_guard<std::mutex> lock(c.mutex);
    const auto it = c.last_lock.find(file_token);
    if (it == c.last_lock.end()) return true;
    return now - monitor_const::LOCK_REFRESH_INTERVAL > it->second;
}

void update_lock_refresh_timestamp(std::uint32_t file_token) {
    const double now = util::clock().now();
    auto& c = cache();
    std::lock_guard<std::mutex> lock(c.mutex);
    c.last_lock[file_token] = now;
}

void reset_for_tests() {
    auto& c = cache();
    std::lock_guard<std::mutex> lock(c.mutex);
    c.last_lock.clear();
}

}  // namespace tilvo::monitor::lock_cache
