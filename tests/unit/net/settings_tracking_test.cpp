// Device tracking and the server settings refresh against two fake file servers, a real state
// database and the error reporter's own object.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "api/api.h"
#include "const/report_const.h"
#include "db/db.h"
#include "db/secret.h"
#include "fakes/fake_server.h"
#include "net/server_settings.h"
#include "net/tracking.h"
#include "report/sentry_service.h"
#include "support/eventually.h"
#include "support/private_home.h"
#include "util/timer.h"

namespace tilvo::net {
namespace {

using Json = nlohmann::ordered_json;

class BackgroundPasses : public ::testing::Test {
protected:
    void SetUp() override {
        api::reset_cache_for_tests();
        settings_answer(a, R"({"settings": {"sentrySampleRate": 0.3}})");
        settings_answer(b, R"({"settings": {"sentrySampleRate": 0.6}})");
        for (auto* s : {&a, &b}) s->route({.method = "POST", .path = "*", .status = 200, .body = "{}"});
    }
    void TearDown() override {
        if (settings) settings->stop();
        api::reset_cache_for_tests();
    }

    static void settings_answer(fakes::FakeFileServer& server, const std::string& body, int status = 200) {
        server.route({.method = "GET", .path = "/v5/settings", .status = status, .body = body});
    }
    void add_user(const std::string& user, const std::string& url, const std::string& device, bool token = true) {
        ASSERT_TRUE(db::add_cfs_user(user, url, device));
        if (token) db::update_user_with_device_id("tok-" + user, device);
    }
    // alice on A ("127" as domain), bob on B reached as localhost ("localhost:<port>").
    void two_users() {
        add_user("alice", a.base_url(), "dev-a");
        add_user("bob", b_url, "dev-b");
    }
    std::string user() { return reporter.transport().override_fields()["user"]["username"]; }
    std::string domain() { return reporter.transport().override_fields()["tags"]["domain"]; }
    std::shared_ptr<ServerSettings> make_settings() {
        settings = std::make_shared<ServerSettings>(&reporter);
        return settings;
    }

