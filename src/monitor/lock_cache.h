#pragma once
// Lock-refresh timestamps: one process-wide map from file token to the local time of the
// token's last successful lock. Starts empty, is never pruned and is not persisted, so after a
// restart every token needs a refresh. Time comes from util::clock(). Thread-safe.
//
// A token's entry never moves and is never removed, so a record that asks about its token
// every tick keeps the entry once found (find) and reads it without the map's lock or lookup.
#include <atomic>
#include <cstdint>

namespace tilvo::monitor::lock_cache {

// The stored time of one token's last lock; read with need_lock_refresh(Entry, now).
using Entry = const std::atomic<double>*;

// True for a token never locked; otherwise true exactly when strictly more than
// LOCK_REFRESH_INTERVAL seconds have passed since its last lock.
bool need_lock_refresh(std::uint32_t file_token);
// The same for an entry that find gave (nullptr: the token was never locked) at `now`.
bool need_lock_refresh(Entry entry, double now);

// The token's entry; nullptr while the token was never locked.
Entry find(std::uint32_t file_token);

// Stores the current time for the token (after every successful lock); returns its entry.
Entry update_lock_refresh_timestamp(std::uint32_t file_token);

// Tests only: forgets every timestamp. Entries already handed out stay valid and answer as for
// a token never locked.
void reset_for_tests();

}  // namespace tilvo::monitor::lock_cache
