#include "api/url.h"

#include <gtest/gtest.h>

#include "const/api_const.h"

namespace tilvo::api {
namespace {

struct UrlCase {
    const char* name;
    const char* url_template;
    const char* base;
    const char* api;
    const char* path;
    const char* expected;
};

void PrintTo(const UrlCase& c, std::ostream* os) { *os << c.name; }

class ApiBuildUrlTest : public ::testing::TestWithParam<UrlCase> {};

TEST_P(ApiBuildUrlTest, FillsTemplate) {
    const UrlCase& c = GetParam();
    EXPECT_EQ(build_url(c.url_template, c.base, c.api, c.path, "dev-id"), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Table, ApiBuildUrlTest,
    ::testing::Values(
        UrlCase{"SchemeLessBaseGetsHttps", api_const::URL_UPLOAD_DOWNLOAD, "acme.example.test",
                api_const::API_PRIVATE, "/Shared/My File.docx",
                "https://acme.example.test/api/v1/fs-content/Shared/My%20File.docx"},
        UrlCase{"DevelopmentSegment", api_const::URL_UPLOAD_DOWNLOAD, "acme.example.test", api_const::API_PUBLIC,
                "/Shared/My File.docx", "https://acme.example.test/public-api/v1/fs-content/Shared/My%20File.docx"},
        UrlCase{"HttpKept", api_const::URL_LOCK_UNLOCK, "http://127.0.0.1:8080", api_const::API_PRIVATE, "/a.txt",
                "http://127.0.0.1:8080/api/v1/fs/a.txt"},
        UrlCase{"HttpsKept", api_const::URL_FILE_METADATA, "https://acme.example.test", api_const::API_PRIVATE,
                "/ignored", "https://acme.example.test/rest/public/1.0/fsi"},
        UrlCase{"TrailingSlashKept", api_const::URL_SERVER_SETTINGS, "acme.example.test/", api_const::API_PRIVATE,
                "", "https://acme.example.test//v5/settings"},
        UrlCase{"NonAsciiAsUtf8", api_const::URL_UPLOAD_DOWNLOAD, "acme.example.test", api_const::API_PRIVATE,
                "/Gr\xC3\xBC\xC3\x9F""e/~a_b-c.d/\xE2\x82\xAC+?#%.txt",
                "https://acme.example.test/api/v1/fs-content/Gr%C3%BC%C3%9Fe/~a_b-c.d/%E2%82%AC%2B%3F%23%25.txt"},
        UrlCase{"DeviceId", api_const::URL_DEVICE_TRACKING, "acme.example.test", api_const::API_PRIVATE, "",
                "https://acme.example.test/rest/public/1.0/device/dev-id"},
        UrlCase{"BracesInValuesStay", api_const::URL_LOCK_UNLOCK, "h{api}", api_const::API_PRIVATE, "/{uuid}",
                "https://h{api}/api/v1/fs/%7Buuid%7D"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ApiPercentEncodeTest, KeepsOnlyUnreservedBytes) {
    EXPECT_EQ(percent_encode("AZaz09_.-~/"), "AZaz09_.-~/");
    EXPECT_EQ(percent_encode(" !*'();:@&=+$,"), "%20%21%2A%27%28%29%3B%3A%40%26%3D%2B%24%2C");
    EXPECT_EQ(percent_encode(std::string("\x00\xFF", 2)), "%00%FF");
}

}  // namespace
}  // namespace tilvo::api
