// The libcurl adapter: the options it sets, TLS verification and the configured proxy.
#include "http_client/curl_adapter.h"

#include <algorithm>

#include <gtest/gtest.h>

#include "transfer_fixture.h"

namespace tilvo::http_client {
namespace {

using testing::long_option;
using testing::HttpTransfer;

TEST_F(HttpTransfer, OptionsAreSetInTheirOrderWithTheirValues) {
    server.route({.path = "/o"});
    auto r = client.get(server.url("/o"), {.headers = {{"X-A", "1"}}, .cookies = Cookies{{"c", "v"}}});
    const auto& rec = r->adapter->recorded_options();
    std::vector<CURLoption> order;
    for (const auto& o : rec) order.push_back(o.option);
    const std::vector<CURLoption> expected_order = {
        CURLOPT_SSL_VERIFYHOST, CURLOPT_SSL_VERIFYPEER, CURLOPT_SSL_OPTIONS,    CURLOPT_ACCEPT_ENCODING,
        CURLOPT_FOLLOWLOCATION, CURLOPT_IPRESOLVE,      CURLOPT_TCP_KEEPALIVE,  CURLOPT_TCP_KEEPIDLE,
        CURLOPT_TCP_KEEPINTVL,  CURLOPT_NOPROGRESS,     CURLOPT_HEADEROPT,      CURLOPT_HTTPHEADER,
        CURLOPT_MAXREDIRS,      CURLOPT_CONNECTTIMEOUT, CURLOPT_COOKIE,         CURLOPT_HEADERFUNCTION,
        CURLOPT_URL,            CURLOPT_WRITEFUNCTION,
    };
    auto pos = order.begin();
    for (CURLoption want : expected_order) {
        pos = std::find(pos, order.end(), want);
        ASSERT_NE(pos, order.end()) << "option " << want << " missing or out of order";
    }
    const std::pair<CURLoption, long> values[] = {
        {CURLOPT_SSL_VERIFYHOST, 2},
        {CURLOPT_SSL_VERIFYPEER, 1},
        {CURLOPT_SSL_OPTIONS, CURLSSLOPT_NO_REVOKE},
        {CURLOPT_FOLLOWLOCATION, 1},
        {CURLOPT_IPRESOLVE, CURL_IPRESOLVE_V4},
        {CURLOPT_TCP_KEEPALIVE, 1},
        {CURLOPT_TCP_KEEPIDLE, 120},
        {CURLOPT_TCP_KEEPINTVL, 30},
        {CURLOPT_NOPROGRESS, 0},
        {CURLOPT_HEADEROPT, CURLHEADER_SEPARATE},
        {CURLOPT_MAXREDIRS, 5},
        {CURLOPT_CONNECTTIMEOUT, 30},
        {CURLOPT_LOW_SPEED_LIMIT, 1},
        {CURLOPT_LOW_SPEED_TIME, 60},
    };
    for (const auto& [option, value] : values) EXPECT_EQ(long_option(*r, option), value) << option;
    EXPECT_EQ(r->adapter->recorded(CURLOPT_ACCEPT_ENCODING), (std::variant<long, long long, std::string>("gzip")));
    EXPECT_EQ(r->adapter->recorded(CURLOPT_COOKIE), (std::variant<long, long long, std::string>("c=v")));
    EXPECT_EQ(r->adapter->recorded(CURLOPT_URL), (std::variant<long, long long, std::string>(server.url("/o"))));
    EXPECT_EQ(r->adapter->recorded(CURLOPT_PROXY), std::nullopt);
    EXPECT_EQ(r->adapter->recorded(CURLOPT_POST), std::nullopt);
    EXPECT_EQ(r->adapter->http_code(), 200);
}

TEST_F(HttpTransfer, ConnectTimeoutComesFromTheRequestOrDefaultsToThirty) {
    server.route({.path = "/t"});
    const std::pair<std::optional<long>, long> cases[] = {{10, 10}, {0, 30}, {std::nullopt, 30}, {45, 45}};
    for (const auto& [given, expected] : cases) {
        auto r = client.get(server.url("/t"), {.headers = {}, .timeout = given});
        EXPECT_EQ(long_option(*r, CURLOPT_CONNECTTIMEOUT), expected);
    }
}

TEST_F(HttpTransfer, UploadAnnouncesItsSizeAndInstallsTheReadCallback) {
    server.route({.method = "POST", .path = "/u"});
    auto file = dir / "u.bin";
    test_support::write_file(file, "12345");
    auto r = client.post(server.url("/u"), std::make_shared<UploadFile>(file), {.headers = {}, .stream = true});
    EXPECT_EQ(long_option(*r, CURLOPT_POST), 1);
    EXPECT_EQ(r->adapter->recorded(CURLOPT_POSTFIELDSIZE_LARGE), (std::variant<long, long long, std::string>(5LL)));
    EXPECT_TRUE(r->adapter->recorded(CURLOPT_READFUNCTION).has_value());
    EXPECT_EQ(r->adapter->recorded(CURLOPT_POSTFIELDS), std::nullopt);
    EXPECT_FALSE(r->has_body());
}

TEST_F(HttpTransfer, SelfSignedServerIsRefused) {
    auto cert = fakes::make_self_signed_cert(dir.path());
    fakes::FakeFileServer tls({.tls_cert = cert.cert, .tls_key = cert.key});
    tls.route({.path = "/s", .body = "secret"});
    try {
        client.get(tls.url("/s"), {.headers = {}});
        ADD_FAILURE() << "an unverified certificate was accepted";
    } catch (const ConnectionError& e) {
        ADD_FAILURE() << "verification failure must not read as offline: " << e.what();
    } catch (const HTTPClientError&) {
        SUCCEED();
    }
    EXPECT_NE(logs.error_log().find("Original error (60, '"), std::string::npos) << logs.error_log();
    EXPECT_TRUE(tls.requests_to("/s").empty());

    // The same server is reached once its authority is trusted: the refusal was the certificate.
    const std::string ca = cert.cert.string();  // libcurl takes narrow paths
    CurlAdapter::set_handle_hook_for_tests([&](CURL* h) { curl_easy_setopt(h, CURLOPT_CAINFO, ca.c_str()); });
    EXPECT_EQ(client.get(tls.url("/s"), {.headers = {}})->content(), "secret");
    CurlAdapter::set_handle_hook_for_tests(nullptr);
}

TEST_F(HttpTransfer, HttpsThroughTheConfiguredProxyKeepsHeadersOutOfConnect) {
    auto cert = fakes::make_self_signed_cert(dir.path());
    fakes::FakeFileServer target({.tls_cert = cert.cert, .tls_key = cert.key});
    target.route({.path = "/doc", .body = "through the tunnel"});
    // `server` is the proxy: it records the CONNECT request and tunnels it.
    home.write_config("proxy_host = 127.0.0.1\nproxy_port = " + std::to_string(server.port()) + "\n");
    const std::string ca = cert.cert.string();  // libcurl takes narrow paths
    CurlAdapter::set_handle_hook_for_tests([&](CURL* h) { curl_easy_setopt(h, CURLOPT_CAINFO, ca.c_str()); });

    auto r = client.get(target.url("/doc"), {.headers = {{"X-Custom", "1"}, {"User-Agent", "UA/1"}},
                                             .cookies = Cookies{{"sid", "s3cret"}}});
    CurlAdapter::set_handle_hook_for_tests(nullptr);
    EXPECT_EQ(r->content(), "through the tunnel");
    EXPECT_EQ(r->adapter->recorded(CURLOPT_PROXY), (std::variant<long, long long, std::string>("127.0.0.1")));
    EXPECT_EQ(long_option(*r, CURLOPT_PROXYPORT), server.port());
    EXPECT_EQ(long_option(*r, CURLOPT_PROXYTYPE), CURLPROXY_HTTP);

    auto connects = server.requests();
    ASSERT_EQ(connects.size(), 1u);
    EXPECT_EQ(connects[0].method, "CONNECT");
    EXPECT_EQ(connects[0].target, "127.0.0.1:" + std::to_string(target.port()));
    for (const char* name : {"X-Custom", "User-Agent", "Authorization", "Cookie"}) {
        EXPECT_EQ(connects[0].header(name), std::nullopt) << name << " leaked into CONNECT";
    }
    auto inside = target.requests_to("/doc");
    ASSERT_EQ(inside.size(), 1u);
    EXPECT_TRUE(inside[0].tls);
    EXPECT_EQ(inside[0].header("X-Custom"), "1");
    EXPECT_EQ(inside[0].header("Authorization"), "OAUTH oauth_token=tok,oauth_version=2.0");
    EXPECT_EQ(inside[0].header("Cookie"), "sid=s3cret");
}

TEST_F(HttpTransfer, ProxyNeedsBothHostAndPort) {
    server.route({.path = "/direct", .body = "direct"});
    for (const char* config : {"proxy_host = 127.0.0.1\n", "proxy_port = 1\n"}) {
        home.write_config(config);
        auto r = client.get(server.url("/direct"), {.headers = {}});
        EXPECT_EQ(r->content(), "direct") << config;
        EXPECT_EQ(r->adapter->recorded(CURLOPT_PROXY), std::nullopt) << config;
        EXPECT_EQ(r->adapter->recorded(CURLOPT_PROXYPORT), std::nullopt) << config;
    }
    EXPECT_EQ(server.requests_to("/direct").size(), 2u);
}

TEST_F(HttpTransfer, ProxyPortThatIsNotANumberFailsBeforeTheTransferUnmapped) {
    server.route({.path = "/p"});
    home.write_config("proxy_host = 127.0.0.1\nproxy_port = eighty\n");
    EXPECT_THROW(client.get(server.url("/p"), {.headers = {}}), std::invalid_argument);
    try {
        client.get(server.url("/p"), {.headers = {}});
    } catch (const RequestException&) {
        ADD_FAILURE() << "a configuration error is not a transfer error";
    } catch (const std::invalid_argument&) {
    }
    EXPECT_TRUE(server.requests().empty());
    EXPECT_EQ(logs.error_log().find("Error occurred"), std::string::npos);
}

TEST(HttpCurlAdapter, HandleAndStatusBeforeAnyTransfer) {
    global_init();
    global_init();  // once only; later calls do nothing
    CurlAdapter adapter(OAuth2("t"));
    ASSERT_NE(adapter.curl(), nullptr);
    EXPECT_EQ(adapter.http_code(), 0);
    EXPECT_EQ(adapter.content_type(), std::nullopt);
    ASSERT_TRUE(adapter.auth().has_value());
    EXPECT_EQ(adapter.auth()->access_token, "t");
    adapter.set_auth(OAuth2("u"));
    EXPECT_EQ(adapter.auth()->access_token, "u");
    adapter.close();
    EXPECT_EQ(adapter.curl(), nullptr);
    EXPECT_EQ(adapter.http_code(), 0);
}

}  // namespace
}  // namespace tilvo::http_client
