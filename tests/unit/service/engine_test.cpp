#include "service/engine.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

using namespace tilvo::service;

TEST(Engine, HooksRunByPriorityAndBlockReturnsAfterStop) {
    Engine engine;
    std::mutex m;
    std::vector<std::string> order;
    auto note = [&](std::string s) {
        std::lock_guard<std::mutex> lock(m);
        order.push_back(std::move(s));
    };
    engine.subscribe("tray", 80, [&] { note("start tray"); }, [&] { note("stop tray"); });
    engine.subscribe("server", Engine::LISTENER_PRIORITY, [&] { note("start server"); }, [&] { note("stop server"); });
    engine.subscribe("early", 10, [&] { note("start early"); }, nullptr);
    engine.start();
    std::thread stopper([&] { engine.stop(); });
    engine.block();
    stopper.join();
    EXPECT_EQ(order, (std::vector<std::string>{"start early", "start server", "start tray", "stop tray",
                                               "stop server"}));
}

TEST(Engine, PeriodicTaskWaitsItsPeriodAndNeverOverlaps) {
    Engine engine;
    std::atomic<int> calls{0}, running{0}, overlap{0};
    engine.add_periodic("fast", 0.02, [&] {
        if (running.fetch_add(1) != 0) ++overlap;
        std::this_thread::sleep_for(std::chrono::milliseconds(30));  // longer than the period
        ++calls;
        --running;
    });
    std::atomic<int> slow_calls{0};
    engine.add_periodic("slow", 3600, [&] { ++slow_calls; });
    std::atomic<int> throwing_calls{0};
    engine.add_periodic("throws", 0.02, [&] {
        ++throwing_calls;
        throw std::runtime_error("task failure");
    });
    engine.start();
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while ((calls < 3 || throwing_calls < 3) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    engine.stop();
    EXPECT_GE(calls.load(), 3);
    EXPECT_GE(throwing_calls.load(), 3) << "a throwing call does not end its task";
    EXPECT_EQ(overlap.load(), 0);
    EXPECT_EQ(slow_calls.load(), 0) << "the first call comes one period after the start";
}
