#pragma once
#include <cstddef>
// Connectivity: the network monitor's ping schedule and its texts.

namespace tilvo::net_const {

// ---- Network monitor (defaults of its constructor) ------------------------------------------------
inline constexpr int PING_COUNT_TO_RECOVER = 3;         // consecutive successful pings to go back online
inline constexpr double OFFLINE_PING_INTERVAL = 30;     // seconds to wait after a failed ping
inline constexpr double RECOVERING_PING_INTERVAL = 3;   // seconds to wait after a successful ping

inline constexpr const char* MSG_RECOVERING =
    "Recovering network (successful ping request: {success}/{to_recover})";
inline constexpr const char* MSG_CALLBACK_FAILED = "Exception while calling callback: {ex}";
// A ping function that throws instead of answering false: the ping counts as failed.
inline constexpr const char* MSG_PING_FAILED = "Exception while pinging: {ex}";

// ---- Device tracking and server settings refresh ---------------------------------------------------
inline constexpr double APPLY_SETTINGS_INTERVAL = 1800;  // seconds from the end of a settings pass to the next
inline constexpr const char* KEY_SENTRY_SAMPLE_RATE = "sentrySampleRate";
inline constexpr const char* MSG_TRACKING_ERROR = "Error occurred while sending tracking info: %s";
inline constexpr const char* MSG_SETTINGS_ERROR = "Error occurred while updating server settings: %s";
// A "sentrySampleRate" that is not a number from 0 to 1: %s is the value as JSON (cut).
inline constexpr const char* MSG_BAD_SAMPLE_RATE = "Ignoring sentrySampleRate %s: not a number from 0 to 1";
inline constexpr std::size_t BAD_VALUE_MAX_CHARS = 64;

// Names of the threads of this module, as error reports show them.
inline constexpr const char* SETTINGS_THREAD_NAME = "settings";
inline constexpr const char* NET_MONITOR_THREAD_NAME = "netmonitor";
inline constexpr const char* HANDOVER_THREAD_NAME = "handover";

}  // namespace tilvo::net_const
