#pragma once
// What the Windows version call reports, turned into the host facts: the short release name,
// the dotted version number and the service-pack label. Pure rules, so they are tested on
// every system; os_windows.cpp feeds them the system's answer.
#include <string>
#include <string_view>

namespace tilvo::util {

struct WindowsVersion {
    unsigned major = 0;
    unsigned minor = 0;
    unsigned build = 0;
    bool workstation = true;  // a client release, not a server one
    std::string csd;          // the service-pack text, such as "Service Pack 1"; empty for none
};

// "XP", "7", "8.1", "10", "11", "2012ServerR2", "2019Server"...; an unknown version gives its
// major and minor number ("12.1").
std::string windows_release_name(const WindowsVersion& v);

// "10.0.19045": major, minor and build.
std::string windows_version_text(const WindowsVersion& v);

// "Service Pack 1" -> "SP1"; any other text stays as it is (empty for none).
std::string windows_service_pack(std::string_view csd);

}  // namespace tilvo::util
