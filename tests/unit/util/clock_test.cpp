#include "util/clock.h"

#include <gtest/gtest.h>

#include <ctime>
#include <thread>
#include <vector>

using namespace tilvo::util;

TEST(UtilManualClock, SetAndAdvance) {
    ManualClock c(100.0);
    EXPECT_DOUBLE_EQ(c.now(), 100.0);
    c.advance(2.5);
    EXPECT_DOUBLE_EQ(c.now(), 102.5);
    c.set(7.0);
    EXPECT_DOUBLE_EQ(c.now(), 7.0);
}

TEST(UtilManualClock, AdvanceFromManyThreads) {
    ManualClock c(0.0);
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&c] {
            for (int i = 0; i < 1000; ++i) c.advance(1.0);
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_DOUBLE_EQ(c.now(), 8000.0);
}

TEST(UtilProcessClock, ReplacedForTestsAndRestored) {
    const double real = tilvo::util::clock().now();
    EXPECT_NEAR(real, static_cast<double>(std::time(nullptr)), 5.0);

    auto manual = std::make_shared<ManualClock>(42.0);
    set_clock_for_tests(manual);
    EXPECT_DOUBLE_EQ(tilvo::util::clock().now(), 42.0);
    manual->advance(1.0);
    EXPECT_DOUBLE_EQ(tilvo::util::clock().now(), 43.0);

    set_clock_for_tests(nullptr);
    EXPECT_NEAR(tilvo::util::clock().now(), static_cast<double>(std::time(nullptr)), 5.0);
}
