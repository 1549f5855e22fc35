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

// The UTF-8 text of a path for showing or comparing it (log lines, notices, the names of
// rescued copies), never throwing: on Windows a name may hold half of a UTF-16 surrogate pair
// (any program can make one), which has no UTF-8 form and makes utf8_text throw; each such unit
// becomes U+FFFD here. The path itself stays the one to open or move. On POSIX its bytes.
inline std::string lossy_utf8_text(const std::filesystem::path& p) {
#ifdef _WIN32
    const std::wstring& w = p.native();
    std::string out;
    out.reserve(w.size());
    for (std::size_t i = 0; i < w.size(); ++i) {
        char32_t c = static_cast<char16_t>(w[i]);
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < w.size() && w[i + 1] >= 0xDC00 && w[i + 1] <= 0xDFFF) {
            c = 0x10000 + ((c - 0xD800) << 10) + (static_cast<char16_t>(w[++i]) - 0xDC00);
        } else if (c >= 0xD800 && c <= 0xDFFF) {
            c = 0xFFFD;
        }
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else if (c < 0x800) {
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            out += static_cast<char>(0xE0 | (c >> 12));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (c >> 18));
            out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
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
