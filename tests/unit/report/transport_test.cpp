// Delivery of error events: sampling, the offline buffer, the budget, the rate-limit pause, the
// judgement of the store's answer, the override fields and switching off and on.
#include "report/transport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <random>
#include <thread>

#include "const/report_const.h"
#include "report_fixture.h"

namespace tilvo::report {
namespace {

using testing::StoreFixture;
using Json = nlohmann::ordered_json;
namespace rc = report_const;

// The platform tag of this build's system ("" for Linux, which the reports do not name).
#ifdef _WIN32
constexpr const char* PLATFORM_TAG = "Windows";
#else
constexpr const char* PLATFORM_TAG = "";
#endif

Json event_named(int i) { return Json{{"logentry", Json{{"message", "event " + std::to_string(i)}}}}; }
std::string name_of(const Json& posted) { return posted["logentry"]["message"].get<std::string>(); }

class Transport : public StoreFixture {
protected:
    void SetUp() override {
        StoreFixture::SetUp();
        t.update_dsn(dsn());
        t.set_sample_rate(1.0);
    }

    std::atomic<bool> online{true};
    std::atomic<int> online_asked{0};
    std::function<double()> random = [] { return 0.0; };
    RQSentryTransport t{[this] {
                            ++online_asked;
                            return online.load();
                        },
                        std::nullopt, diags.logger(), [this] { return random(); }};

