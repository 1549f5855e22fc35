// The network monitor on a manual clock: the ping schedule, recovery, the callback and stop.
// The test moves the clock only once the monitor's thread is waiting and has looked at the
// latest time (is_waiting), so every step is deterministic and nothing sleeps.
#include "net/net_monitor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <future>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "support/eventually.h"
#include "support/log_capture.h"
#include "support/scoped_clock.h"

using namespace tilvo;
using test_support::eventually;

namespace {

constexpr double T0 = 1700000000.0;

// A scripted ping: answers from a list (the last answer repeats) and records the clock at
// each call.
struct ScriptedPing {
    std::mutex mutex;
    std::deque<bool> answers;
    bool last = true;
    std::vector<double> times;

    bool operator()() {
        std::lock_guard<std::mutex> l(mutex);
        times.push_back(util::clock().now());
        if (!answers.empty()) {
            last = answers.front();
            answers.pop_front();
        }
        return last;
    }
    std::size_t count() {
        std::lock_guard<std::mutex> l(mutex);
        return times.size();
    }
    std::vector<double> offsets() {
        std::lock_guard<std::mutex> l(mutex);
        std::vector<double> out;
        for (double t : times) out.push_back(t - T0);
        return out;
    }
};

struct Changes {
    std::mutex mutex;
    std::vector<bool> seen;
    void operator()(bool v) {
        std::lock_guard<std::mutex> l(mutex);
        seen.push_back(v);
    }
    std::vector<bool> get() {
        std::lock_guard<std::mutex> l(mutex);
        return seen;
    }
};

class NetMonitor : public ::testing::Test {
protected:
    test_support::LogCapture logs;
    test_support::ScopedClock clock{T0};
    ScriptedPing ping;
    Changes changes;

