#pragma once
// Version of the service.
#include <string>

namespace tilvo::consts {

inline constexpr int MAJOR = 2;
inline constexpr int MINOR = 4;
inline constexpr int PATCH = 2;
inline constexpr const char* BUILD = "83";

// "2.4.2.83": start-up banner, device tracking, user agent, error-report release.
inline std::string get_version_display() {
    return std::to_string(MAJOR) + "." + std::to_string(MINOR) + "." + std::to_string(PATCH) + "." + BUILD;
}

// "2.4.2": the tray tooltip.
inline std::string get_version_short() {
    return std::to_string(MAJOR) + "." + std::to_string(MINOR) + "." + std::to_string(PATCH);
}

}  // namespace tilvo::consts
