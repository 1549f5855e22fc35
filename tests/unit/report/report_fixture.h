#pragma once
// Shared pieces of the error reporter tests: a fake store endpoint (the project's fake server,
// a real HTTP server on 127.0.0.1), the manual clock, a recorder of the reporter's diagnostics
// and a way to wait until the delivery worker has run everything queued so far.
#include <functional>
#include <regex>
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "fakes/fake_server.h"
#include "log/log.h"
#include "report/transport.h"
#include "support/eventually.h"
#include "util/json.h"
#include "support/scoped_clock.h"

namespace tilvo::report::testing {

inline constexpr const char* KEY = "0123456789abcdef0123456789abcdef";
inline constexpr const char* STORE_PATH = "/api/42/store/";

struct Diagnostics {
    struct Line {
        log::Level level;
        std::string text;
    };
    mutable std::mutex mutex;
    std::vector<Line> lines;

    DiagnosticLogger logger() {
        return [this](log::Level level, const std::string& text) {
            std::lock_guard<std::mutex> lock(mutex);
            lines.push_back({level, text});
        };
    }
    std::vector<Line> all() const {
        std::lock_guard<std::mutex> lock(mutex);
        return lines;
    }
    int count(const std::string& prefix, std::optional<log::Level> level = std::nullopt) const {
        int n = 0;
        for (const auto& l : all()) {
            if (l.text.rfind(prefix, 0) == 0 && (!level || *level == l.level)) ++n;
        }
        return n;
    }
    void clear() {
        std::lock_guard<std::mutex> lock(mutex);
        lines.clear();
    }
};

// The fields every event of the service must carry for the store's readers, and text that is
// valid UTF-8 throughout (the store's strict parsers refuse anything else).
inline void expect_event_fields(const nlohmann::ordered_json& e) {
    const std::string shown = e.dump().substr(0, 300);
    ASSERT_TRUE(e.is_object()) << shown;
    ASSERT_TRUE(e.contains("event_id") && e["event_id"].is_string()) << shown;
    EXPECT_TRUE(std::regex_match(e["event_id"].get<std::string>(), std::regex("[0-9a-f]{32}"))) << shown;
    for (const char* key : {"timestamp", "level", "platform", "logger"}) {
        ASSERT_TRUE(e.contains(key) && e[key].is_string() && !e[key].get<std::string>().empty()) << key << " " << shown;
    }
    ASSERT_TRUE(e.contains("extra") && e["extra"].contains("th_name") && e["extra"]["th_name"].is_string()) << shown;
    EXPECT_FALSE(e["extra"]["th_name"].get<std::string>().empty()) << shown;
    auto frames_ok = [&shown](const nlohmann::ordered_json& st) {
        ASSERT_TRUE(st.contains("frames") && st["frames"].is_array() && !st["frames"].empty()) << shown;
        EXPECT_LE(st["frames"].size(), 7u) << shown;
    };
    if (e.contains("exception")) {
        ASSERT_TRUE(e["exception"]["values"].is_array() && !e["exception"]["values"].empty()) << shown;
        for (const auto& v : e["exception"]["values"]) {
            EXPECT_TRUE(v.contains("type") && v["type"].is_string()) << shown;
            EXPECT_TRUE(v.contains("value") && v["value"].is_string()) << shown;
            ASSERT_TRUE(v.contains("stacktrace")) << shown;
            frames_ok(v["stacktrace"]);
        }
    } else {
        ASSERT_TRUE(e.contains("stacktrace")) << shown;
        frames_ok(e["stacktrace"]);
    }
    std::function<void(const nlohmann::ordered_json&)> walk = [&](const nlohmann::ordered_json& v) {
        if (v.is_string()) {
            EXPECT_TRUE(util::is_valid_utf8(v.get_ref<const std::string&>())) << shown;
        }
        if (v.is_object()) {
            for (const auto& [k, m] : v.items()) {
                EXPECT_TRUE(util::is_valid_utf8(k)) << shown;
                walk(m);
            }
        }
        if (v.is_array()) {
            for (const auto& m : v) walk(m);
        }
    };
    walk(e);
}

class StoreFixture : public ::testing::Test {
protected:
    // 1700000000 lies 200 s after a multiple of 600: the next grid point is 400 s away.
    static constexpr double START = 1700000000.0;
    static constexpr double NEXT_GRID = 1700000400.0;

    void SetUp() override { store.route({.method = "POST", .path = STORE_PATH, .status = 200, .body = "{}"}); }

    std::string dsn() const { return "http://" + std::string(KEY) + "@127.0.0.1:" + std::to_string(store.port()) + "/42"; }

    // The events the store received, in arrival order.
    std::vector<nlohmann::ordered_json> posted() const {
        std::vector<nlohmann::ordered_json> out;
        for (const auto& r : store.requests_to(STORE_PATH)) out.push_back(nlohmann::ordered_json::parse(r.body.value_or("null")));
        return out;
    }

    // Waits until the worker has run every task queued before this call.
    static void drain(RQSentryTransport& t) {
        auto done = std::make_shared<std::atomic<bool>>(false);
        ASSERT_TRUE(t.worker().submit([done] { *done = true; }));
        ASSERT_TRUE(test_support::eventually([done] { return done->load(); }));
    }

    test_support::ScopedClock clock{START};
    fakes::FakeFileServer store;
    Diagnostics diags;
};

}  // namespace tilvo::report::testing