    // Switches reporting off from another thread while the process clock, on which the wait for
    // the queue runs, moves on in 0.5 s steps; true once the switch has returned.
    bool switch_off_while_the_clock_runs() {
        std::atomic<bool> switched{false};
        std::thread off([&] {
            t.update_dsn(std::nullopt);
            switched = true;
        });
        const bool ended = test_support::eventually([&] {
            clock->advance(0.5);
            return switched.load();
        });
        off.join();
        return ended;
    }
};

TEST(Throttle, BudgetOfFiftyReplenishedOnThe600SecondGrid) {
    test_support::ScopedClock clock{1700000000.0};  // 200 s past a grid point
    ReplenishThrottleMixin th;
    th.init_throttling();
    for (int i = 0; i < 50; ++i) EXPECT_FALSE(th.throttle_message()) << i;
    EXPECT_TRUE(th.throttle_message());
    EXPECT_EQ(th.last_sent_message(), 1699999800);
    clock->advance(399);  // still inside the step
    EXPECT_TRUE(th.throttle_message());
    clock->advance(1);  // the grid point: one more
    EXPECT_FALSE(th.throttle_message());
    EXPECT_TRUE(th.throttle_message());
    EXPECT_EQ(th.last_sent_message(), 1700000400);

    // A long quiet time fills the budget to 50, never above.
    clock->advance(50.0 * 600 * 3);
    for (int i = 0; i < 50; ++i) EXPECT_FALSE(th.throttle_message()) << i;
    EXPECT_TRUE(th.throttle_message());
    EXPECT_EQ(th.message_cap(), 0);

    // A clock set back lowers the budget.
    clock->advance(50.0 * 600);
    EXPECT_FALSE(th.throttle_message());
    EXPECT_EQ(th.message_cap(), 49);
    clock->advance(-1);
    EXPECT_FALSE(th.throttle_message());
    EXPECT_EQ(th.message_cap(), 47);
}

TEST_F(Transport, FiftyOneEventsInOneStepPostFiftyThenOneMoreAfterTheGridPoint) {
    for (int i = 0; i < 51; ++i) t.capture_event(event_named(i));
    drain(t);
    auto events = posted();
    ASSERT_EQ(events.size(), 50u);
    EXPECT_EQ(name_of(events.front()), "event 0");
    EXPECT_EQ(name_of(events.back()), "event 49");
    EXPECT_TRUE(diags.all().empty());  // the 51st went without a diagnostic

    clock->set(NEXT_GRID - 1);
    t.capture_event(event_named(100));
    drain(t);
    EXPECT_EQ(posted().size(), 50u);
    clock->set(NEXT_GRID);
    t.capture_event(event_named(101));
    t.capture_event(event_named(102));
    drain(t);
    events = posted();
    ASSERT_EQ(events.size(), 51u);
    EXPECT_EQ(name_of(events.back()), "event 101");
}

TEST_F(Transport, PostedEventsCarryTheOverridesAndTheStoreHeaders) {
    Json own = event_named(1);
    own["release"] = "9.9";
    own["server_name"] = "somewhere";
    own["extra"] = Json{{"th_name", "worker"}, {"build_ver", "old"}};
    t.capture_event(own);
    t.capture_event(event_named(2));  // without "extra"
    drain(t);
    t.update_user_info("alice", "acme");
    t.capture_event(event_named(3));
    drain(t);

    auto events = posted();
    ASSERT_EQ(events.size(), 3u);
    for (const auto& e : events) {
        EXPECT_EQ(e["release"], "2.4.2");
        EXPECT_TRUE(e["server_name"].is_null());
        for (const char* key : {"os_version", "os_arch", "start_time", "build_ver"}) EXPECT_TRUE(e["extra"].contains(key)) << key;
        EXPECT_EQ(e["extra"]["build_ver"], "2.4.2.83");
        EXPECT_EQ(e["extra"]["start_time"], "2023-11-14 22:13:20");  // the clock at construction, UTC
        EXPECT_EQ(e["tags"]["platform"], PLATFORM_TAG);
    }
    EXPECT_EQ(events[0]["extra"]["th_name"], "worker");
    EXPECT_EQ(events[0]["user"], (Json{{"username", "NOT_SET"}}));
    EXPECT_EQ(events[1]["tags"]["domain"], "NOT_SET");
    EXPECT_EQ(events[2]["user"], (Json{{"username", "alice"}}));
    EXPECT_EQ(events[2]["tags"], (Json{{"domain", "acme"}, {"platform", PLATFORM_TAG}}));

    const auto rec = store.requests_to(testing::STORE_PATH).front();
    EXPECT_EQ(rec.header("X-Sentry-Auth"),
              "Sentry sentry_version=7, sentry_client=tilvo-report/1.0.0, sentry_key=" + std::string(testing::KEY));
    EXPECT_EQ(rec.header("Content-Type"), "application/json");
    EXPECT_FALSE(rec.header("Authorization"));
}

TEST_F(Transport, TooManyRequestsPausesForRetryAfterOrThreeHundredSeconds) {
    struct Case {
        const char* name;
        fakes::HeaderList headers;
        double pause;  // 0: none
    };
    const Case cases[] = {
        {"seconds", {{"Retry-After", "120"}}, 120},
        {"no header", {}, 300},
        {"unusable", {{"Retry-After", "soon"}}, 300},
        {"past date", {{"Retry-After", "Wed, 21 Oct 2015 07:28:00 GMT"}}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        store.reset();
        store.route({.method = "POST", .path = testing::STORE_PATH, .responses = {{.status = 429, .headers = c.headers, .body = "{}"}, {.status = 200, .body = "{}"}}});
        diags.clear();
        const double t0 = clock->now();
        t.capture_event(event_named(1));
        drain(t);
        EXPECT_EQ(diags.count("Sentry ratelimit hit, discarding events for: ", log::Level::info), 1);
        if (c.pause > 0) {
            EXPECT_EQ(t.disabled_until(), t0 + c.pause);
            clock->set(t0 + c.pause - 1);
            t.capture_event(event_named(2));
            drain(t);
            EXPECT_EQ(posted().size(), 1u);
            EXPECT_EQ(diags.count(rc::MSG_DISCARDING_RATE_LIMIT, log::Level::debug), 1);
            clock->set(t0 + c.pause);
        }
        t.capture_event(event_named(3));
        drain(t);
        auto events = posted();
        ASSERT_EQ(events.size(), 2u);
        EXPECT_EQ(name_of(events[1]), "event 3");
        EXPECT_FALSE(t.disabled_until());
        clock->advance(600);  // a fresh budget step for the next case
    }
}

TEST_F(Transport, StatusJudgement) {
    struct Case {
        int status;
        log::Level level;
        std::string diagnostic;  // empty: none
    };
    const Case cases[] = {
        {200, log::Level::debug, ""},
        {202, log::Level::debug, ""},
        {408, log::Level::debug, "Discarding sentry event, network unavailable: 408"},
        {500, log::Level::warning, "Unexpected sentry response: 500"},
        {302, log::Level::warning, "Unexpected sentry response: 302"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.status);
        store.route({.method = "POST", .path = testing::STORE_PATH, .status = c.status, .redirect_to = std::nullopt});
        diags.clear();
        t.capture_event(event_named(c.status));
        drain(t);
        auto lines = diags.all();
        if (c.diagnostic.empty()) {
            EXPECT_TRUE(lines.empty());
        } else {
            ASSERT_EQ(lines.size(), 1u);
            EXPECT_EQ(lines[0].text, c.diagnostic);
            EXPECT_EQ(lines[0].level, c.level);
        }
        EXPECT_FALSE(t.disabled_until());
    }
}

TEST_F(Transport, SampleRateDecidesWhichEventsReachTheWorker) {
    online = false;  // nothing is posted; every event that reaches the worker asks once
    std::mt19937_64 seeded(12345);
    random = [&seeded] { return std::uniform_real_distribution<double>(0.0, 1.0)(seeded); };
    auto reached = [&](double rate, int n) {
        t.set_sample_rate(rate);
        online_asked = 0;
        for (int i = 0; i < n; ++i) {
            t.capture_event(event_named(i));
            if (i % 50 == 49) drain(t);  // stay below the worker's queue bound
        }
        drain(t);
        return online_asked.load();
    };
    const int half = reached(0.5, 1000);
    EXPECT_GT(half, 440);
    EXPECT_LT(half, 560);
    EXPECT_EQ(reached(1.0, 200), 200);
    EXPECT_EQ(reached(0.0, 200), 0);
}

TEST_F(Transport, OfflineBufferOfFiveIsDeliveredInOrderBeforeTheNextEvent) {
    online = false;
    for (int i = 1; i <= 7; ++i) t.capture_event(event_named(i));
    drain(t);
    EXPECT_TRUE(posted().empty());
    EXPECT_EQ(t.offline_count(), 5u);
    online = true;
    t.capture_event(event_named(8));
    drain(t);
    std::vector<std::string> names;
    for (const auto& e : posted()) names.push_back(name_of(e));
    EXPECT_EQ(names, (std::vector<std::string>{"event 1", "event 2", "event 3", "event 4", "event 5", "event 8"}));
    EXPECT_EQ(t.offline_count(), 0u);
}

TEST_F(Transport, SwitchingOffWhileEventsAreQueuedWaitsAtMostThreeSecondsThenOnAgain) {
    store.route({.method = "POST", .path = testing::STORE_PATH, .status = 200, .delay = 1.0});
    for (int i = 1; i <= 3; ++i) t.capture_event(event_named(i));
    ASSERT_TRUE(test_support::eventually([&] { return t.worker().pending() == 2; }));  // event 1 in flight

    // Moving the process clock past 3 s ends the wait while the first delivery is still in flight.
    EXPECT_TRUE(switch_off_while_the_clock_runs());
    EXPECT_FALSE(t.enabled());
    // The queued deliveries run after the switch and fail, each with the info diagnostic.
    ASSERT_TRUE(test_support::eventually(
        [&] { return diags.count("Error occured while delivering a Sentry event. Original exception ", log::Level::info) == 2; }));
    EXPECT_LE(posted().size(), 1u);
    t.capture_event(event_named(4));  // off: dropped at once
    EXPECT_FALSE(t.worker().is_alive());

    store.route({.method = "POST", .path = testing::STORE_PATH, .status = 200});
    t.update_dsn(dsn());
    t.capture_event(event_named(5));
    drain(t);
    ASSERT_FALSE(posted().empty());
    EXPECT_EQ(name_of(posted().back()), "event 5");
}

TEST(Worker, AThreadStartedAfterAShutdownWaitsForTheOldOne) {
    BackgroundWorker w;
    std::mutex m;
    std::condition_variable cv;
    bool release = false;
    std::atomic<int> running{0}, most{0}, second_ran{0};
    auto track = [&] {
        const int now = ++running;
        int seen = most.load();
        while (now > seen && !most.compare_exchange_weak(seen, now)) {
        }
    };
    ASSERT_TRUE(w.submit([&] {
        track();
        std::unique_lock<std::mutex> lock(m);
        cv.wait(lock, [&] { return release; });
        --running;
    }));
    ASSERT_TRUE(test_support::eventually([&] { return running.load() == 1; }));
    EXPECT_FALSE(w.shutdown(0.0)) << "the first task still runs: the shutdown stops waiting";
    ASSERT_TRUE(w.submit([&] {
        track();
        ++second_ran;
        --running;
    }));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(second_ran.load(), 0) << "the new thread ran a task while the old one still ran one";
    {
        std::lock_guard<std::mutex> lock(m);
        release = true;
    }
    cv.notify_all();
    ASSERT_TRUE(test_support::eventually([&] { return second_ran.load() == 1; }));
    EXPECT_EQ(most.load(), 1);
}

TEST_F(Transport, OffAndOnAgainWhileADeliveryHangsNeverDeliversOnTwoThreads) {
    // The store answers late: switching off stops waiting after 3 s of the process clock while
    // the delivery still runs; switching on again then queues more events at once.
    store.route({.method = "POST", .path = testing::STORE_PATH, .status = 200, .delay = 0.5});
    for (int round = 0; round < 3; ++round) {
        for (int i = 0; i < 3; ++i) t.capture_event(event_named(round * 10 + i));
        ASSERT_TRUE(test_support::eventually([&] { return t.worker().pending() < 3; }));
        EXPECT_TRUE(switch_off_while_the_clock_runs());
        t.update_dsn(dsn());
    }
    for (int i = 0; i < 3; ++i) t.capture_event(event_named(100 + i));
    drain(t);
    // Under ThreadSanitizer this shows any overlap of two workers on the budget and the pause.
    ASSERT_FALSE(posted().empty());
    EXPECT_EQ(name_of(posted().back()), "event 102");
}

TEST_F(Transport, SecondDsnChangesNothingAndABadOneStaysOff) {
    t.update_dsn("http://" + std::string(testing::KEY) + "@127.0.0.1:1/7");
    t.capture_event(event_named(1));
    drain(t);
    EXPECT_EQ(posted().size(), 1u);  // still the first DSN

    RQSentryTransport bad(nullptr, std::nullopt, diags.logger());
    diags.clear();
    bad.update_dsn("not a dsn with a secret: hunter2");
    EXPECT_FALSE(bad.enabled());
    ASSERT_EQ(diags.all().size(), 1u);
    EXPECT_EQ(diags.all()[0].level, log::Level::warning);
    EXPECT_EQ(diags.all()[0].text.find("hunter2"), std::string::npos);
}

}  // namespace
}  // namespace tilvo::report