    test_support::PrivateHome state;
    fakes::FakeFileServer a, b;
    const std::string b_url = "http://localhost:" + std::to_string(b.port());
    report::SentryService reporter{report::SentrySettings{"http://k@127.0.0.1:1/1", "", report_const::ENV_PROD}};
    std::shared_ptr<ServerSettings> settings;
};

TEST_F(BackgroundPasses, SettingsPassAppliesEachUserInTurnAndArmsTheNextPass) {
    add_user("carol", a.base_url(), "dev-c", /*token=*/false);  // no client can be made
    two_users();
    make_settings()->run();

    EXPECT_EQ(reporter.sample_rate(), 0.6);
    EXPECT_EQ(user(), "bob");
    EXPECT_EQ(domain(), "localhost:" + std::to_string(b.port()));
    EXPECT_EQ(a.requests_to("/v5/settings").size(), 1u);
    EXPECT_EQ(b.requests_to("/v5/settings").size(), 1u);
    EXPECT_TRUE(state.logs.has("Error occurred while updating server settings: Unable to get oauth token"));

    auto timer = settings->next_timer();
    ASSERT_TRUE(timer);
    EXPECT_EQ(timer->deadline(), state.clock->now() + ServerSettings::APPLY_SETTINGS_INTERVAL);
    ASSERT_TRUE(test_support::eventually([&] { return timer->is_waiting(); }));
    state.clock->advance(ServerSettings::APPLY_SETTINGS_INTERVAL - 1);
    ASSERT_TRUE(test_support::eventually([&] { return timer->is_waiting(); }));
    EXPECT_EQ(a.requests_to("/v5/settings").size(), 1u);
    state.clock->advance(1);
    ASSERT_TRUE(test_support::eventually([&] { return b.requests_to("/v5/settings").size() == 2u; }));
    // The second pass armed the third, counted from its own end.
    ASSERT_TRUE(test_support::eventually([&] { return settings->next_timer() != timer; }));
    EXPECT_EQ(settings->next_timer()->deadline(), state.clock->now() + ServerSettings::APPLY_SETTINGS_INTERVAL);
}

TEST_F(BackgroundPasses, UnreadableTokensFailTheirUsersNotThePasses) {
    two_users();
    // The key that protected the tokens is gone: every token is unreadable.
    db::reset_for_tests(state.database.path(),
                        std::make_shared<db::AesGcmProtector>(std::vector<std::string>{db::random_bytes(32)}));
    state.logs.clear();
    make_settings()->run();
    EXPECT_TRUE(settings->next_timer());
    const std::string failed = "Error occurred while updating server settings: protected value failed authentication";
    EXPECT_EQ(state.logs.messages(), (std::vector<std::string>{failed, failed}));
    EXPECT_NO_THROW(Tracking().run());
    EXPECT_GE(state.logs.index_of_prefix("Error occurred while sending tracking info: "), 0);
    EXPECT_TRUE(a.requests().empty());
}

TEST_F(BackgroundPasses, NoUsersOnlyArmsTheTimer) {
    make_settings()->run();
    EXPECT_TRUE(settings->next_timer());
    EXPECT_EQ(reporter.sample_rate(), 0.0);
    EXPECT_TRUE(a.requests().empty());
}

TEST_F(BackgroundPasses, FailedSettingsKeepTheRateButStillTellTheUser) {
    two_users();
    make_settings()->run();
    ASSERT_EQ(reporter.sample_rate(), 0.6);
    settings_answer(a, "", 500);
    settings_answer(b, "not json");
    // A base URL without "//" gives no domain; it is reached (and refused) at once.
    add_user("dave", "127.0.0.1:" + std::to_string(b.port()), "dev-d");
    state.clock->advance(1);
    settings->run();
    EXPECT_EQ(reporter.sample_rate(), 0.6);
    EXPECT_EQ(b.requests_to("/v5/settings").size(), 2u);
    // dave was refreshed last but gave no domain: bob's values stay.
    EXPECT_EQ(user(), "bob");
}

TEST_F(BackgroundPasses, SampleRateValuesThatAreNoRate) {
    struct Case {
        const char* settings;
        double expect;
        bool warned;
    };
    const Case cases[] = {
        {R"({"sentrySampleRate": 0.25})", 0.25, false},
        {R"({"other": 1})", 0.25, false},
        {R"({"sentrySampleRate": "0.5"})", 0.25, true},
        {R"({"sentrySampleRate": 1.5})", 0.25, true},
        {R"({"sentrySampleRate": -0.1})", 0.25, true},
        {R"({"sentrySampleRate": true})", 0.25, true},
        {R"({"sentrySampleRate": null})", 0.25, true},
        {R"({"sentrySampleRate": 1})", 1.0, false},
        {R"({"sentrySampleRate": 0})", 0.0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.settings);
        state.logs.clear();
        ServerSettings::_update_sentry_sample_rate(Json::parse(c.settings), reporter);
        EXPECT_EQ(reporter.sample_rate(), c.expect);
        EXPECT_EQ(state.logs.index_of_prefix("Ignoring sentrySampleRate ") >= 0, c.warned);
    }
    state.logs.clear();
    ServerSettings::_update_sentry_sample_rate(Json::parse(R"({"sentrySampleRate": ")" + std::string(500, 'x') + "\"}"),
                                               reporter);
    ASSERT_EQ(state.logs.records().size(), 1u);
    EXPECT_LT(state.logs.records()[0].message.size(), 150u);
}

TEST_F(BackgroundPasses, TrackingPostsTheDeviceRecordToEveryStoredUsersServer) {
    add_user("carol", a.base_url(), "dev-c", /*token=*/false);
    two_users();
    Tracking().run();
    auto to_a = a.requests_to("/rest/public/1.0/device/dev-a");
    auto to_b = b.requests_to("/rest/public/1.0/device/dev-b");
    ASSERT_EQ(to_a.size(), 1u);
    ASSERT_EQ(to_b.size(), 1u);
    EXPECT_EQ(Json::parse(to_a[0].body.value_or("{}"))["clientVersion"], "2.4.2.83");
    EXPECT_TRUE(state.logs.has("Error occurred while sending tracking info: Unable to get oauth token"));
    EXPECT_TRUE(a.requests_to("/rest/public/1.0/device/dev-c").empty());
}

TEST_F(BackgroundPasses, TrackingWithoutUsersPostsNothing) {
    Tracking().run();
    EXPECT_TRUE(a.requests().empty());
    EXPECT_EQ(api::cache_size(), 0u);
}

}  // namespace
}  // namespace tilvo::net
