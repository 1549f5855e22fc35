// The error reporter as a sink of the log: dormant until a positive sample rate, the switch of
// the DSN, the test environment, and the events built from logged errors.
#include "report/sentry_service.h"

#include <gtest/gtest.h>
#ifdef _WIN32
#include <windows.h>
#endif

#include <cstdint>
#include <cstdio>
#include <regex>
#include <set>
#include <thread>
#include <stdexcept>

#include "const/client_const.h"
#include "platform/thread.h"
#include "report_fixture.h"
#include "util/config.h"
#include "support/log_capture.h"
#include "support/temp_home.h"

namespace tilvo::report {

// With external linkage, so that its name is among the exported symbols.
[[gnu::noinline]] void log_from_a_helper() { log::error("Failed to open {0}", client_const::CTX_MONITOR, "report.docx"); }
// One of the service's own exceptions, thrown two calls away from where it is logged.
[[gnu::noinline]] void throw_from_a_helper() { throw util::ConfigError("config line 3 is malformed"); }
[[gnu::noinline]] void call_the_thrower() {
    throw_from_a_helper();
    std::puts("");  // not a tail call
}

namespace {

using testing::StoreFixture;
using Json = nlohmann::ordered_json;
using client_const::CTX_MONITOR;

// The logging dispatch, where every reported stack ends.
const void* const LOG_WRITE = reinterpret_cast<const void*>(
    static_cast<void (*)(log::Level, std::string_view, std::string_view, const log::FormatArgs&, bool)>(&log::write));

// Whether a reported frame lies within `function`: by the function's name where frames carry
// names (exported symbols), by module and offset where they carry only those (Windows: the
// offset falls in the function's own entry of this executable's unwind table).
bool frame_in(const Json& frame, const char* name, const void* function) {
#ifdef _WIN32
    (void)name;
    wchar_t own[MAX_PATH] = {0};
    ::GetModuleFileNameW(nullptr, own, MAX_PATH);
    const std::wstring path(own);
    const std::wstring file = path.substr(path.find_last_of(L"\\/") + 1);
    if (frame["module"].get<std::string>() != std::string(file.begin(), file.end())) return false;
    const auto base = reinterpret_cast<std::uintptr_t>(::GetModuleHandleW(nullptr));
    const DWORD64 pc = base + std::stoull(frame["instruction_addr"].get<std::string>(), nullptr, 16);
    DWORD64 image = 0;
    const PRUNTIME_FUNCTION entry = ::RtlLookupFunctionEntry(pc - 1, &image, nullptr);  // a return address
    return entry && image + entry->BeginAddress == reinterpret_cast<std::uintptr_t>(function);
#else
    (void)function;
    return frame["function"].get<std::string>().find(name) != std::string::npos;
#endif
}

class Service : public StoreFixture {
protected:
    void SetUp() override {
        StoreFixture::SetUp();
        log::add_error_sink(service);
    }

    // Enables reporting at rate 1 and returns the events posted for what `log_something` logs.
    std::vector<Json> events_of(const std::function<void()>& log_something) {
        service->update_sample_rate(1.0);
        log_something();
        drain(service->transport());
        auto events = posted();
        for (const auto& e : events) testing::expect_event_fields(e);
        return events;
    }

