#pragma once
// Paths and the UTF-8 texts the service keeps them as (database rows, log lines, messages,
// JSON). On POSIX a path is its bytes. On Windows a path is UTF-16, and std::filesystem's
// conversions between a path and a narrow string widen and narrow byte by byte, which mangles
// every name outside ASCII: each step between text and path goes through these two instead.
// Header only and free of dependencies, so that the log library (below util) uses it as well.
#include <filesystem>
#include <string>
#include <string_view>

namespace tilvo::util {

// The path that the UTF-8 text names. Windows: throws std::filesystem::filesystem_error when
// the text is not valid UTF-8.
inline std::filesystem::path path_from_utf8(std::string_view text) {
    return std::filesystem::path(std::u8string_view(reinterpret_cast<const char8_t*>(text.data()), text.size()));
}

// The UTF-8 text of a path (on POSIX its bytes as they are).
inline std::string utf8_text(const std::filesystem::path& p) {
#ifdef _WIN32
    const std::u8string text = p.u8string();
    return std::string(text.begin(), text.end());
#else
    return p.native();
#endif
}

// The same with "/" between the parts on every system.
inline std::string generic_utf8_text(const std::filesystem::path& p) {
#ifdef _WIN32
    const std::u8string text = p.generic_u8string();
    return std::string(text.begin(), text.end());
#else
    return p.native();
#endif
}

}  // namespace tilvo::util
