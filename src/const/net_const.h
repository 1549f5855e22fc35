#pragma once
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

}  // namespace tilvo::net_const
