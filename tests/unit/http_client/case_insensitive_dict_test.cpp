#include "http_client/case_insensitive_dict.h"

#include <gtest/gtest.h>

#include "http_client/http_client.h"

namespace tilvo::http_client {
namespace {

using Items = std::vector<std::pair<std::string, std::string>>;

Items items(const CaseInsensitiveDict& d) { return Items(d.begin(), d.end()); }

TEST(HttpCaseInsensitiveDict, LaterWriteReplacesValueAndCaseButKeepsPosition) {
    CaseInsensitiveDict d;
    d.set("Retry-After", "5");
    d.set("Content-Type", "text/plain");
    d.set("retry-after", "7");
    EXPECT_EQ(items(d), (Items{{"retry-after", "7"}, {"Content-Type", "text/plain"}}));
    EXPECT_EQ(d.get("RETRY-AFTER"), "7");
    EXPECT_TRUE(d.contains("content-TYPE"));
    EXPECT_EQ(d.get("missing"), std::nullopt);
    EXPECT_EQ(d.lower_items(), (Items{{"retry-after", "7"}, {"content-type", "text/plain"}}));

    EXPECT_TRUE(d.erase("RETRY-after"));
    EXPECT_FALSE(d.erase("retry-after"));
    d.set("X-New", "1");
    EXPECT_EQ(items(d), (Items{{"Content-Type", "text/plain"}, {"X-New", "1"}}));
    EXPECT_EQ(d.get("x-new"), "1");
}

TEST(HttpCaseInsensitiveDict, EqualityCopyAndTextForm) {
    CaseInsensitiveDict a{{"A", "1"}, {"b", "2"}};
    EXPECT_TRUE(a == (CaseInsensitiveDict{{"B", "2"}, {"a", "1"}}));
    EXPECT_TRUE(a == (std::map<std::string, std::string>{{"a", "1"}, {"B", "2"}}));
    EXPECT_TRUE(a == (Items{{"b", "2"}, {"a", "1"}}));
    EXPECT_FALSE(a == (CaseInsensitiveDict{{"a", "1"}, {"b", "3"}}));
    EXPECT_FALSE(a == (CaseInsensitiveDict{{"a", "1"}}));
    CaseInsensitiveDict copy = a.copy();
    copy.set("a", "9");
    EXPECT_EQ(a.get("a"), "1");
    EXPECT_EQ((CaseInsensitiveDict{{"Content-Type", "text/plain"}, {"X-It's", "a\\b"}}).to_string(),
              "{'Content-Type': 'text/plain', 'X-It\\'s': 'a\\\\b'}");
    EXPECT_EQ(CaseInsensitiveDict().to_string(), "{}");
}

TEST(HttpHeaderCallback, CollectsNamesAsReceivedAndTrimmedValues) {
    HeaderCallback cb;
    for (const char* line : {"HTTP/1.1 200 OK\r\n", "Retry-After: 5\r\n", "X-Pad:   spaced out  \r\n",
                             "X-Odd : v\r\n", "X-Empty:\r\n", "X-Colon: a:b\r\n", "retry-after: 7\r\n", "\r\n"}) {
        cb.collect(line);
    }
    EXPECT_EQ(items(cb.headers), (Items{{"retry-after", "7"},
                                        {"X-Pad", "spaced out"},
                                        {"X-Odd ", "v"},
                                        {"X-Empty", ""},
                                        {"X-Colon", "a:b"}}));
    EXPECT_EQ(cb.headers.get("RETRY-AFTER"), "7");
    EXPECT_EQ(cb.headers.get("X-Odd"), std::nullopt);  // the space before the colon is part of the name
}

TEST(HttpCookieString, NameEqualsValueJoinedInOrder) {
    EXPECT_EQ(build_cookie_string(Cookies{{"a", "1"}, {"b", "2"}}), "a=1; b=2");
    EXPECT_EQ(build_cookie_string(Cookies{{"z", "x y"}, {"a", "=;"}}), "z=x y; a==;");  // no quoting
    EXPECT_EQ(build_cookie_string(Cookies{}), "");
    EXPECT_EQ(build_cookie_string(std::nullopt), std::nullopt);
}

TEST(HttpOAuth2, ReplacesExactSpellingInPlaceOrAppends) {
    OAuth2 auth("tok");
    EXPECT_EQ(auth.header_value(), "OAUTH oauth_token=tok,oauth_version=2.0");

    Request r(HTTPMethods::GET, RequestData{}, nullptr, Headers{{"Authorization", "old"}, {"X", "1"}}, std::nullopt,
              false, std::nullopt, true);
    auth.apply(r);
    EXPECT_EQ(r.headers, (Headers{{"Authorization", "OAUTH oauth_token=tok,oauth_version=2.0"}, {"X", "1"}}));

    Request s(HTTPMethods::GET, RequestData{}, nullptr, Headers{{"authorization", "old"}}, std::nullopt, false,
              std::nullopt, true);
    auth.apply(s);
    EXPECT_EQ(s.headers, (Headers{{"authorization", "old"}, {"Authorization", "OAUTH oauth_token=tok,oauth_version=2.0"}}));
}

}  // namespace
}  // namespace tilvo::http_client
