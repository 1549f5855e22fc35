#include "api/cfs.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdexcept>
#include <vector>

#include "api_fixture.h"
#include "const/api_const.h"

namespace tilvo::api {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Pair;
using testing::ApiFixture;

constexpr const char* USER = "alice";
constexpr const char* URL = "acme.example.test";
constexpr const char* DEVICE = "0b7c6a52-3f0e-4d55-9c1e-2a4f6d8e9b10";

class ApiPelnorTest : public ApiFixture {};

TEST_F(ApiPelnorTest, ConstructionReadsTheUserStateFromTheDatabase) {
    add_user(USER, URL, DEVICE, "tok-1", R"({"sid": "s1", "n": 5, "csrf": "c2"})");
    Pelnor client(USER, URL, false);
    EXPECT_EQ(client.user(), USER);
    EXPECT_EQ(client.cfs_url(), URL);
    EXPECT_EQ(client.uuid(), DEVICE);
    EXPECT_EQ(client.api(), api_const::API_PRIVATE);
    EXPECT_THAT(client.cookies(), ElementsAre(Pair("sid", "s1"), Pair("n", "5"), Pair("csrf", "c2")));
    EXPECT_EQ(client.timeout(), 4);
    EXPECT_EQ(client.failed_attempts(), 0);
    EXPECT_FALSE(client.last_error_time());
    EXPECT_FALSE(client.waiting_time());

    Pelnor dev(USER, URL, true);
    EXPECT_EQ(dev.api(), api_const::API_PUBLIC);
    EXPECT_EQ(dev.get_url(api_const::URL_UPLOAD_DOWNLOAD, "/Shared/My File.docx"),
              "https://acme.example.test/public-api/v1/fs-content/Shared/My%20File.docx");
    EXPECT_EQ(dev.get_url(api_const::URL_DEVICE_TRACKING),
              std::string("https://acme.example.test/rest/public/1.0/device/") + DEVICE);
}

TEST_F(ApiPelnorTest, ConstructionWithoutStoredCookiesHasNone) {
    add_user(USER, URL, DEVICE);
    Pelnor client(USER, URL, false);
    EXPECT_TRUE(client.cookies().empty());
}

TEST_F(ApiPelnorTest, ConstructionWithoutTokenFailsAndLogs) {
    add_user(USER, URL, DEVICE, std::nullopt);
    try {
        Pelnor client(USER, URL, false);
        FAIL() << "no failure";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), api_const::ERR_NO_OAUTH_TOKEN);
    }
    EXPECT_THAT(error_log(), HasSubstr("oauth token not found in database for user: alice acme.example.test"));
}

TEST_F(ApiPelnorTest, SetCookiesReplacesTheMapOrLeavesItOnBadText) {
    add_user(USER, URL, DEVICE, "tok", R"({"old": "1"})");
    Pelnor client(USER, URL, false);
    client.set_cookies(R"({"b": "2", "a": "1", "t": true})");
    EXPECT_THAT(client.cookies(), ElementsAre(Pair("b", "2"), Pair("a", "1"), Pair("t", "true")));

    EXPECT_ANY_THROW(client.set_cookies("{not json"));
    EXPECT_ANY_THROW(client.set_cookies(R"(["a"])"));
    EXPECT_EQ(client.cookies().size(), 3u);

    client.set_cookies("{}");
    EXPECT_TRUE(client.cookies().empty());
}

TEST_F(ApiPelnorTest, CookieValuesAndTokenNeverReachTheLog) {
    add_user(USER, URL, DEVICE, "tok-very-secret", R"({"sid": "cookie-very-secret"})");
    Pelnor client(USER, URL, false);
    client.set_cookies(R"({"sid": "cookie-also-secret"})");
    client.increase_timeout();
    (void)client.retries_exceeded();
    const std::string log_text = error_log();
    EXPECT_THAT(log_text, ::testing::Not(HasSubstr("very-secret")));
    EXPECT_THAT(log_text, ::testing::Not(HasSubstr("also-secret")));
}

// The waits after each consecutive failure and whether the retries are then exhausted.
struct BackoffCase {
    const char* name;
    const char* config;  // "config.txt", empty for the defaults
    std::vector<long long> waits;
};

void PrintTo(const BackoffCase& c, std::ostream* os) { *os << c.name; }

class ApiBackoffTest : public ApiFixture, public ::testing::WithParamInterface<BackoffCase> {};

TEST_P(ApiBackoffTest, WaitsDoubleUpToTheIntervalAndRetriesEndAtTheTenthFailure) {
    const BackoffCase& c = GetParam();
    if (*c.config) write_config(c.config);
    add_user(USER, URL, DEVICE);
    Pelnor client(USER, URL, false);

    for (std::size_t i = 0; i < c.waits.size(); ++i) {
        SCOPED_TRACE(i + 1);
        client.increase_timeout();
        const double failed_at = clock_->now();
        EXPECT_EQ(client.last_error_time(), failed_at);
        EXPECT_EQ(client.failed_attempts(), static_cast<int>(i + 1));
        EXPECT_EQ(client.retry_wait(), c.waits[i]);
        // The wait is strict: still waiting just before it ends, free to go when it ends.
        clock_->advance(static_cast<double>(c.waits[i]) - 0.001);
        EXPECT_TRUE(client.waiting_time());
        clock_->advance(0.001);
        EXPECT_FALSE(client.waiting_time());
        EXPECT_EQ(client.retries_exceeded(), i + 1 >= 10);
    }
    EXPECT_THAT(error_log(), HasSubstr("Retry after 8 seconds: acme.example.test"));
    EXPECT_THAT(error_log(), HasSubstr("Retry no. 10"));

    client.reset_connection();
    EXPECT_EQ(client.timeout(), 4);
    EXPECT_EQ(client.failed_attempts(), 0);
    EXPECT_FALSE(client.last_error_time());
    EXPECT_FALSE(client.waiting_time());
    EXPECT_FALSE(client.retries_exceeded());
    client.increase_timeout();
    EXPECT_EQ(client.retry_wait(), 8);
}

INSTANTIATE_TEST_SUITE_P(
    Table, ApiBackoffTest,
    ::testing::Values(BackoffCase{"Default1800", "", {8, 16, 32, 64, 128, 256, 512, 1024, 1800, 1800}},
                      BackoffCase{"Interval60", "retry_connection_interval = 60\n", {8, 16, 32, 60, 60, 60, 60, 60, 60, 60}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ApiPelnorTest, ManyFailuresNeverOverflowTheStep) {
    add_user(USER, URL, DEVICE);
    Pelnor client(USER, URL, false);
    for (int i = 0; i < 200; ++i) client.increase_timeout();
    EXPECT_GT(client.timeout(), 0);
    EXPECT_EQ(client.retry_wait(), 1800);
    EXPECT_TRUE(client.retries_exceeded());
}

}  // namespace
}  // namespace tilvo::api
