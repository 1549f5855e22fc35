#include "http_client/retry.h"

#include <ctime>

#include <gtest/gtest.h>

#include "support/log_capture.h"
#include "support/scoped_clock.h"

namespace tilvo::http_client {
namespace {

// 2023-11-14 22:13:20 UTC.
constexpr double NOW = 1700000000.0;

TEST(HttpParseRetryHeader, NumbersDatesAndNonsense) {
    struct Case {
        std::optional<std::string> value;
        double now;
        long expected;
    };
    const Case cases[] = {
        {"120", NOW, 120},
        {"  120 \t", NOW, 120},
        {"-5", NOW, -5},
        {"+7", NOW, 7},
        {"0", NOW, 0},
        {"Tue, 14 Nov 2023 22:13:30 GMT", NOW, 10},
        {"Tue, 14 Nov 2023 22:13:30 GMT", NOW + 0.5, 9},     // the fraction is dropped
        {"Tue, 14 Nov 2023 22:13:30 +0500", NOW, 10},        // the zone is ignored: UTC
        {"14 Nov 2023 22:13:30 -0800", NOW, 10},             // no day name
        {"Tue, 14 Nov 2023 22:13:00 GMT", NOW, -20},         // in the past
        {"Tue, 14 Nov 2023 22:13:00 GMT", NOW - 0.5, -19},   // toward zero
        {"Wed, 15 Nov 2023 22:13:20 GMT", NOW, 86400},
        {"Tue, 14 Nov 23 22:13:30 GMT", NOW, 10},            // two-digit year
        {"soon", NOW, 0},
        {"12 apples", NOW, 0},
        {"1.5", NOW, 0},
        {"Tue, 32 Nov 2023 22:13:30 GMT", NOW, 0},
        {"Tue, 14 Nov 2023 25:13:30 GMT", NOW, 0},
        {"", NOW, 0},
        {std::nullopt, NOW, 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(parse_retry_header(c.value, c.now), c.expected) << (c.value ? *c.value : "<absent>");
    }
}

TEST(HttpParseRetryHeader, DateTenSecondsAheadOnTheProcessClock) {
    // The one-argument form reads the process clock: a manual one, so nothing depends on when
    // the test runs.
    test_support::ScopedClock clock(NOW + 0.25);
    const std::time_t ahead = static_cast<std::time_t>(NOW) + 10;
    std::tm tm{};
    gmtime_r(&ahead, &tm);
    char text[64];
    std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    const long got = parse_retry_header(std::string(text));
    EXPECT_EQ(got, parse_retry_header(std::string(text), NOW + 0.25));
    EXPECT_TRUE(got == 9 || got == 10) << got;
}

TEST(HttpParseRetryHeader, WarnsOnTheGeneralChannelOnlyForAnInvalidValue) {
    test_support::LogCapture logs;
    EXPECT_EQ(parse_retry_header(std::string(""), NOW), 0);
    EXPECT_EQ(parse_retry_header(std::nullopt, NOW), 0);
    EXPECT_EQ(parse_retry_header(std::string("30"), NOW), 30);
    EXPECT_EQ(logs.error_log().find("Retry-After"), std::string::npos) << logs.error_log();
    EXPECT_EQ(parse_retry_header(std::string("soon"), NOW), 0);
    EXPECT_NE(logs.error_log().find("Invalid Retry-After header value (soon): Using default sleep interval"),
              std::string::npos)
        << logs.error_log();
}

}  // namespace
}  // namespace tilvo::http_client
