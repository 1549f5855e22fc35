#include "platform/windows/windows_version.h"

#include <gtest/gtest.h>

using namespace tilvo::util;

TEST(UtilWindowsVersion, ReleaseNamesOfClientsAndServers) {
    struct Case {
        WindowsVersion v;
        const char* release;
    };
    const Case cases[] = {
        {{5, 1, 2600, true, "Service Pack 3"}, "XP"},
        {{5, 2, 3790, true, ""}, "XP"},
        {{5, 2, 3790, false, ""}, "2003Server"},
        {{6, 1, 7601, true, "Service Pack 1"}, "7"},
        {{6, 1, 7601, false, ""}, "2008ServerR2"},
        {{6, 3, 9600, true, ""}, "8.1"},
        {{10, 0, 19045, true, ""}, "10"},
        {{10, 0, 22000, true, ""}, "11"},  // Windows 11 still reports 10.0; its builds start at 22000
        {{10, 0, 22631, true, ""}, "11"},
        {{10, 0, 14393, false, ""}, "2016Server"},
        {{10, 0, 17763, false, ""}, "2019Server"},
        {{10, 0, 20348, false, ""}, "2022Server"},
        {{12, 1, 30000, true, ""}, "12.1"},  // unknown: its numbers
    };
    for (const auto& c : cases) {
        EXPECT_EQ(windows_release_name(c.v), c.release) << c.v.major << "." << c.v.minor << "." << c.v.build;
    }
    EXPECT_EQ(windows_version_text({10, 0, 19045, true, ""}), "10.0.19045");
}

TEST(UtilWindowsVersion, ServicePackLabel) {
    EXPECT_EQ(windows_service_pack("Service Pack 1"), "SP1");
    EXPECT_EQ(windows_service_pack(""), "");
    EXPECT_EQ(windows_service_pack("Beta"), "Beta");
}