    std::unique_ptr<net::NetworkMonitor> make() {
        auto m = std::make_unique<net::NetworkMonitor>([this] { return ping(); },
                                                       [this](bool v) { changes(v); });
        m->start();
        return m;
    }
    // Moves the clock to T0 + offset once the thread has settled into its wait.
    void at(net::NetworkMonitor& m, double offset) {
        ASSERT_TRUE(eventually([&] { return m.is_waiting(); }));
        clock->set(T0 + offset);
    }
    // The clock reaches T0 + offset and the thread has looked at it and is waiting again.
    void settle_at(net::NetworkMonitor& m, double offset) {
        at(m, offset);
        ASSERT_TRUE(eventually([&] { return m.is_waiting(); }));
    }
};

TEST_F(NetMonitor, StartsOnlineAndNeverPingsWhileOnline) {
    auto m = make();
    EXPECT_TRUE(m->online());
    settle_at(*m, 3600);
    settle_at(*m, 7200);
    EXPECT_EQ(ping.count(), 0u);
    EXPECT_TRUE(changes.get().empty());
}

TEST_F(NetMonitor, ThreeGoodPingsThreeSecondsApartBringItBack) {
    auto m = make();
    settle_at(*m, 0);
    m->set_offline();
    EXPECT_FALSE(m->online());
    ASSERT_TRUE(eventually([&] { return ping.count() == 1; }));
    settle_at(*m, 2.999);  // just short of the interval: the thread looked and waits on
    EXPECT_EQ(ping.count(), 1u);
    at(*m, 3);
    ASSERT_TRUE(eventually([&] { return ping.count() == 2; }));
    settle_at(*m, 5.5);
    EXPECT_EQ(ping.count(), 2u);
    EXPECT_FALSE(m->online());
    at(*m, 6);
    ASSERT_TRUE(eventually([&] { return m->online(); }));
    EXPECT_EQ(ping.offsets(), (std::vector<double>{0, 3, 6}));
    // The flag is stored before the callback runs: wait for the callback too.
    ASSERT_TRUE(eventually([&] { return changes.get().size() == 2; }));
    EXPECT_EQ(changes.get(), (std::vector<bool>{false, true}));
    for (const char* line : {"Recovering network (successful ping request: 1/3)",
                             "Recovering network (successful ping request: 2/3)",
                             "Recovering network (successful ping request: 3/3)"}) {
        EXPECT_TRUE(logs.has(line)) << line;
    }
    // Back online: no more pings, however far the clock moves.
    settle_at(*m, 100);
    settle_at(*m, 1000);
    EXPECT_EQ(ping.count(), 3u);
}

TEST_F(NetMonitor, AFailureRestartsTheCountAndWaitsThirtySeconds) {
    ping.answers = {true, true, false, true, true, true};
    auto m = make();
    settle_at(*m, 0);
    m->set_offline();
    ASSERT_TRUE(eventually([&] { return ping.count() == 1; }));
    at(*m, 3);
    ASSERT_TRUE(eventually([&] { return ping.count() == 2; }));
    at(*m, 6);  // the failure
    ASSERT_TRUE(eventually([&] { return ping.count() == 3; }));
    settle_at(*m, 35.9);
    EXPECT_EQ(ping.count(), 3u);
    at(*m, 36);
    ASSERT_TRUE(eventually([&] { return ping.count() == 4; }));
    at(*m, 39);
    ASSERT_TRUE(eventually([&] { return ping.count() == 5; }));
    EXPECT_FALSE(m->online());
    at(*m, 42);
    ASSERT_TRUE(eventually([&] { return m->online(); }));
    EXPECT_EQ(ping.offsets(), (std::vector<double>{0, 3, 6, 36, 39, 42}));
    // The flag is stored before the callback runs: wait for the callback too.
    ASSERT_TRUE(eventually([&] { return changes.get().size() == 2; }));
    EXPECT_EQ(changes.get(), (std::vector<bool>{false, true}));
    // The count restarted after the failure: 1/3 and 2/3 appear twice, 3/3 once.
    auto msgs = logs.messages();
    EXPECT_EQ(std::count(msgs.begin(), msgs.end(), "Recovering network (successful ping request: 1/3)"), 2);
    EXPECT_EQ(std::count(msgs.begin(), msgs.end(), "Recovering network (successful ping request: 3/3)"), 1);
}

TEST_F(NetMonitor, SetOfflineWhileOfflineChangesNothing) {
    ping.answers = {false};
    auto m = make();
    settle_at(*m, 0);
    m->set_offline();
    ASSERT_TRUE(eventually([&] { return ping.count() == 1; }));
    settle_at(*m, 1);
    m->set_offline();
    m->set_offline();
    settle_at(*m, 2);
    EXPECT_EQ(changes.get(), (std::vector<bool>{false}));
    EXPECT_EQ(ping.count(), 1u);  // neither call woke a ping; the 30 s wait goes on
    at(*m, 30);
    ASSERT_TRUE(eventually([&] { return ping.count() == 2; }));
}

TEST_F(NetMonitor, GoingOfflineAgainAfterRecoveryStartsTheCountAfresh) {
    auto m = make();
    settle_at(*m, 0);
    m->set_offline();
    ASSERT_TRUE(eventually([&] { return ping.count() == 1; }));
    at(*m, 3);
    ASSERT_TRUE(eventually([&] { return ping.count() == 2; }));
    // Two good pings counted, then a new connection error from the loop's side.
    ASSERT_TRUE(eventually([&] { return m->is_waiting(); }));
    // (still offline: set_offline does nothing here, the count goes on)
    m->set_offline();
    at(*m, 6);
    ASSERT_TRUE(eventually([&] { return m->online(); }));
    // Offline once more: the counter was reset, so three new pings are needed.
    settle_at(*m, 10);
    m->set_offline();
    ASSERT_TRUE(eventually([&] { return ping.count() == 4; }));
    at(*m, 13);
    ASSERT_TRUE(eventually([&] { return ping.count() == 5; }));
    EXPECT_FALSE(m->online());
    at(*m, 16);
    ASSERT_TRUE(eventually([&] { return m->online(); }));
    EXPECT_EQ(ping.offsets(), (std::vector<double>{0, 3, 6, 10, 13, 16}));
    ASSERT_TRUE(eventually([&] { return changes.get().size() == 4; }));
    EXPECT_EQ(changes.get(), (std::vector<bool>{false, true, false, true}));
}

TEST_F(NetMonitor, StopEndsAWaitingThreadWithoutTheClockMoving) {
    auto m = make();
    settle_at(*m, 0);
    m->set_offline();
    ASSERT_TRUE(eventually([&] { return ping.count() == 1; }));
    ASSERT_TRUE(eventually([&] { return m->is_waiting(); }));
    auto done = std::async(std::launch::async, [&] {
        m->stop();
        m->join();
    });
    ASSERT_EQ(done.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    clock->advance(100);
    EXPECT_EQ(ping.count(), 1u);
}

TEST_F(NetMonitor, StopDuringAPingTakesEffectWhenThePingReturns) {
    std::promise<void> entered, release;
    auto released = release.get_future().share();
    std::atomic<int> pings{0};
    net::NetworkMonitor m([&] {
        if (pings.fetch_add(1) == 0) {
            entered.set_value();
            released.wait();
        }
        return false;
    });
    m.start();
    m.set_offline();
    entered.get_future().wait();
    auto stopper = std::async(std::launch::async, [&] { m.stop(); });
    // stop() needs the lock the ping holds; it cannot have finished yet.
    EXPECT_EQ(stopper.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
    release.set_value();
    ASSERT_EQ(stopper.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    m.join();
    EXPECT_EQ(pings.load(), 1);
}

TEST_F(NetMonitor, ARaisingCallbackIsLoggedAndTheChangeStands) {
    std::atomic<int> calls{0};
    net::NetworkMonitor m([this] { return ping(); }, [&](bool) {
        ++calls;
        throw std::runtime_error("callback broke");
    });
    m.start();
    m.set_offline();
    EXPECT_FALSE(m.online());
    ASSERT_TRUE(eventually([&] { return ping.count() == 1; }));
    at(m, 3);
    ASSERT_TRUE(eventually([&] { return ping.count() == 2; }));
    at(m, 6);
    ASSERT_TRUE(eventually([&] { return m.online(); }));
    // The flag is stored before the callback runs: wait for the second call and its warning.
    auto warnings = [&] {
        int n = 0;
        for (const auto& r : logs.records()) {
            if (r.message.rfind("Exception while calling callback: ", 0) == 0) {
                ++n;
                EXPECT_EQ(r.level, log::Level::warning);
                EXPECT_NE(r.message.find("callback broke"), std::string::npos) << r.message;
            }
        }
        return n;
    };
    ASSERT_TRUE(eventually([&] { return warnings() == 2; }));  // one per change
    EXPECT_EQ(calls.load(), 2);
    // The thread goes on: a new loss of the network is pinged at once.
    settle_at(m, 10);
    m.set_offline();
    ASSERT_TRUE(eventually([&] { return ping.count() == 4; }));
}

TEST_F(NetMonitor, ACallbackMayGoOfflineAgainFromInside) {
    // The lock is re-entrant: a callback that calls set_offline on the way back online
    // neither deadlocks nor loses the change.
    net::NetworkMonitor* self = nullptr;
    std::atomic<int> back_online{0};
    net::NetworkMonitor m([this] { return ping(); }, [&](bool v) {
        if (v && back_online.fetch_add(1) == 0) self->set_offline();
    });
    self = &m;
    m.start();
    m.set_offline();
    ASSERT_TRUE(eventually([&] { return ping.count() == 1; }));
    at(m, 3);
    ASSERT_TRUE(eventually([&] { return ping.count() == 2; }));
    at(m, 6);
    // Back online for a moment, then offline again from the callback: pinged at once.
    ASSERT_TRUE(eventually([&] { return ping.count() == 4; }));
    EXPECT_FALSE(m.online());
    EXPECT_EQ(ping.offsets(), (std::vector<double>{0, 3, 6, 6}));
}

TEST_F(NetMonitor, APingThatThrowsCountsAsFailed) {
    std::atomic<int> calls{0};
    net::NetworkMonitor m([&]() -> bool {
        if (calls.fetch_add(1) == 0) throw std::runtime_error("resolver exploded");
        return true;
    });
    m.start();
    m.set_offline();
    ASSERT_TRUE(eventually([&] { return calls.load() == 1; }));
    settle_at(m, 29);
    EXPECT_EQ(calls.load(), 1);  // waited like a failure, not like a success
    at(m, 30);
    ASSERT_TRUE(eventually([&] { return calls.load() == 2; }));
    EXPECT_GE(logs.index_of_prefix("Exception while pinging: "), 0);
}

TEST_F(NetMonitor, CustomScheduleAndCount) {
    net::NetworkMonitor m([this] { return ping(); }, [this](bool v) { changes(v); }, 5, 1, 2);
    m.start();
    m.set_offline();
    ASSERT_TRUE(eventually([&] { return ping.count() == 1; }));
    at(m, 1);
    ASSERT_TRUE(eventually([&] { return m.online(); }));
    EXPECT_EQ(ping.offsets(), (std::vector<double>{0, 1}));
    EXPECT_TRUE(logs.has("Recovering network (successful ping request: 2/2)"));
}

}  // namespace
