// The one-shot timer on the manual clock.
#include "util/timer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>

#include "support/eventually.h"
#include "support/scoped_clock.h"

namespace tilvo::util {
namespace {

TEST(OneShotTimer, CallsOnceAtItsDeadlineUnlessCancelled) {
    test_support::ScopedClock clock{1000.0};
    std::atomic<int> calls{0};
    auto timer = OneShotTimer::start(5, [&calls] { ++calls; });
    auto cancelled = OneShotTimer::start(5, [&calls] { calls += 100; });
    auto throwing = OneShotTimer::start(5, [] { throw std::runtime_error("x"); });
    EXPECT_EQ(timer->deadline(), 1005.0);
    ASSERT_TRUE(test_support::eventually([&] { return timer->is_waiting() && cancelled->is_waiting(); }));
    clock->advance(4.5);
    ASSERT_TRUE(test_support::eventually([&] { return timer->is_waiting(); }));
    EXPECT_EQ(calls, 0);
    cancelled->cancel();
    clock->advance(0.5);
    ASSERT_TRUE(test_support::eventually([&] { return calls == 1 && throwing->fired(); }));
    EXPECT_TRUE(timer->fired());
    EXPECT_FALSE(cancelled->fired());
    clock->advance(100);
    EXPECT_EQ(calls, 1);
}

}  // namespace
}  // namespace tilvo::util
