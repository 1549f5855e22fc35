#include "util/clock.h"

#include <gtest/gtest.h>

#include <ctime>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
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

// ---- ClockCondition ------------------------------------------------------------------------------

namespace {

bool eventually(const std::function<bool()>& cond) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!cond()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return true;
}

struct ManualProcessClock {
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(1000.0);
    ManualProcessClock() { set_clock_for_tests(clock); }
    ~ManualProcessClock() { set_clock_for_tests(nullptr); }
};

}  // namespace

TEST(UtilClockCondition, ManualDeadlineEndsOnlyWhenTheClockGetsThere) {
    ManualProcessClock pc;
    ClockCondition cond;
    std::recursive_mutex m;
    auto waiter = std::async(std::launch::async, [&] {
        std::unique_lock<std::recursive_mutex> lock(m);
        return cond.wait_until(lock, 1005.0);
    });
    ASSERT_TRUE(eventually([&] { return cond.idle(); }));
    pc.clock->set(1004.9);
    ASSERT_TRUE(eventually([&] { return cond.idle(); }));  // looked at 1004.9 and waits on
    EXPECT_EQ(waiter.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
    pc.clock->advance(0.1);
    ASSERT_EQ(waiter.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_FALSE(waiter.get());  // timed out, not notified
    // The lock is held again on return, and released with the guard.
    EXPECT_TRUE(m.try_lock());
    m.unlock();
}

TEST(UtilClockCondition, NotifyEndsTimedAndUntimedWaits) {
    ManualProcessClock pc;
    for (std::optional<double> deadline : {std::optional<double>(2000.0), std::optional<double>()}) {
        ClockCondition cond;
        std::mutex m;
        auto waiter = std::async(std::launch::async, [&] {
            std::unique_lock<std::mutex> lock(m);
            return cond.wait_until(lock, deadline);
        });
        ASSERT_TRUE(eventually([&] { return cond.idle(); }));
        pc.clock->advance(10);  // no deadline reached: still waiting
        ASSERT_TRUE(eventually([&] { return cond.idle(); }));
        {
            std::lock_guard<std::mutex> l(m);
            cond.notify_all();
            EXPECT_FALSE(cond.idle());  // notified, even before the waiter ran
        }
        ASSERT_EQ(waiter.wait_for(std::chrono::seconds(10)), std::future_status::ready);
        EXPECT_TRUE(waiter.get());
    }
}

TEST(UtilClockCondition, PassedDeadlineReturnsAtOnceOnEitherClock) {
    {
        ManualProcessClock pc;
        ClockCondition cond;
        std::mutex m;
        std::unique_lock<std::mutex> lock(m);
        EXPECT_FALSE(cond.wait_until(lock, 999.0));
        EXPECT_FALSE(cond.wait_until(lock, 1000.0));
        EXPECT_TRUE(lock.owns_lock());
    }
    ClockCondition cond;
    std::mutex m;
    std::unique_lock<std::mutex> lock(m);
    EXPECT_FALSE(cond.wait_until(lock, tilvo::util::clock().now() - 1));
}
