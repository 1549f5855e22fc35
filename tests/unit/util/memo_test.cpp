#include "util/memo.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <stdexcept>
#include <string>

using namespace tilvo::util;

TEST(UtilSynchronized, HoldsTheCallersLockAndReturnsTheResult) {
    std::mutex m;
    auto op = synchronized(m, [&m](int a, int b) {
        const bool free = m.try_lock();
        if (free) m.unlock();
        return free ? -1 : a + b;
    });
    EXPECT_EQ(op(2, 3), 5);
    EXPECT_TRUE(m.try_lock());  // released afterwards
    m.unlock();
}

TEST(UtilSynchronized, ReentrantLockAllowsNestedCalls) {
    std::recursive_mutex m;
    auto inner = synchronized(m, [] { return std::string("inner"); });
    auto outer = synchronized(m, [&inner] { return inner() + "+outer"; });
    EXPECT_EQ(outer(), "inner+outer");
}

TEST(UtilSynchronized, ReleasesTheLockWhenTheOperationThrows) {
    std::mutex m;
    auto op = synchronized(m, []() -> int { throw std::runtime_error("boom"); });
    EXPECT_THROW(op(), std::runtime_error);
    EXPECT_TRUE(m.try_lock());
    m.unlock();
}

TEST(UtilMemoize, RemembersByArgumentValues) {
    int calls = 0;
    auto twice = memoize([&calls](int x, std::string s) {
        ++calls;
        return s + std::to_string(2 * x);
    });
    EXPECT_EQ(twice(2, "a"), "a4");
    EXPECT_EQ(twice(2, "a"), "a4");
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(twice(2, "b"), "b4");
    EXPECT_EQ(twice(3, "a"), "a6");
    EXPECT_EQ(calls, 3);
    auto copy = twice;  // copies share the memo
    EXPECT_EQ(copy(3, "a"), "a6");
    EXPECT_EQ(calls, 3);
}

TEST(UtilMemoize, AFailedCallRemembersNothing) {
    int calls = 0;
    auto op = memoize([&calls](int x) {
        if (++calls == 1) throw std::runtime_error("first fails");
        return x;
    });
    EXPECT_THROW(op(1), std::runtime_error);
    EXPECT_EQ(op(1), 1);
    EXPECT_EQ(op(1), 1);
    EXPECT_EQ(calls, 2);
}

TEST(UtilCached, RunsOnceAndRetriesAfterAFailure) {
    int calls = 0;
    auto value = cached([&calls] {
        if (++calls == 1) throw std::runtime_error("first fails");
        std::string v = "v";
        v += std::to_string(calls);
        return v;
    });
    EXPECT_THROW(value(), std::runtime_error);
    EXPECT_EQ(value(), "v2");
    EXPECT_EQ(value(), "v2");
    EXPECT_EQ(calls, 2);
}
