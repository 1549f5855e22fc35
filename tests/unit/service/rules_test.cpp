// The pure rules of the endpoints: path validation, trusted origins, redirects, bodies.
#include <gtest/gtest.h>

#include "service/app.h"
#include "service/client.h"
#include "util/json.h"

using namespace tilvo::service;

TEST(ValidateCfsRequest, PathTable) {
    struct Case {
        const char* path;
        bool valid;
    };
    const Case cases[] = {
        {"/docs/report.docx", true}, {"/a", true},          {"//a/b.txt", true},
        {"/docs//report.docx", false}, {"/docs/./r.txt", false}, {"/docs/../r.txt", false},
        {"/docs/r.txt/", false},      {"/", false},             {"///a.txt", false},
        {"/../a.txt", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(validate_cfs_request(c.path, "https://files.example", "bob").empty(), c.valid) << c.path;
    }
    EXPECT_EQ(validate_cfs_request("/a.txt", "https://files.example", "").size(), 1u);
    EXPECT_EQ(validate_cfs_request("", "", "").size(), 2u) << "both records";
    EXPECT_EQ(tilvo::util::json_dumps(validate_cfs_request("/a.txt", "", "bob")[0]),
              "{\"code\": \"PARAMETER_MISSING_OR_INVALID\", \"msg\": \"Parameter missing or invalid\"}");
}

TEST(NormalizePath, HostRules) {
    EXPECT_EQ(normalize_path(""), ".");
    EXPECT_EQ(normalize_path("a/./b/../c/"), "a/c");
    EXPECT_EQ(normalize_path("../x"), "../x");
    EXPECT_EQ(normalize_path("//x"), "//x");
    EXPECT_EQ(normalize_path("///x"), "/x");
    EXPECT_EQ(normalize_path("/.."), "/");
    EXPECT_EQ(normalize_path("C:\\a\\\\b\\", true), "C:\\a\\b");
    EXPECT_EQ(normalize_path("/a/b", true), "\\a\\b");
}

TEST(TrustedOrigin, Table) {
    const std::vector<std::string> listed = {"https://files.acme.example", "http://intranet.local:8080"};
    struct Case {
        const char* origin;
        bool trusted;
    };
    const Case cases[] = {
        {"https://pelnor.com", true},
        {"https://eu.pelnor.com", true},
        {"https://eu.pelnor.com:8443", true},
        {"HTTPS://EU.PELNOR.COM", true},
        {"http://pelnor.com", false},
        {"https://evilpelnor.com", false},
        {"https://pelnor.com.evil.example", false},
        {"https://files.acme.example", true},
        {"https://files.acme.example/", true},
        {"http://intranet.local:8080", true},
        {"http://intranet.local", false},
        {"null", false},
        {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_trusted_origin(c.origin, "pelnor.com", listed), c.trusted) << c.origin;
}

TEST(SafeRedirect, Table) {
    EXPECT_TRUE(is_safe_redirect("/apps/files"));
    EXPECT_TRUE(is_safe_redirect("?dir=/x"));
    EXPECT_TRUE(is_safe_redirect("#frag"));
    EXPECT_FALSE(is_safe_redirect("//evil.example/x"));
    EXPECT_FALSE(is_safe_redirect("/\\evil.example"));
    EXPECT_FALSE(is_safe_redirect("@evil.example"));
    EXPECT_FALSE(is_safe_redirect(".evil.example"));
    EXPECT_FALSE(is_safe_redirect(""));
}

TEST(Bodies, FailureResponseAndUuid) {
    Json body = get_failure_response({error_record("C", "M")}, Json{{"device_id", "d"}});
    EXPECT_EQ(tilvo::util::json_dumps(body),
              "{\"status\": \"failure\", \"errors\": [{\"code\": \"C\", \"msg\": \"M\"}], \"data\": {\"device_id\": \"d\"}}");
    EXPECT_EQ(tilvo::util::json_dumps(get_failure_response({})), "{\"status\": \"failure\", \"errors\": []}");
    std::string id = generate_uuid();
    ASSERT_EQ(id.size(), 36u);
    EXPECT_EQ(id[14], '4');
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef-"), std::string::npos);
    EXPECT_NE(generate_uuid(), id);
}

TEST(ServerConfig, TlsOnlyWithCertificateAndKey) {
    ServerConfig with = get_server_config("c", "k", std::nullopt);
    EXPECT_EQ(with.host, "127.0.0.1");
    EXPECT_EQ(with.port, 9404);
    EXPECT_TRUE(with.tls());
    EXPECT_FALSE(with.ssl_certificate_chain);
    EXPECT_FALSE(get_server_config("c", std::nullopt, "chain").tls());
}
