#pragma once
// The process-wide cache of file server clients: one Pelnor per (user name, base URL).
//
// Callable from any thread. The cache lock is held only to read or change the map, never while
// a client is built (that reads the database) or while a client talks to its server.
#include <cstddef>
#include <memory>
#include <string>

#include "api/cfs.h"

namespace tilvo::api {

// The cached client of the pair, or a new one, stored and returned. Development mode is the
// configuration value "development" being exactly "true". A failing construction throws to the
// caller and caches nothing. When two threads build a client for the same pair at once, the one
// stored later replaces the other in the cache.
std::shared_ptr<Pelnor> get_pelnor_obj(const std::string& user, const std::string& cfs_url);

// Drops the pair's client, if any. Holders of the client keep using it.
void remove_from_cfs_cache(const std::string& user, const std::string& cfs_url);

// Posts the device record through every cached client, in the order the clients were cached,
// over a snapshot of the cache; the failure of one call is logged and does not stop the others.
void post_device_tracking_info();

// Number of cached clients.
std::size_t cache_size();

// Tests only: empties the cache.
void reset_cache_for_tests();

}  // namespace tilvo::api
