#pragma once
// Lock-refresh timestamps: one process-wide map from file token to the local time of the
// token's last successful lock. Starts empty, is never pruned and is not persisted, so after a
// restart every token needs a refresh. Time comes from util::clock(). Thread-safe.
#include <cstdint>

namespace tilvo::monitor::lock_cache {

// True for a token never locked; otherwise true exactly when strictly more than
// LOCK_REFRESH_INTERVAL seconds have passed since its last lock.
bool need_lock_refresh(std::uint32_t file_token);

// Stores the current time for the token (after every successful lock).
void update_lock_refresh_timestamp(std::uint32_t file_token);

// Tests only: forgets every timestamp.
void reset_for_tests();

}  // namespace tilvo::monitor::lock_cache
