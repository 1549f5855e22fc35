#include "monitor/lock_cache.h"

#include <algorithm>
#include <limits>
#include <memory>
#include <mutex>
#include <vector>

#include "const/monitor_const.h"
#include "util/clock.h"

namespace tilvo::monitor::lock_cache {

namespace {
// The time of a token that has an entry but no lock since reset_for_tests.
constexpr double NEVER = -std::numeric_limits<double>::infinity();

// The times sit side by side in blocks that never move, in the order the tokens were first
// locked (mostly the order of the records, which the monitor walks every tick), so that asking
// for thousands of them touches a few contiguous pages, not one scattered node each. The index
// from token to time is one flat table of (token, slot number + 1) pairs, at most half full,
// probed linearly: 8 bytes a pair instead of a node and a bucket each.
struct Cache {
    struct Pair {
        std::uint32_t token = 0;
        std::uint32_t slot = 0;  // slot number + 1; 0: the pair is free
    };
    std::mutex mutex;
    std::vector<Pair> table;  // a power of two in size, or empty
    std::size_t tokens = 0;
    std::vector<std::unique_ptr<std::atomic<double>[]>> blocks;
    std::size_t used = 0;  // slots taken in the last block

    std::atomic<double>* slot(std::uint32_t number) {
        return &blocks[number / monitor_const::LOCK_CACHE_BLOCK][number % monitor_const::LOCK_CACHE_BLOCK];
    }
    // The pair of `token`, or the free pair where it goes.
    Pair& pair_of(std::uint32_t token) {
        const std::size_t mask = table.size() - 1;
        std::uint64_t h = token * std::uint64_t{0x9E3779B97F4A7C15u};
        std::size_t i = static_cast<std::size_t>(h ^ (h >> 32)) & mask;
        while (table[i].slot != 0 && table[i].token != token) i = (i + 1) & mask;
        return table[i];
    }
    std::atomic<double>* find(std::uint32_t token) {
        if (table.empty()) return nullptr;
        const Pair& p = pair_of(token);
        return p.slot == 0 ? nullptr : slot(p.slot - 1);
    }
    std::atomic<double>* insert(std::uint32_t token) {
        if (2 * (tokens + 1) > table.size()) grow();
        Pair& p = pair_of(token);
        if (p.slot == 0) {
            if (blocks.empty() || used == monitor_const::LOCK_CACHE_BLOCK) {
                blocks.push_back(std::make_unique<std::atomic<double>[]>(monitor_const::LOCK_CACHE_BLOCK));
                used = 0;
            }
            const std::size_t number = (blocks.size() - 1) * monitor_const::LOCK_CACHE_BLOCK + used++;
            p = Pair{token, static_cast<std::uint32_t>(number + 1)};
            ++tokens;
        }
        return slot(p.slot - 1);
    }
    void grow() {
        std::vector<Pair> old = std::move(table);
        table.assign(std::max(monitor_const::LOCK_CACHE_MIN_TABLE, 2 * old.size()), Pair{});
        for (const Pair& p : old) {
            if (p.slot != 0) pair_of(p.token) = p;
        }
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
    return c.find(file_token);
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
    std::atomic<double>* slot = c.insert(file_token);
    slot->store(now, std::memory_order_relaxed);
    return slot;
}

void reset_for_tests() {
    auto& c = cache();
    std::lock_guard<std::mutex> lock(c.mutex);
    for (const Cache::Pair& p : c.table) {
        if (p.slot != 0) c.slot(p.slot - 1)->store(NEVER, std::memory_order_relaxed);
    }
}

}  // namespace tilvo::monitor::lock_cache
