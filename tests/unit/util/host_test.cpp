#include "util/host.h"

#include <gtest/gtest.h>
#ifndef _WIN32
#include <sys/utsname.h>
#endif

#include <map>

#include "util_fixture.h"

using namespace tilvo::util;
using namespace tilvo::util::testing;

#ifndef _WIN32
// The text and host facts of the running Linux system (Windows: the version rules have their
// own suite, and its live facts come from the tray and shell tests).
namespace {

struct utsname uname_now() {
    struct utsname u {};
    ::uname(&u);
    return u;
}

}  // namespace

TEST(UtilUserAgent, LinuxTextComputedAndLoggedOnce) {
    ScopedEnv env;
    env.set("LC_ALL", std::nullopt);
    env.set("LC_CTYPE", "");
    env.set("LANG", "de_AT.UTF-8");
    LogCapture logs;
    const std::string want = "Pelnor/2.4.2.83 (Tilvo; 83; de_AT; Linux; ; 64bit; )";
    EXPECT_EQ(get_user_agent_string(), want);
    env.set("LANG", "fr_FR");
    EXPECT_EQ(get_user_agent_string(), want);
    EXPECT_EQ(get_user_agent_string(), want);
    EXPECT_EQ(count_of(logs.error_log(), "User-Agent: " + want), 1u) << logs.error_log();
    EXPECT_EQ(count_of(logs.error_log(), "User-Agent: "), 1u);
}

TEST(UtilHostInfo, RunningSystem) {
    const auto u = uname_now();
    EXPECT_EQ(get_host_info(), (HostInfo{u.nodename, "KTZ", std::string(u.sysname) + " " + u.release}));
    EXPECT_EQ(Platform::get_name(), "");
    EXPECT_EQ(Platform::get_os_version(), uname_now().release);
}
#else
TEST(UtilHostInfo, RunningSystem) {
    const HostInfo info = get_host_info();
    EXPECT_EQ(info.product_type, "KTZ");
    EXPECT_EQ(info.os_description.rfind("Windows ", 0), 0u) << info.os_description;
    EXPECT_GT(info.os_description.size(), std::string("Windows ").size());
    EXPECT_FALSE(info.host_name.empty());
    EXPECT_EQ(Platform::get_name(), "Windows");
    const std::string agent = get_user_agent_string();
    EXPECT_NE(agent.find("; Windows; "), std::string::npos) << agent;
    EXPECT_NE(agent.find("; 64bit; )"), std::string::npos) << agent;
}
#endif

TEST(UtilUserAgent, OtherSystemsAndBitness) {
    HostFacts win;
    win.system = System::windows;
    win.windows_release = "10";
    win.windows_version = "10.0.19045";
    win.windows_service_pack = "SP0";
    win.locale = "nl_NL";
    win.is_64bits = false;
    EXPECT_EQ(build_user_agent(win), "Pelnor/2.4.2.83 (Tilvo; 83; nl_NL; Windows; 10 10.0.19045 SP0; 32bit; )");

    HostFacts mac;
    mac.system = System::mac;
    mac.kernel_release = "22.6.0";
    mac.mac_version = "13.5";
    EXPECT_EQ(build_user_agent(mac), "Pelnor/2.4.2.83 (Tilvo; 83; en_ZZ; Mac; 22.6.0; 64bit; )");
}

TEST(UtilLocale, EnvironmentOrderAndCuts) {
    struct Case {
        std::map<std::string, std::string> env;
        std::optional<std::string> locale;
        std::string agent_locale;
    };
    const Case cases[] = {
        {{}, std::nullopt, "en_ZZ"},
        {{{"LANG", "en_GB.UTF-8"}}, "en_GB", "en_GB"},
        {{{"LC_ALL", "pt_BR"}, {"LC_CTYPE", "de_DE"}, {"LANG", "fr_FR"}}, "pt_BR", "pt_BR"},
        {{{"LC_ALL", ""}, {"LC_CTYPE", "de_DE.ISO-8859-1"}, {"LANG", "fr_FR"}}, "de_DE", "de_DE"},
        {{{"LANG", "sr_RS@latin"}}, "sr_RS", "sr_RS"},
        {{{"LANG", "C"}}, std::nullopt, "en_ZZ"},
        {{{"LC_ALL", "C.UTF-8"}, {"LANG", "fr_FR"}}, std::nullopt, "en_ZZ"},
        {{{"LANG", "POSIX"}}, std::nullopt, "en_ZZ"},
        {{{"LANG", "en-US"}}, "en-US", "en_ZZ"},  // a hyphen is not a letter
        {{{"LANG", "fr"}}, "fr", "fr"},
        {{{"LANG", "x1_Y"}}, "x1_Y", "en_ZZ"},
        {{{"LANG", "_"}}, "_", "en_ZZ"},
        {{{"LANG", ".UTF-8"}}, "", "en_ZZ"},
    };
    for (const auto& c : cases) {
        const auto locale = env_locale(env_of(c.env));
        EXPECT_EQ(locale, c.locale) << (c.env.empty() ? "" : c.env.begin()->second);
        EXPECT_EQ(user_agent_locale(locale), c.agent_locale);
    }
}

TEST(UtilHostInfo, DescriptionsOfEachSystem) {
    HostFacts f;
    f.host_name = "box";
    f.system_name = "Linux";
    f.kernel_release = "6.1.0-13-amd64";
    f.windows_release = "10";
    f.mac_version = "13.5";
    f.system = System::other;
    EXPECT_EQ(build_host_info(f), (HostInfo{"box", "KTZ", "Linux 6.1.0-13-amd64"}));
    f.system = System::windows;
    EXPECT_EQ(build_host_info(f), (HostInfo{"box", "KTZ", "Windows 10"}));
    f.system = System::mac;
    EXPECT_EQ(build_host_info(f), (HostInfo{"box", "KTZ", "Mac OS X 13.5"}));
}

TEST(UtilHost, RevisionAndPlatformValues) {
    EXPECT_EQ(revision(), "83");
    EXPECT_EQ(get_client_revision(), "Pelnor-Client-Revision: KTZ/83");
    EXPECT_TRUE(is_64bits());
    EXPECT_EQ(Platform::get_bitness(), "64bit");
    EXPECT_EQ(&Platform::get_name(), &Platform::get_name());  // computed once
    EXPECT_EQ(platform_name(System::windows), "Windows");
    EXPECT_EQ(platform_name(System::mac), "Mac");
}

TEST(UtilDomain, LabelOfTheNetworkLocation) {
    struct Case {
        std::string url;
        std::optional<std::string> want;
    };
    const Case cases[] = {
        {"https://acme.pelnor.com/", "acme"},
        {"https://acme.pelnor.com", "acme"},
        {"//acme.pelnor.com/files", "acme"},
        {"https://user:pw@acme.pelnor.com/x", "user:pw@acme"},
        {"https://acme:8443/x", "acme:8443"},
        {"https://localhost/x", "localhost"},
        {"HTTPS://Acme.pelnor.com?q=1", "Acme"},
        {"acme.pelnor.com/files", std::nullopt},
        {"acme.pelnor.com", std::nullopt},
        {"https:///only/path", std::nullopt},
        {"", std::nullopt},
        {"  https://acme.pelnor.com", "acme"},
        {"https://ac\tme.pelnor.com", "acme"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(get_pelnor_domain(c.url), c.want) << c.url;
    }
}
