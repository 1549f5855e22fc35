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
    for (const char* user : {"bob\nPELNOR FILE PATH: /x", "bob\r", "bob\t", "bob\x1b"}) {
        EXPECT_EQ(validate_cfs_request("/a.txt", "https://files.example", user).size(), 1u) << user;
    }
    EXPECT_EQ(validate_cfs_request("", "", "").size(), 2u) << "both records";
    EXPECT_EQ(tilvo::util::json_dumps(validate_cfs_request("/a.txt", "", "bob")[0]),
              "{\"code\": \"PARAMETER_MISSING_OR_INVALID\", \"msg\": \"Parameter missing or invalid\"}");
}

TEST(ValidateCfsRequest, ServerPathMustBeAbsoluteWithoutDotSegmentsOrControls) {
    using namespace std::string_literals;
    struct Case {
        std::string path;
        bool valid;
    };
    const Case cases[] = {
        {"/ok/file.txt", true},     {"/a..b/..c", true},     {"/.hidden/x...", true},
        {"/%2e%2e/x", true},        {"/caf\xC3\xA9.txt", true},
        {"a.txt", false},           {".", false},            {"..", false},
        {"../..", false},           {"../../private/admin/export", false},
        {"/a/../b.txt", false},     {"/./a", false},         {"/a/./b", false},
        {"/..", false},             {"/a/..", false},        {"/a/.", false},
        {"/a\x01b", false},         {"/a\nb", false},        {"/a\rb", false},
        {"/a\tb", false},           {"/a\x7f", false},       {"/a\0b"s, false},
        {"/a\x1f", false},
        // not UTF-8: never sent in another form
        {"/caf\xE9.txt", false},  {"/a\xC3", false},     {"/\xED\xA0\x80", false},
    };
    for (const auto& c : cases) {
        const auto errors = validate_cfs_request(c.path, "https://files.example", "bob");
        EXPECT_EQ(errors.empty(), c.valid) << c.path;
        if (!c.valid) {
            ASSERT_EQ(errors.size(), 1u) << c.path;
            EXPECT_EQ(errors[0]["code"], "INVALID_FILE_PATH") << c.path;
        }
    }
}

TEST(ValidateCfsRequest, BaseUrlAndRedirectRefuseControlCharacters) {
    using namespace std::string_literals;
    const std::string bad[] = {
        "\r\nSet-Cookie: sid=evil", "\nLocation: https://evil.example", "\t", "\x7f", "\0"s, "\x01", "\x1b[31m",
    };
    for (const auto& tail : bad) {
        const auto errors = validate_cfs_request("/a.txt", "https://files.example" + tail, "bob");
        ASSERT_EQ(errors.size(), 1u) << tail;
        EXPECT_EQ(errors[0]["code"], "PARAMETER_MISSING_OR_INVALID") << tail;
        EXPECT_FALSE(is_safe_redirect("/apps/files" + tail)) << tail;
        EXPECT_FALSE(is_safe_redirect("?dir=" + tail)) << tail;
    }
    EXPECT_TRUE(validate_cfs_request("/a.txt", "https://files.example:8443/base path", "bob").empty());
    EXPECT_TRUE(is_safe_redirect("/apps/files?dir=/a b&x=\xC3\xA9"));
}

namespace {

std::string nested(int levels, const std::string& inner) {
    return std::string(static_cast<std::size_t>(levels), '[') + inner + std::string(static_cast<std::size_t>(levels), ']');
}

std::string edit_json(const std::string& rest) {
    return R"({"type": "cfs", "fs_path": "/a.txt", "cfs_url": "https://f.example", "user": "bob")" + rest + "}";
}

}  // namespace

