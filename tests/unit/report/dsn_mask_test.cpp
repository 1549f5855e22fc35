// DSN parsing and the store protocol's URL and header; the masking of secrets in event texts.
#include "report/dsn.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "report/event.h"

namespace tilvo::report {
namespace {

TEST(Dsn, StoreUrlAndAuthHeader) {
    struct Case {
        const char* dsn;
        const char* store_url;
        const char* auth;
    };
    const Case cases[] = {
        {"https://0123456789abcdef0123456789abcdef:fedcba9876543210fedcba9876543210@o1.ingest.example.test/5",
         "https://o1.ingest.example.test/api/5/store/",
         "Sentry sentry_version=7, sentry_client=c/1, sentry_key=0123456789abcdef0123456789abcdef, "
         "sentry_secret=fedcba9876543210fedcba9876543210"},
        {"http://abc@127.0.0.1:9000/prefix/sub/77", "http://127.0.0.1:9000/prefix/sub/api/77/store/",
         "Sentry sentry_version=7, sentry_client=c/1, sentry_key=abc"},
        {"https://abc:@host.test/3/?x=1", "https://host.test/api/3/store/",
         "Sentry sentry_version=7, sentry_client=c/1, sentry_key=abc"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.dsn);
        Dsn d = parse_dsn(c.dsn);
        EXPECT_EQ(d.store_url(), c.store_url);
        EXPECT_EQ(d.auth_header("c", "1"), c.auth);
    }
}

TEST(Dsn, MalformedDsnsAreRefusedWithoutTheirText) {
    for (const char* bad : {"", "abc", "ftp://k@h/1", "https://h/1", "https://@h/1", "https://k@h", "https://k@h/",
                            "https://k@h/x", "https://k@/1", "https://k@:80/1", "https://k@h/1\r\nX-Evil: 1",
                            "https://k@h/a b/1"}) {
        SCOPED_TRACE(bad);
        try {
            parse_dsn(bad);
            ADD_FAILURE() << "accepted";
        } catch (const std::invalid_argument& e) {
            EXPECT_EQ(std::string(e.what()), "Invalid DSN");
        }
    }
}

TEST(Mask, SecretsInEveryShape) {
    struct Case {
        const char* in;
        const char* out;
    };
    const Case cases[] = {
        {"GET /tilvo/oauth?access_token=abc123&device_id=d", "GET /tilvo/oauth?access_token=********&device_id=d"},
        {"{\"lock_token\": \"L-1\", \"path\": \"/a\"}", "{\"lock_token\": \"********\", \"path\": \"/a\"}"},
        {"{'lock_token': 'L-1', 'local_user_id': 3}", "{'lock_token': '********', 'local_user_id': 3}"},
        {"OAUTH oauth_token=T-9,oauth_version=2.0", "OAUTH oauth_token=********,oauth_version=2.0"},
        {"Cookie: a=1; b=2\nnext line", "Cookie: ********\nnext line"},
        {"Set-Cookie: s=1; Path=/", "Set-Cookie: ********"},
        {"\"cookies\": {\"sid\": \"x}y\", \"n\": {\"d\": 1}}, \"user\": \"u\"",
         "\"cookies\": ********, \"user\": \"u\""},
        {"ACCESS_TOKEN = 'q\\'w' rest", "ACCESS_TOKEN = '********' rest"},
        {"Cookies parameter is missing", "Cookies parameter is missing"},
        {"lock_token missing", "lock_token missing"},
        {"password:", "password:"},
    };
    for (const Case& c : cases) EXPECT_EQ(mask_secrets(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace tilvo::report
