#pragma once
// Edit session monitor: the loop's delays and texts, and those of the start-up sweep and quit
// check.

namespace tilvo::monitor_const {

// While offline the watched files are observed at most this often (seconds).
inline constexpr double OFFLINE_MODIFY_CHECK_INTERVAL = 10;

}  // namespace tilvo::monitor_const