TEST(EditBody, ParseTable) {
    struct Case {
        std::string body;
        BodyFault fault;
    };
    const Case cases[] = {
        {edit_json(""), BodyFault::none},
        {edit_json(R"(, "cookies": {"sid": "x"})"), BodyFault::none},
        // the body object is the first level: cookies may hold 62 more arrays inside its object
        {edit_json(R"(, "cookies": {"k": )" + nested(62, "1") + "}"), BodyFault::none},
        {edit_json(R"(, "cookies": {"k": )" + nested(63, "1") + "}"), BodyFault::invalid_json},
        {edit_json(R"(, "cookies": )" + nested(10000, "")), BodyFault::invalid_json},
        {edit_json(R"(, "cookies": {"n": 1e999999})"), BodyFault::invalid_json},
        {"[1e999999]", BodyFault::invalid_json},
        {"{not json", BodyFault::invalid_json},
        {"", BodyFault::invalid_json},
        {"[1, 2]", BodyFault::missing_parameter},
        {"\"text\"", BodyFault::missing_parameter},
        {R"({"fs_path": "/a.txt", "cfs_url": "x", "user": "u"})", BodyFault::missing_parameter},
        {R"({"type": "SC", "fs_path": "/a.txt", "cfs_url": "x", "user": "u"})", BodyFault::missing_parameter},
        {R"({"type": 1, "fs_path": "/a.txt", "cfs_url": "x", "user": "u"})", BodyFault::missing_parameter},
        {R"({"type": "CFS", "cfs_url": "x", "user": "u"})", BodyFault::missing_parameter},
        {R"({"type": "CFS", "fs_path": 7, "cfs_url": "x", "user": "u"})", BodyFault::missing_parameter},
        {edit_json(R"(, "cookies": "a=1")"), BodyFault::missing_parameter},
        {edit_json(R"(, "cookies": [])"), BodyFault::missing_parameter},
        // cookies become a header to the file server: no control character in a name or a text
        {edit_json(R"(, "cookies": {"sid": "a\r\nSet-Cookie: x=1"})"), BodyFault::missing_parameter},
        {edit_json(R"(, "cookies": {"s\u0000id": "a"})"), BodyFault::missing_parameter},
        {edit_json(R"(, "cookies": {"sid": "a\u007f"})"), BodyFault::missing_parameter},
        {edit_json(R"(, "cookies": {"sid": ["a\n"]})"), BodyFault::none},
    };
    for (const auto& c : cases) {
        EditRequest out;
        const std::string shown = c.body.substr(0, 120);
        EXPECT_EQ(read_edit_body(c.body, out), c.fault) << shown;
        EXPECT_EQ(parse_edit_body(c.body, out), c.fault == BodyFault::none ? 0 : 400) << shown;
    }
}

TEST(EditBody, MembersAndCookieText) {
    EditRequest out;
    ASSERT_EQ(parse_edit_body(edit_json(R"(, "cookies": {"sid": "\u00e9", "n": [1, {"x": null}]})"), out), 0);
    EXPECT_EQ(out.type, "cfs");
    EXPECT_EQ(out.fs_path, "/a.txt");
    EXPECT_EQ(out.cfs_url, "https://f.example");
    EXPECT_EQ(out.user, "bob");
    EXPECT_TRUE(out.cookies_given);
    EXPECT_EQ(out.cookies, R"({"sid": "\u00e9", "n": [1, {"x": null}]})");
    EditRequest bare;
    ASSERT_EQ(parse_edit_body(edit_json(""), bare), 0);
    EXPECT_FALSE(bare.cookies_given);
    EXPECT_EQ(bare.cookies, "{}");
}

// {"tokens": [v, v, ...]} with n elements.
std::string token_list(int n, int v) {
    std::string out = "{\"tokens\": [";
    for (int i = 0; i < n; ++i) out += (i ? ", " : "") + std::to_string(v);
    return out + "]}";
}

