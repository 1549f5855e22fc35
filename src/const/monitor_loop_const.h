#pragma once
// Edit session monitor: the loop's delays and texts, and those of the start-up sweep and quit
// check.

namespace tilvo::monitor_const {

// While offline the watched files are observed at most this often (seconds).
inline constexpr double OFFLINE_MODIFY_CHECK_INTERVAL = 10;

// ---- Monitor loop -------------------------------------------------------------------------------------
inline constexpr const char* MSG_CANNOT_PROCESS = "Cannot process {0} continue";
inline constexpr const char* MSG_CANNOT_WATCH_FOLDERS = "Cannot watch the edit folders for opened files";
inline constexpr const char* MSG_GOING_OFFLINE = "Going offline";
inline constexpr const char* MSG_SKIPPING_PING = "Skipping ping - resume";
inline constexpr const char* MSG_NETWORK_STATE = "Network state changed to: {state}";
inline constexpr const char* NETWORK_ENABLED = "enabled";
inline constexpr const char* NETWORK_DISABLED = "disabled";

// ---- Start-up sweep and quit check -------------------------------------------------------------
inline constexpr const char* MSG_STALE_FILE = "Stale file detected: {tv} - deleting";
inline constexpr const char* MSG_CANNOT_CLEANUP = "Cannot cleanup stale file: {0}";
// The copy or a stray file beside it could not be removed or rescued: the row stays, so the
// edit is taken up again by the monitor (now, or at the next start).
inline constexpr const char* MSG_STALE_KEPT = "Stale file not cleaned up, row kept: {tv}";

}  // namespace tilvo::monitor_const