    test_support::LogCapture logs;
    std::shared_ptr<SentryService> service = std::make_shared<SentryService>(
        SentrySettings{dsn(), "", report_const::ENV_PROD}, nullptr, std::nullopt, diags.logger(), [] { return 0.0; });
};


TEST_F(Service, DormantUntilAPositiveSampleRate) {
    log::error("before any settings", CTX_MONITOR);
    EXPECT_FALSE(service->has_hub());
    EXPECT_FALSE(service->transport().worker().is_alive());

    service->update_sample_rate(0.25);
    EXPECT_TRUE(service->filter({}));
    EXPECT_EQ(service->dsn(), dsn());
    EXPECT_EQ(service->transport().sample_rate(), 0.25);
    EXPECT_EQ(diags.count("Updating sentry sample rate to 0.25"), 1);
    EXPECT_EQ(diags.count("Updating sentry DSN - enabling remote error logging (config update)"), 1);

    service->update_sample_rate(0.25);  // unchanged: nothing happens
    EXPECT_EQ(diags.all().size(), 2u);

    service->update_sample_rate(0);
    EXPECT_FALSE(service->filter({}));
    EXPECT_EQ(service->dsn(), std::nullopt);
    EXPECT_FALSE(service->transport().enabled());
    EXPECT_EQ(diags.count("Disablig sentry remote error logging (config update)"), 1);
    log::error("while disabled", CTX_MONITOR);

    service->update_sample_rate(0.5);
    EXPECT_TRUE(service->filter({}));
    EXPECT_EQ(service->dsn(), dsn());
    EXPECT_TRUE(service->transport().enabled());
    // "init" only ever raises the rate.
    service->update_sample_rate(0.4, report_const::REASON_INIT);
    EXPECT_EQ(service->sample_rate(), 0.5);

    service->update_sample_rate(1.0);
    drain(service->transport());
    EXPECT_TRUE(posted().empty());  // nothing logged before reached the store
}

TEST_F(Service, TestEnvironmentReportsEverythingAndAnEmptyDsnStaysOff) {
    testing::Diagnostics qa_diags;
    SentryService qa(SentrySettings{"http://a@h/1", dsn(), report_const::ENV_QA}, nullptr, std::nullopt,
                     qa_diags.logger());
    EXPECT_TRUE(qa.is_test_env());
    qa.update_sample_rate(0);
    EXPECT_EQ(qa.sample_rate(), 1.0);
    EXPECT_EQ(qa.dsn(), dsn());
    EXPECT_EQ(qa_diags.count("Updating sentry DSN - enabling remote error logging (config update) QS-US"), 1);

    // The installation's default: no DSN at all.
    SentryService none(SentrySettings{}, nullptr, std::nullopt, qa_diags.logger());
    none.update_sample_rate(0.3);
    EXPECT_FALSE(none.filter({}));
    EXPECT_FALSE(none.transport().enabled());
}

TEST_F(Service, ErrorWithoutExceptionCarriesTheLogEntryThreadAndSevenFramesOfTheLoggingCall) {
    auto events = events_of([] {
        log_from_a_helper();
        log::warn("a warning is not reported", CTX_MONITOR);
    });
    ASSERT_EQ(events.size(), 1u);
    const Json& e = events[0];
    EXPECT_TRUE(std::regex_match(e["event_id"].get<std::string>(), std::regex("[0-9a-f]{32}")));
    EXPECT_TRUE(std::regex_match(e["timestamp"].get<std::string>(), std::regex(R"(2023-11-14T22:13:20\.\d{6}Z)")));
    EXPECT_EQ(e["level"], "error");
    EXPECT_EQ(e["platform"], "native");
    EXPECT_EQ(e["sdk"]["name"], "tilvo-report");
    const std::string message = e["logentry"]["message"];
    EXPECT_TRUE(std::regex_match(message, std::regex(R"(\[\d\d/\w{3}/\d{4}:\d\d:\d\d:\d\d\] MONITOR Failed to open report\.docx)")))
        << message;
    EXPECT_EQ(e["logentry"]["params"], Json::array());
    EXPECT_FALSE(e["extra"]["th_name"].get<std::string>().empty());
    EXPECT_FALSE(e.contains("exception"));

    const Json& frames = e["stacktrace"]["frames"];
    ASSERT_EQ(frames.size(), 7u);
    // Outermost first; the innermost is the log's dispatch, and the logging function lies within.
    EXPECT_TRUE(frame_in(frames[6], "tilvo::log::write", LOG_WRITE)) << frames.dump();
    bool helper_found = false;
    for (const auto& f : frames) {
        helper_found = helper_found || frame_in(f, "log_from_a_helper", reinterpret_cast<const void*>(&log_from_a_helper));
        EXPECT_TRUE(f.contains("module"));
        EXPECT_EQ(f["instruction_addr"].get<std::string>().rfind("0x", 0), 0u);
    }
    EXPECT_TRUE(helper_found) << frames.dump(1);
}

TEST_F(Service, ExceptionChainListsTheLoggedExceptionThenItsCauses) {
    auto events = events_of([] {
        try {
            try {
                try {
                    throw std::runtime_error("disk gone");
                } catch (...) {
                    std::throw_with_nested(std::invalid_argument("bad copy"));
                }
            } catch (...) {
                std::throw_with_nested(std::logic_error("upload failed"));
            }
        } catch (...) {
            log::exception("Upload of {0} failed", CTX_MONITOR, "a.txt");
        }
        try {
            throw std::runtime_error("handled");
        } catch (...) {
            log::error("error() attaches no exception", CTX_MONITOR);
        }
    });
    ASSERT_EQ(events.size(), 2u);
    const Json& values = events[0]["exception"]["values"];
    ASSERT_EQ(values.size(), 3u);
    EXPECT_EQ(values[0]["type"], "std::logic_error");
    EXPECT_EQ(values[0]["value"], "upload failed");
    EXPECT_EQ(values[0]["stacktrace"]["frames"].size(), 7u);
    EXPECT_EQ(values[1]["type"], "std::invalid_argument");
    EXPECT_EQ(values[1]["value"], "bad copy");
    EXPECT_EQ(values[2]["type"], "std::runtime_error");
    EXPECT_EQ(values[2]["value"], "disk gone");
    // Not the service's own exceptions: each carries the stack of the logging call.
    EXPECT_EQ(values[1]["stacktrace"], values[0]["stacktrace"]);
    EXPECT_EQ(values[2]["stacktrace"], values[0]["stacktrace"]);
    EXPECT_FALSE(events[0].contains("stacktrace"));

    EXPECT_FALSE(events[1].contains("exception"));
    EXPECT_EQ(events[1]["stacktrace"]["frames"].size(), 7u);
}

TEST_F(Service, OwnExceptionsCarryTheStackWhereTheyWereThrown) {
    auto events = events_of([] {
        try {
            call_the_thrower();
        } catch (...) {
            log::exception("Reading the configuration failed", CTX_MONITOR);
        }
    });
    ASSERT_EQ(events.size(), 1u);
    const Json& v = events[0]["exception"]["values"][0];
    EXPECT_EQ(v["type"], "tilvo::util::ConfigError");
    const Json& frames = v["stacktrace"]["frames"];
    ASSERT_EQ(frames.size(), 7u) << frames.dump(1);
    // Outermost first: the innermost frame is the function that threw, its caller just above.
    EXPECT_TRUE(frame_in(frames[6], "throw_from_a_helper", reinterpret_cast<const void*>(&throw_from_a_helper)))
        << frames.dump(1);
    EXPECT_TRUE(frame_in(frames[5], "call_the_thrower", reinterpret_cast<const void*>(&call_the_thrower))) << frames.dump(1);
    for (const auto& f : frames) EXPECT_FALSE(frame_in(f, "tilvo::log::write", LOG_WRITE));
    EXPECT_EQ(events[0]["logger"], "MONITOR");
}

TEST_F(Service, ThreadNameLoggerAndTextThatIsNotUtf8) {
    auto events = events_of([] {
        std::thread t([] {
            platform::set_thread_name("monitor");
            log::error("Cannot upload caf\xE9.txt", CTX_MONITOR);  // a Latin-1 file name
        });
        t.join();
    });
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0]["extra"]["th_name"], "monitor");
    EXPECT_EQ(events[0]["logger"], "MONITOR");
    const std::string message = events[0]["logentry"]["message"];
    EXPECT_NE(message.find("caf\xEF\xBF\xBD.txt"), std::string::npos) << message;
    // The posted text itself holds no lone surrogate escape.
    for (const auto& r : store.requests_to(testing::STORE_PATH)) {
        EXPECT_EQ(r.body.value_or("").find("\\udc"), std::string::npos);
    }
}

