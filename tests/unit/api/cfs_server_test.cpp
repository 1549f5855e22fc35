// The file server calls against the fake file server on 127.0.0.1: URLs, headers in order,
// request body bytes, answers and the outcomes of the online check and the settings request.
#include "api/cfs.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#ifdef _WIN32
#include <windows.h>
#endif

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "api/api.h"
#include "api_fixture.h"
#include "const/api_const.h"
#include "const/const.h"
#include "fakes/fake_server.h"
#include "http_client/errors.h"
#include "util/host.h"
#include "util/json.h"

namespace tilvo::api {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::ApiFixture;
using test_support::read_file;
using test_support::write_file;

constexpr const char* USER = "alice";
constexpr const char* DEVICE = "0b7c6a52-3f0e-4d55-9c1e-2a4f6d8e9b10";
constexpr const char* TOKEN = "tok-123";
constexpr const char* AUTHORIZATION = "OAUTH oauth_token=tok-123,oauth_version=2.0";

using fakes::closed_port;

// The names of the recorded headers, in the order they arrived.
std::vector<std::string> header_names(const fakes::RecordedRequest& r) {
    std::vector<std::string> names;
    for (const auto& [name, value] : r.headers) names.push_back(name);
    return names;
}

// Whether a file descriptor (on Windows: a handle) of this process still refers to the file.
bool is_open_in_process(const fs::path& file) {
#ifdef _WIN32
    // An open that shares nothing fails while any handle is open.
    const HANDLE h = ::CreateFileW(file.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) return ::GetLastError() == ERROR_SHARING_VIOLATION;
    ::CloseHandle(h);
    return false;
#else
    const fs::path target = fs::canonical(file);
    for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        if (fs::read_symlink(entry.path(), ec) == target) return true;
    }
    return false;
#endif
}

class ApiServerTest : public ApiFixture {
protected:
    void SetUp() override {
        ApiFixture::SetUp();
        add_user(USER, server_.base_url(), DEVICE, TOKEN, R"({"sid": "s1", "csrf": "c2"})");
        client_ = get_pelnor_obj(USER, server_.base_url());
    }

    void serve(const std::string& method, const std::string& path, int status,
               std::optional<std::string> body = std::nullopt, fakes::HeaderList headers = {}, bool drop = false) {
        fakes::Route r;
        r.method = method;
        r.path = path;
        r.status = status;
        r.body = std::move(body);
        r.headers = std::move(headers);
        r.drop = drop;
        server_.route(r);
    }

    fakes::RecordedRequest only_request(const std::string& path) {
        auto recs = server_.requests_to(path);
        EXPECT_EQ(recs.size(), 1u) << path;
        return recs.empty() ? fakes::RecordedRequest{} : recs.front();
    }

    fakes::FakeFileServer server_;
    std::shared_ptr<Pelnor> client_;
};

TEST_F(ApiServerTest, CommonHeadersGoOutInOrderWithAuthorizationAndCookies) {
    serve("POST", "/api/v1/fs/doc.txt", 200, R"({"lock_token": "LT"})");
    auto r = client_->lock_file("/doc.txt", "");
    EXPECT_EQ(r->status_code(), 200);
    EXPECT_EQ(r->json()["lock_token"], "LT");

    const auto rec = only_request("/api/v1/fs/doc.txt");
    EXPECT_EQ(rec.method, "POST");
    EXPECT_EQ(rec.header("User-Agent"), util::get_user_agent_string());
    EXPECT_EQ(rec.header("X-Pelnor-Action-Source"), "TILVO");
    EXPECT_EQ(rec.header("Pelnor-Client-Id"), DEVICE);
    EXPECT_EQ(rec.header("Content-Type"), "application/json");
    EXPECT_EQ(rec.header("Connection"), "Keep-Alive");
    EXPECT_EQ(rec.header("Authorization"), AUTHORIZATION);
    EXPECT_EQ(rec.header("Cookie"), "sid=s1; csrf=c2");

    std::vector<std::string> ours;
    for (const auto& name : header_names(rec)) {
        static const std::vector<std::string> wanted = {"User-Agent", "X-Pelnor-Action-Source", "Pelnor-Client-Id",
                                                        "Content-Type", "Connection", "Authorization"};
        if (std::find(wanted.begin(), wanted.end(), name) != wanted.end()) ours.push_back(name);
    }
    EXPECT_THAT(ours, ::testing::ElementsAre("User-Agent", "X-Pelnor-Action-Source", "Pelnor-Client-Id",
                                             "Content-Type", "Connection", "Authorization"));

    // New cookies take effect at the next request; the token and cookie values stay out of the log.
    client_->set_cookies(R"({"only": "o1"})");
    client_->unlock_file("/doc.txt", "LT");
    EXPECT_EQ(server_.requests_to("/api/v1/fs/doc.txt").back().header("Cookie"), "only=o1");
    EXPECT_THAT(error_log(), Not(HasSubstr(TOKEN)));
    EXPECT_THAT(error_log(), Not(HasSubstr("s1;")));
}