TEST(StatusBody, ParseTable) {
    struct Case {
        std::string body;
        BodyFault fault;
        std::vector<std::uint32_t> tokens;
    };
    const Case cases[] = {
        {R"({"tokens": []})", BodyFault::none, {}},
        // each distinct token once, at its first occurrence
        {R"({"tokens": [7, "8", 4294967295, 4294967296, -1, 2.0, null, [9], 7]})", BodyFault::none,
         {7, 4294967295u}},
        {R"({"tokens": [3, 5, 3, 3, 1, 5]})", BodyFault::none, {3, 5, 1}},
        {token_list(1000, 4), BodyFault::none, {4}},
        {token_list(1001, 4), BodyFault::too_many_tokens, {}},
        {R"({"tokens": [1e999999]})", BodyFault::invalid_json, {}},
        {"{\"tokens\": " + nested(64, "") + "}", BodyFault::invalid_json, {}},
        {"{\"tokens\": " + nested(63, "") + "}", BodyFault::none, {}},
        {"nope", BodyFault::invalid_json, {}},
        {"[]", BodyFault::missing_parameter, {}},
        {R"({"other": 1})", BodyFault::missing_parameter, {}},
        {R"({"tokens": 5})", BodyFault::missing_parameter, {}},
    };
    for (const auto& c : cases) {
        std::vector<std::uint32_t> tokens = {99};
        const std::string shown = c.body.substr(0, 120);
        EXPECT_EQ(read_status_body(c.body, tokens), c.fault) << shown;
        EXPECT_EQ(tokens, c.tokens) << shown;
        EXPECT_EQ(parse_status_body(c.body, tokens), c.fault == BodyFault::none ? 0 : 400) << shown;
    }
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
        {"https://files.acme.example/", false},  // an Origin never ends with a slash
        {"https://files.acme.example:443", true},  // the default port is no port
        {"https://pelnor.com:443", true},
        {"https://127.0.0.1:9404", false},
        // shapes that are not an origin's serialisation
        {"https://files.pelnor.com:evil", false},
        {"https://evil .pelnor.com", false},
        {"https://a..pelnor.com", false},
        {"https://evil.example%2f.pelnor.com", false},
        {"https://evil.example/.pelnor.com", false},
        {"https://user@files.pelnor.com", false},
        {"https://files.pelnor.com:", false},
        {"https://files.pelnor.com:65536", false},
        {"https://files.pelnor.com:-1", false},
        {"https://-x.pelnor.com", false},
        {"https://x-.pelnor.com", false},
        {"https://.pelnor.com", false},
        {"https://pelnor.com.", false},
        {"https://files.pelnor.com\t", false},
        {"https://files_x.pelnor.com", false},
        {"https:/files.pelnor.com", false},
        {" https://files.pelnor.com", false},
        {"https://[::1]:8443", false},
        {"https://files.pelnor.com:8443", true},
        {"http://intranet.local:8080", true},
        {"http://intranet.local", false},
        {"null", false},
        {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_trusted_origin(c.origin, "pelnor.com", listed), c.trusted) << c.origin;
}

TEST(ParseOrigin, Table) {
    struct Case {
        const char* text;
        std::optional<Origin> want;
    };
    const Case cases[] = {
        {"https://files.pelnor.com", Origin{"https", "files.pelnor.com", std::nullopt}},
        {"HTTP://Intranet.LOCAL:8080", Origin{"http", "intranet.local", 8080}},
        {"http://x.example:80", Origin{"http", "x.example", std::nullopt}},
        {"https://127.0.0.1:9404", Origin{"https", "127.0.0.1", 9404}},
        {"https://[::1]:8443", Origin{"https", "[::1]", 8443}},
        {"https://[::1]", Origin{"https", "[::1]", std::nullopt}},
        {"https://[::1]x", std::nullopt},
        {"https://[]", std::nullopt},
        {"https://aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa.x",  // 63: the longest label
         Origin{"https", "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa.x", std::nullopt}},
        {"https://aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa.x", std::nullopt},
        {"ftp://files.pelnor.com", std::nullopt},
        {"null", std::nullopt},
        {"https://", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_origin(c.text), c.want) << c.text;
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
