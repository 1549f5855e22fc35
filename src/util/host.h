#pragma once
// Host identity: the user agent, the client revision header, the device description and the
// customer's domain label.
#include <optional>
#include <string>
#include <string_view>

#include "util/platform.h"

namespace tilvo::util {

struct HostInfo {
    std::string host_name;
    std::string product_type;   // "KTZ"
    std::string os_description;

    bool operator==(const HostInfo&) const = default;
};

// The user agent of every file server request; computed and logged ("User-Agent: %s") on the
// first call, the same text afterwards.
std::string get_user_agent_string();

// "Pelnor-Client-Revision: KTZ/83".
std::string get_client_revision();

// Host name, "KTZ" and the OS description of this host.
HostInfo get_host_info();

// The first dot-separated label of the URL's network location (user information and port
// included); absent when the URL has no "//" part.
std::optional<std::string> get_pelnor_domain(std::string_view cfs_url);

// Whether this is a 64-bit build.
bool is_64bits();

// The revision text: the build text with any "M" stripped from both ends ("83").
std::string revision();

// Pure rules over the host's facts.
std::string user_agent_locale(const std::optional<std::string>& locale);  // "en_ZZ" when unusable
std::string build_user_agent(const HostFacts& facts);
HostInfo build_host_info(const HostFacts& facts);
std::string platform_name(System system);        // "Windows", "Mac", ""
std::string platform_os_version(const HostFacts& facts);

}  // namespace tilvo::util