// The JSON operations: the URL each one posts to and its exact body bytes.
struct BodyCase {
    const char* name;
    std::function<void(Pelnor&)> call;
    const char* path;
    std::string body;
    bool cookies;
};

void PrintTo(const BodyCase& c, std::ostream* os) { *os << c.name; }

class ApiBodyTest : public ApiServerTest, public ::testing::WithParamInterface<BodyCase> {};

TEST_P(ApiBodyTest, PostsTheExactBody) {
    const BodyCase& c = GetParam();
    serve("POST", c.path, 200, "{}");
    c.call(*client_);
    const auto rec = only_request(c.path);
    ASSERT_TRUE(rec.body.has_value());
    EXPECT_EQ(*rec.body, c.body);
    EXPECT_EQ(rec.header("Content-Type"), "application/json");
    EXPECT_EQ(rec.header("Authorization"), AUTHORIZATION);
    EXPECT_EQ(rec.header("Cookie").has_value(), c.cookies);
}

std::string tracking_body() {
    const util::HostInfo host = util::get_host_info();
    return std::string(R"({"deviceType": "KTZ", "clientType": )") + util::json_quote(host.product_type) +
           R"(, "clientVersion": ")" + consts::get_version_display() + R"(", "clientOs": )" +
           util::json_quote(host.os_description) + R"(, "description": )" + util::json_quote(host.host_name) + "}";
}