TEST_F(Service, NoTokenCookieOrLockTokenLeavesInAnEvent) {
    auto events = events_of([] {
        log::error("GET /tilvo/oauth?access_token=SECRET-OAUTH&device_id=dev-1 failed", CTX_MONITOR);
        try {
            throw std::runtime_error("{'lock_token': 'SECRET-LOCK', 'path': '/a.txt'} Cookie: sid=SECRET-COOKIE");
        } catch (...) {
            log::exception("lock failed: Authorization OAUTH oauth_token=SECRET-HEADER,oauth_version=2.0",
                           CTX_MONITOR);
        }
    });
    ASSERT_EQ(events.size(), 2u);
    const std::string all = events[0].dump() + events[1].dump();
    EXPECT_EQ(all.find("SECRET"), std::string::npos) << all;
    EXPECT_NE(all.find("device_id=dev-1"), std::string::npos);
    EXPECT_NE(all.find("'path': '/a.txt'"), std::string::npos);
}

TEST_F(Service, ThreadsLoggingAtOnceEachGiveOneWholeEvent) {
    service->update_sample_rate(1.0);
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&go, t] {
            while (!go) std::this_thread::yield();
            for (int i = 0; i < 10; ++i) log::error("thread {0} error {1}", CTX_MONITOR, t, i);
        });
    }
    threads.emplace_back([this, &go] {
        while (!go) std::this_thread::yield();
        for (int i = 0; i < 200; ++i) service->update_user_info("user" + std::to_string(i % 3), "acme");
    });
    go = true;
    for (auto& th : threads) th.join();
    drain(service->transport());

    std::set<std::string> seen;
    for (const auto& e : posted()) {
        const std::string m = e["logentry"]["message"];
        seen.insert(m.substr(m.find("MONITOR ") + 8));
        // A thread's stack may hold fewer than 7 frames; the innermost is the log's dispatch.
        const Json& frames = e["stacktrace"]["frames"];
        ASSERT_FALSE(frames.empty());
        EXPECT_LE(frames.size(), 7u);
        EXPECT_TRUE(frame_in(frames.back(), "tilvo::log::write", LOG_WRITE));
        EXPECT_TRUE(std::regex_match(e["user"]["username"].get<std::string>(), std::regex("NOT_SET|user[012]")));
    }
    EXPECT_EQ(seen.size(), 40u);
    EXPECT_EQ(posted().size(), 40u);
}

