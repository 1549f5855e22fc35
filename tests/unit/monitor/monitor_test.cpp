// The monitor loop: the offline throttle on the injected clock.
#include "monitor/monitor.h"

#include <gtest/gtest.h>

#include "support/scoped_clock.h"

using namespace tilvo;

namespace {

TEST(MonitorOfflineThrottler, ObservesAtMostEveryTenSecondsAndAtOnceAfterAReset) {
    test_support::ScopedClock clock(1700000000.0);
    monitor::OfflineMonitorThrottler t;
    // (offset from the start, expected skip): the first tick observes; the window is strict.
    const std::pair<double, bool> ticks[] = {
        {0, false}, {1, true}, {9.999, true}, {10, false}, {10.5, true}, {19.9, true}, {20.5, false},
    };
    for (const auto& [offset, skip] : ticks) {
        clock->set(1700000000.0 + offset);
        EXPECT_EQ(t.skip_fs_update(), skip) << offset;
    }
    // Going offline again resets it: the next tick observes even one second later.
    clock->advance(1);
    t.reset_offline_notifications();
    EXPECT_FALSE(t.skip_fs_update());
    EXPECT_TRUE(t.skip_fs_update());
}

}  // namespace