INSTANTIATE_TEST_SUITE_P(
    Table, ApiBodyTest,
    ::testing::Values(
        BodyCase{"LockDefaultTimeout", [](Pelnor& p) { p.lock_file("/Shared/My File.docx", ""); },
                 "/api/v1/fs/Shared/My%20File.docx", R"({"action": "lock", "lock_timeout": 660, "lock_token": ""})",
                 true},
        BodyCase{"LockRenewal", [](Pelnor& p) { p.lock_file("/a.txt", "LT-1", 30); }, "/api/v1/fs/a.txt",
                 R"({"action": "lock", "lock_timeout": 30, "lock_token": "LT-1"})", true},
        BodyCase{"UnlockAlways660", [](Pelnor& p) { p.unlock_file("/a.txt", "LT-\"2\""); }, "/api/v1/fs/a.txt",
                 R"({"action": "unlock", "lock_timeout": 660, "lock_token": "LT-\"2\""})", true},
        BodyCase{"MetadataPathPlainWithEscapes", [](Pelnor& p) { p.get_file_metadata("/Gr\xC3\xBC\xC3\x9F" "e {1}.docx"); },
                 "/rest/public/1.0/fsi", R"({"_method": "GET", "path": "/Gr\u00fc\u00dfe {1}.docx"})", true},
        BodyCase{"DeviceTrackingWithoutCookies", [](Pelnor& p) { p.post_device_tracking_info(); },
                 "/rest/public/1.0/device/0b7c6a52-3f0e-4d55-9c1e-2a4f6d8e9b10", tracking_body(), false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ApiServerTest, TrackingRecordIsLoggedReadablyAndFailureStatusLogged) {
    serve("POST", std::string("/rest/public/1.0/device/") + DEVICE, 403);
    client_->post_device_tracking_info();
    const std::string log_text = error_log();
    EXPECT_THAT(log_text, HasSubstr(std::string("post_device_tracking_info: ") + DEVICE));
    EXPECT_THAT(log_text, HasSubstr(R"(Tracking: '{"deviceType": "KTZ", )"));
    EXPECT_THAT(log_text, Not(HasSubstr("unable to format")));
    EXPECT_THAT(log_text, HasSubstr("post_device_tracking_info failure: 403"));
}

TEST_F(ApiServerTest, TrackingWithoutDeviceIdSendsNothing) {
    add_user("bob", server_.base_url(), "", "tok-b");
    auto bob = get_pelnor_obj("bob", server_.base_url());
    EXPECT_FALSE(bob->uuid());
    bob->post_device_tracking_info();
    EXPECT_TRUE(server_.requests().empty());
    EXPECT_THAT(error_log(), HasSubstr("uuid not found for user: bob cfs: " + server_.base_url()));
}

TEST_F(ApiServerTest, GetFileDownloadsIntoTheLocalPath) {
    serve("GET", "/api/v1/fs-content/Shared/R%C3%A9sum%C3%A9.txt", 200, "file body");
    const fs::path local = dir_ / "R\xC3\xA9sum\xC3\xA9.txt";
    auto r = client_->get_file("/Shared/R\xC3\xA9sum\xC3\xA9.txt", local);
    EXPECT_EQ(r->status_code(), 200);
    EXPECT_EQ(read_file(local), "file body");
    EXPECT_FALSE(fs::exists(local.string() + ".downloading"));
    const auto rec = only_request("/api/v1/fs-content/Shared/R%C3%A9sum%C3%A9.txt");
    EXPECT_EQ(rec.header("Cookie"), "sid=s1; csrf=c2");
    EXPECT_EQ(rec.header("Content-Type"), "application/json");
    EXPECT_EQ(rec.header("Authorization"), AUTHORIZATION);
    EXPECT_THAT(error_log(), Not(HasSubstr("get_file failure")));
}

TEST_F(ApiServerTest, GetFileFailureLogsStatusAndHeadersWithCookiesMasked) {
    serve("GET", "/api/v1/fs-content/gone.txt", 404, "missing",
          {{"Set-Cookie", "session=server-cookie-value"}, {"X-Trace", "t-1"}});
    auto r = client_->get_file("/gone.txt", dir_ / "gone.txt");
    EXPECT_EQ(r->status_code(), 404);
    const std::string log_text = error_log();
    EXPECT_THAT(log_text, HasSubstr("get_file failure: (404){"));
    EXPECT_THAT(log_text, HasSubstr("'X-Trace': 't-1'"));
    EXPECT_THAT(log_text, HasSubstr("'Set-Cookie': '********'"));
    EXPECT_THAT(log_text, Not(HasSubstr("server-cookie-value")));
}

TEST_F(ApiServerTest, PostFileStreamsTheBytesAndClosesTheFile) {
    serve("POST", "/api/v1/fs-content/up.bin", 201);
    const fs::path local = dir_ / "up.bin";
    std::string bytes = fakes::generated_body(300000);
    bytes[7] = '\0';
    write_file(local, bytes);

    auto r = client_->post_file("/up.bin", local);
    EXPECT_EQ(r->status_code(), 201);
    EXPECT_FALSE(is_open_in_process(local));
    const auto rec = only_request("/api/v1/fs-content/up.bin");
    EXPECT_EQ(rec.body_size, bytes.size());
    EXPECT_EQ(rec.body_sha224, fakes::sha224_hex(bytes));
    EXPECT_EQ(rec.header("Content-Length"), std::to_string(bytes.size()));
    EXPECT_EQ(rec.header("Content-Type"), "application/json");
    EXPECT_EQ(rec.header("Cookie"), "sid=s1; csrf=c2");
    EXPECT_THAT(error_log(), HasSubstr("returned post_file: 201"));
}

TEST_F(ApiServerTest, PostFileClosesTheFileWhenTheTransferFails) {
    const std::string url = "http://127.0.0.1:" + std::to_string(closed_port());
    add_user("bob", url, "dev-b", "tok-b");
    auto bob = get_pelnor_obj("bob", url);
    const fs::path local = dir_ / "up.txt";
    write_file(local, "content");
    EXPECT_THROW(bob->post_file("/up.txt", local), http_client::ConnectionError);
    EXPECT_FALSE(is_open_in_process(local));
}

TEST_F(ApiServerTest, FileCallsLetTransportFailuresThrough) {
    const std::string url = "http://127.0.0.1:" + std::to_string(closed_port());
    add_user("bob", url, "dev-b", "tok-b");
    auto bob = get_pelnor_obj("bob", url);
    EXPECT_THROW(bob->get_file("/a.txt", dir_ / "a.txt"), http_client::ConnectionError);
    EXPECT_THROW(bob->lock_file("/a.txt", ""), http_client::ConnectionError);
    EXPECT_THROW(bob->unlock_file("/a.txt", "LT"), http_client::ConnectionError);
    EXPECT_THROW(bob->get_file_metadata("/a.txt"), http_client::ConnectionError);
    EXPECT_THROW(bob->post_device_tracking_info(), http_client::ConnectionError);
}

// Ping answers and whether they count as online.
struct PingCase {
    const char* name;
    int status;
    std::optional<std::string> body;
    bool drop;
    bool online;
    const char* logged;
};

void PrintTo(const PingCase& c, std::ostream* os) { *os << c.name; }

class ApiPingTest : public ApiServerTest, public ::testing::WithParamInterface<PingCase> {};

TEST_P(ApiPingTest, ClassifiesTheAnswer) {
    const PingCase& c = GetParam();
    serve("GET", "/downloads/test/pl-client-check.txt", c.status, c.body, {}, c.drop);
    EXPECT_EQ(client_->is_online(), c.online);
    if (*c.logged) {
        EXPECT_THAT(error_log(), HasSubstr(c.logged));
    }

    // Only the two ping headers of ours: no common headers, no cookies, no authorisation.
    const auto rec = only_request("/downloads/test/pl-client-check.txt");
    EXPECT_EQ(rec.header("Connection"), "close");
    EXPECT_EQ(rec.header("Accept-Encoding"), "*");
    for (const char* absent : {"Authorization", "Cookie", "Pelnor-Client-Id", "X-Pelnor-Action-Source",
                               "Content-Type"}) {
        EXPECT_FALSE(rec.header(absent).has_value()) << absent;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, ApiPingTest,
    ::testing::Values(
        PingCase{"ExactText", 200, "Pelnor Vault", false, true, ""},
        PingCase{"TrailingNewline", 200, "Pelnor Vault\n", false, true, ""},
        PingCase{"SurroundingBlanks", 200, " \r\n\tPelnor Vault \r\n", false, true, ""},
        PingCase{"LowerCase", 200, "pelnor vault", false, false,
                 "Unexpected ping status code or content(first 50 bytes): 200 pelnor vault"},
        PingCase{"NoContent", 204, std::nullopt, false, false,
                 "Unexpected ping status code or content(first 50 bytes): 204 "},
        PingCase{"ServerError", 503, "Pelnor Vault", false, false,
                 "Unexpected ping status code or content(first 50 bytes): 503 Pelnor Vault"},
        PingCase{"LongBodyShowsFiftyBytes", 200, std::string(60, 'x'), false, false,
                 "content(first 50 bytes): 200 xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx\n"},
        PingCase{"ConnectionDropped", 200, "Pelnor Vault", true, false, "Failed ping: "}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ApiServerTest, PingOfUnreachableServerIsOfflineWithoutTransportErrorLine) {
    const std::string url = "http://127.0.0.1:" + std::to_string(closed_port());
    add_user("bob", url, "dev-b", "tok-b");
    EXPECT_FALSE(get_pelnor_obj("bob", url)->is_online());
    const std::string log_text = error_log();
    EXPECT_THAT(log_text, HasSubstr("Failed ping: "));
    EXPECT_THAT(log_text, Not(HasSubstr("Error occurred while processing a request")));
}

TEST_F(ApiServerTest, PingFailureOutsideTheTransportCountsAsOnline) {
    // A proxy port that is not a number fails the call before any transfer, and not as a
    // transport error.
    write_config("proxy_host = 127.0.0.1\nproxy_port = not-a-port\n");
    EXPECT_TRUE(client_->is_online());
    EXPECT_THAT(error_log(), HasSubstr("Cannot ping: "));
    EXPECT_TRUE(server_.requests().empty());
}

TEST_F(ApiServerTest, ServerSettingsReturnsTheSettingsObject) {
    serve("GET", "/v5/settings", 200, R"({"settings": {"sentrySampleRate": 0.25, "other": [1]}, "x": 1})");
    auto settings = client_->get_server_settings();
    ASSERT_TRUE(settings.has_value());
    EXPECT_EQ((*settings)["sentrySampleRate"], 0.25);
    EXPECT_EQ(util::json_dumps(*settings), R"({"sentrySampleRate": 0.25, "other": [1]})");

    const auto rec = only_request("/v5/settings");
    EXPECT_EQ(rec.header("Pelnor-Client-Revision"), util::get_client_revision());
    EXPECT_EQ(rec.header("Pelnor-Client-Revision"), "Pelnor-Client-Revision: KTZ/83");
    EXPECT_EQ(rec.header("Connection"), "close");
    EXPECT_EQ(rec.headers_named("Connection").size(), 1u);
    EXPECT_EQ(rec.header("Pelnor-Client-Id"), DEVICE);
    EXPECT_EQ(rec.header("User-Agent"), util::get_user_agent_string());
    EXPECT_EQ(rec.header("Authorization"), AUTHORIZATION);
    EXPECT_FALSE(rec.header("Cookie").has_value());
    std::vector<std::string> ours;
    for (const auto& name : header_names(rec)) {
        if (name == "Connection" || name == "Content-Type" || name == "Pelnor-Client-Revision") ours.push_back(name);
    }
    EXPECT_THAT(ours, ::testing::ElementsAre("Content-Type", "Connection", "Pelnor-Client-Revision"));
}

struct SettingsCase {
    const char* name;
    int status;
    std::optional<std::string> body;
    bool drop;
    const char* logged;
};

void PrintTo(const SettingsCase& c, std::ostream* os) { *os << c.name; }

class ApiSettingsTest : public ApiServerTest, public ::testing::WithParamInterface<SettingsCase> {};

TEST_P(ApiSettingsTest, FailuresGiveNoSettings) {
    const SettingsCase& c = GetParam();
    serve("GET", "/v5/settings", c.status, c.body, {}, c.drop);
    EXPECT_FALSE(client_->get_server_settings().has_value());
    if (*c.logged) {
        EXPECT_THAT(error_log(), HasSubstr(c.logged));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, ApiSettingsTest,
    ::testing::Values(SettingsCase{"Status500", 500, R"({"settings": {}})", false, "Cannot get server settings: 500"},
                      SettingsCase{"Status401", 401, std::nullopt, false, "Cannot get server settings: 401"},
                      SettingsCase{"NotJson", 200, "<html>", false,
                                   "Failed while getting server settings: Response is not JSON serializable"},
                      SettingsCase{"NoSettingsMember", 200, R"({"other": 1})", false, ""},
                      SettingsCase{"SettingsNotAnObject", 200, R"({"settings": 3})", false, ""},
                      SettingsCase{"ConnectionDropped", 200, "{}", true, "Failed while getting server settings: "}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ApiServerTest, CacheTrackingPostsThroughEveryClientDespiteFailures) {
    const std::string dead = "http://127.0.0.1:" + std::to_string(closed_port());
    add_user("bob", dead, "dev-dead", "tok-b");
    add_user("carol", server_.base_url(), "dev-carol", "tok-c");
    // Cache order: alice (SetUp), bob (unreachable), carol.
    get_pelnor_obj("bob", dead);
    get_pelnor_obj("carol", server_.base_url());

    api::post_device_tracking_info();

    const auto recs = server_.requests();
    ASSERT_EQ(recs.size(), 2u);
    EXPECT_EQ(recs[0].path, std::string("/rest/public/1.0/device/") + DEVICE);
    EXPECT_EQ(recs[1].path, "/rest/public/1.0/device/dev-carol");
    EXPECT_EQ(recs[1].header("Authorization"), "OAUTH oauth_token=tok-c,oauth_version=2.0");
}

TEST_F(ApiServerTest, CacheTrackingWithEmptyCacheDoesNothing) {
    reset_cache_for_tests();
    api::post_device_tracking_info();
    EXPECT_TRUE(server_.requests().empty());
}

}  // namespace
}  // namespace tilvo::api
