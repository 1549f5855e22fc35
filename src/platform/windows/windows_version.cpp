#include "platform/windows/windows_version.h"

#include <cstddef>

#include "const/util_const.h"

namespace tilvo::util {

namespace uc = util_const;

namespace {

// The name of the last row that the version reaches (rows of one major and minor number are
// ordered by their first build), or none.
template <std::size_t N>
const char* release_in(const uc::WindowsRelease (&table)[N], const WindowsVersion& v) {
    const char* name = nullptr;
    for (const auto& row : table) {
        if (row.major == v.major && row.minor == v.minor && v.build >= row.min_build) name = row.name;
    }
    return name;
}

}  // namespace

std::string windows_release_name(const WindowsVersion& v) {
    const char* name = v.workstation ? release_in(uc::WINDOWS_CLIENT_RELEASES, v) : release_in(uc::WINDOWS_SERVER_RELEASES, v);
    if (name) return name;
    return std::to_string(v.major) + "." + std::to_string(v.minor);
}

std::string windows_version_text(const WindowsVersion& v) {
    return std::to_string(v.major) + "." + std::to_string(v.minor) + "." + std::to_string(v.build);
}

std::string windows_service_pack(std::string_view csd) {
    const std::string_view prefix = uc::WINDOWS_SERVICE_PACK_PREFIX;
    if (csd.substr(0, prefix.size()) == prefix) {
        return std::string(uc::WINDOWS_SERVICE_PACK_SHORT) + std::string(csd.substr(prefix.size()));
    }
    return std::string(csd);
}

}  // namespace tilvo::util