TEST_F(Service, UserInformationNeedsBothValues) {
    service->update_user_info("alice", std::nullopt);
    service->update_user_info("", "acme");
    service->update_user_info("alice", "");
    EXPECT_EQ(service->transport().override_fields()["user"]["username"], "NOT_SET");
    service->update_user_info("alice", "acme");
    EXPECT_EQ(service->transport().override_fields()["user"]["username"], "alice");
    EXPECT_EQ(service->transport().override_fields()["tags"]["domain"], "acme");
}

}  // namespace
}  // namespace tilvo::report

namespace tilvo::report {
namespace {

TEST(InstallationSettings, DsnsFromConfigAndTheTestEnvironmentFromRqSentryEnv) {
    test_support::TempHome home;
    struct Case {
        std::optional<std::string> env;
        const char* expect_env;
    };
    for (const Case& c : {Case{std::nullopt, "prod"}, Case{"qa", "qa"}, Case{"QA", "prod"}, Case{"qa ", "prod"}}) {
        SCOPED_TRACE(c.env.value_or("(unset)"));
        test_support::ScopedEnv env{{"RQ_SENTRY_ENV", c.env}};
        home.write_config("sentry_dsn_prod = https://p@prod.example.test/1\nsentry_dsn_qa = https://q@qa.example.test/2\n");
        SentrySettings s = installation_settings();
        EXPECT_EQ(s.env, c.expect_env);
        EXPECT_EQ(s.dsn(), s.env == "qa" ? "https://q@qa.example.test/2" : "https://p@prod.example.test/1");
        EXPECT_EQ(s.is_test_env(), s.env == "qa");
    }
    home.write_config("");
    SentrySettings none = installation_settings();
    EXPECT_EQ(none.dsn(), "");
}

}  // namespace
}  // namespace tilvo::report
