#include "util/host.h"

#include <cstddef>
#include <limits>

#include <fmt/format.h>

#include "const/client_const.h"
#include "const/const.h"
#include "const/util_const.h"
#include "log/log.h"

namespace tilvo::util {

namespace uc = util_const;

bool is_64bits() {
    return static_cast<unsigned long long>(std::numeric_limits<std::ptrdiff_t>::max()) > (1ULL << 32);
}

std::string revision() {
    std::string_view build = consts::BUILD;
    const std::string_view m = uc::REVISION_M;
    while (!build.empty() && m.find(build.front()) != std::string_view::npos) build.remove_prefix(1);
    while (!build.empty() && m.find(build.back()) != std::string_view::npos) build.remove_suffix(1);
    return std::string(build);
}

std::string user_agent_locale(const std::optional<std::string>& locale) {
    if (!locale || locale->empty()) return uc::DEFAULT_LOCALE;
    bool letters = false;
    for (char c : *locale) {
        if (c == '_') continue;
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))) return uc::DEFAULT_LOCALE;
        letters = true;
    }
    return letters ? *locale : std::string(uc::DEFAULT_LOCALE);
}

std::string platform_name(System system) {
    switch (system) {
        case System::windows: return uc::WINDOWS;
        case System::mac: return uc::MAC;
        case System::other: break;
    }
    return {};
}

std::string platform_os_version(const HostFacts& facts) {
    switch (facts.system) {
        case System::windows: return facts.windows_release;
        case System::mac: return facts.mac_version;
        case System::other: break;
    }
    return facts.kernel_release;
}

std::string build_user_agent(const HostFacts& facts) {
    std::string platform;
    std::string distribution;
    switch (facts.system) {
        case System::windows:
            platform = uc::WINDOWS;
            distribution = facts.windows_release + " " + facts.windows_version + " " + facts.windows_service_pack;
            break;
        case System::mac:
            platform = uc::MAC;
            distribution = facts.kernel_release;
            break;
        case System::other:
            platform = uc::LINUX;
            break;
    }
    return log::pct(uc::USER_AGENT_FORMAT,
                    {consts::get_version_display(), uc::PRODUCT_CATEGORY, revision(), user_agent_locale(facts.locale),
                     platform, distribution, facts.is_64bits ? uc::BITS_64 : uc::BITS_32, uc::VENDOR_MODEL});
}

HostInfo build_host_info(const HostFacts& facts) {
    HostInfo info;
    info.host_name = facts.host_name;
    info.product_type = uc::_SHORT_APP_NAME;
    switch (facts.system) {
        case System::windows: info.os_description = log::pct(uc::OS_WINDOWS_FORMAT, {facts.windows_release}); break;
        case System::mac: info.os_description = log::pct(uc::OS_MAC_FORMAT, {facts.mac_version}); break;
        case System::other:
            info.os_description = log::pct(uc::OS_OTHER_FORMAT, {facts.system_name, facts.kernel_release});
            break;
    }
    return info;
}

std::string get_client_revision() {
    return fmt::format(fmt::runtime(uc::CLIENT_REVISION_FORMAT), uc::_SHORT_APP_NAME, revision());
}

namespace {

bool is_scheme_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' ||
           c == '.';
}

}  // namespace

std::optional<std::string> get_pelnor_domain(std::string_view cfs_url) {
    // The URL as a browser-style parser reads it: leading controls and blanks dropped, tabs
    // and line breaks removed anywhere.
    std::string url;
    std::size_t i = 0;
    while (i < cfs_url.size() && static_cast<unsigned char>(cfs_url[i]) <= 0x20) ++i;
    for (; i < cfs_url.size(); ++i) {
        const char c = cfs_url[i];
        if (c != '\t' && c != '\r' && c != '\n') url += c;
    }
    std::string_view rest = url;
    // An optional scheme: a letter, then scheme characters, up to the first ":".
    const auto colon = rest.find(':');
    if (colon != std::string_view::npos && colon > 0 &&
        ((rest[0] >= 'a' && rest[0] <= 'z') || (rest[0] >= 'A' && rest[0] <= 'Z'))) {
        bool scheme = true;
        for (std::size_t k = 0; k < colon; ++k) scheme = scheme && is_scheme_char(rest[k]);
        if (scheme) rest.remove_prefix(colon + 1);
    }
    if (rest.substr(0, 2) != "//") return std::nullopt;
    rest.remove_prefix(2);
    const std::string_view netloc = rest.substr(0, rest.find_first_of("/?#"));
    if (netloc.empty()) return std::nullopt;
    return std::string(netloc.substr(0, netloc.find('.')));
}

}  // namespace tilvo::util
