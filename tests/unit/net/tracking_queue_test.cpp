// The queue of hand-over tracking posts: one thread whatever the number of calls, at most one
// waiting call per key, the latest one.
#include "net/tracking.h"

#include <gtest/gtest.h>

#include <dirent.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "support/eventually.h"

namespace {

int thread_count() {
    int n = 0;
    if (DIR* d = ::opendir("/proc/self/task")) {
        while (dirent* e = ::readdir(d)) n += e->d_name[0] != '.';
        ::closedir(d);
    }
    return n;
}

TEST(TrackingQueue, OneThreadAndTheLatestCallPerKeyWhileACallHangs) {
#ifdef _WIN32
    GTEST_SKIP() << "the threads are counted in /proc/self/task";
#endif
    tilvo::net::TrackingQueue q;
    std::mutex m;
    std::condition_variable cv;
    bool release = false;
    std::vector<std::string> ran;
    auto record = [&](std::string what) {
        std::lock_guard<std::mutex> lock(m);
        ran.push_back(std::move(what));
    };
    const int before = thread_count();
    q.submit("alice", [&] {
        record("alice hangs");
        std::unique_lock<std::mutex> lock(m);
        cv.wait(lock, [&] { return release; });
    });
    ASSERT_TRUE(tilvo::test_support::eventually([&] {
        std::lock_guard<std::mutex> lock(m);
        return !ran.empty();
    }));
    for (int i = 0; i < 200; ++i) {
        q.submit("bob", [&, i] { record("bob " + std::to_string(i)); });
        q.submit("alice", [&, i] { record("alice " + std::to_string(i)); });
    }
    EXPECT_EQ(thread_count(), before + 1) << "one worker, however many calls";
    EXPECT_EQ(q.pending(), 2u);
    {
        std::lock_guard<std::mutex> lock(m);
        release = true;
    }
    cv.notify_all();
    ASSERT_TRUE(tilvo::test_support::eventually([&] { return q.pending() == 0 && [&] {
        std::lock_guard<std::mutex> lock(m);
        return ran.size() == 3;
    }(); }));
    std::lock_guard<std::mutex> lock(m);
    EXPECT_EQ(ran, (std::vector<std::string>{"alice hangs", "bob 199", "alice 199"}));
}

TEST(TrackingQueue, AThrowingCallDoesNotStopTheWorker) {
    tilvo::net::TrackingQueue q;
    std::atomic<int> after{0};
    q.submit("a", [] { throw std::runtime_error("server away"); });
    q.submit("b", [&] { ++after; });
    EXPECT_TRUE(tilvo::test_support::eventually([&] { return after.load() == 1; }));
}

}  // namespace
