// HTTPClient against the fake file server: bodies, downloads, uploads, headers, errors, logs.
#include "http_client/http_client.h"

#include <thread>

#include <gtest/gtest.h>

#include "transfer_fixture.h"

namespace tilvo::http_client {
namespace {

namespace fs = std::filesystem;
using test_support::read_file;
using test_support::write_file;
using testing::HttpTransfer;

const std::string AUTH_VALUE = "OAUTH oauth_token=tok,oauth_version=2.0";

TEST_F(HttpTransfer, GetReadsBodyStatusAndHeadersWithAuthorisationAndCookies) {
    server.route({.method = "GET",
                  .path = "/file",
                  .status = 201,
                  .headers = {{"Retry-After", "5"}, {"X-Odd ", "v"}, {"X-Pad", "  padded  "}, {"retry-after", "7"}},
                  .body = "hello"});
    auto r = client.get(server.url("/file?x=1"), {.headers = {{"User-Agent", "UA/1"}, {"X-Pelnor-Action-Source", "TILVO"}},
                                                  .cookies = Cookies{{"a", "1"}, {"b", "2"}}});
    EXPECT_EQ(r->status_code(), 201);
    EXPECT_EQ(r->content(), "hello");
    EXPECT_EQ(r->headers().get("RETRY-AFTER"), "7");
    EXPECT_EQ(r->headers().get("X-Odd "), "v");
    EXPECT_EQ(r->headers().get("x-pad"), "padded");
    // The later Retry-After line kept the first position, with its own letter case.
    std::vector<std::string> names;
    for (const auto& [k, v] : r->headers()) names.push_back(k);
    ASSERT_GE(names.size(), 3u);
    EXPECT_EQ(names[0], "retry-after");

    auto recs = server.requests_to("/file");
    ASSERT_EQ(recs.size(), 1u);
    const auto& rec = recs[0];
    EXPECT_EQ(rec.method, "GET");
    EXPECT_EQ(rec.target, "/file?x=1");
    EXPECT_EQ(rec.header("Authorization"), AUTH_VALUE);
    EXPECT_EQ(rec.header("Cookie"), "a=1; b=2");
    EXPECT_EQ(rec.header("Accept-Encoding"), "gzip");
    // Our headers go out in map order, with their letter case.
    std::vector<std::string> sent;
    for (const auto& [k, v] : rec.headers) sent.push_back(k);
    auto ua = std::find(sent.begin(), sent.end(), "User-Agent");
    auto src = std::find(sent.begin(), sent.end(), "X-Pelnor-Action-Source");
    auto auth = std::find(sent.begin(), sent.end(), "Authorization");
    ASSERT_TRUE(ua != sent.end() && src != sent.end() && auth != sent.end());
    EXPECT_LT(ua, src);
    EXPECT_LT(src, auth);

    EXPECT_EQ(client.last_response(), r);
    EXPECT_EQ(client.last_request(), r->request);
}

TEST_F(HttpTransfer, UseAuthFalseAndEmptyCookiesSendNeitherHeader) {
    server.route({.path = "/ping", .body = "Pelnor Vault\n"});
    auto r = client.get(server.url("/ping"), {.headers = {{"Connection", "close"}, {"Accept-Encoding", "*"}},
                                              .cookies = Cookies{},
                                              .timeout = 10,
                                              .use_auth = false,
                                              .skip_logs = true});
    EXPECT_EQ(r->content(), "Pelnor Vault\n");
    auto rec = server.requests_to("/ping").at(0);
    EXPECT_EQ(rec.header("Authorization"), std::nullopt);
    EXPECT_EQ(rec.header("Cookie"), std::nullopt);
    EXPECT_EQ(rec.headers_named("Accept-Encoding"), std::vector<std::string>{"*"});  // the caller's, alone
}

TEST_F(HttpTransfer, PerCallAuthReplacesTheClientsAndHeaderIsReplacedInPlace) {
    server.route({.path = "/a"});
    client.get(server.url("/a"), {.headers = {{"Authorization", "stale"}, {"X-After", "1"}}, .auth = OAuth2("other")});
    auto rec = server.requests_to("/a").at(0);
    EXPECT_EQ(rec.headers_named("Authorization"), std::vector<std::string>{"OAUTH oauth_token=other,oauth_version=2.0"});
}

TEST_F(HttpTransfer, PostSendsJsonMapTextAndReadsTheAnswer) {
    server.route({.method = "POST", .path = "/lock", .body = R"({"lock_token": "t1"})"});
    nlohmann::ordered_json body;
    body["action"] = "lock";
    body["lock_timeout"] = 660;
    body["name"] = "caf\xc3\xa9";
    auto r = client.post(server.url("/lock"), body, {.headers = {{"Content-Type", "application/json"}}});
    EXPECT_EQ(r->json()["lock_token"], "t1");
    client.post(server.url("/lock"), std::string(R"({"b":1,"a":2})"), {.headers = {}});
    client.post(server.url("/lock"), "plain text", {.headers = {}});

    auto recs = server.requests_to("/lock");
    ASSERT_EQ(recs.size(), 3u);
    EXPECT_EQ(recs[0].method, "POST");
    EXPECT_EQ(recs[0].body, R"({"action": "lock", "lock_timeout": 660, "name": "caf\u00e9"})");
    EXPECT_EQ(recs[0].header("Content-Type"), "application/json");
    EXPECT_EQ(recs[1].body, R"({"b":1,"a":2})");
    EXPECT_EQ(recs[2].body, "plain text");
}

TEST_F(HttpTransfer, PostIgnoresDownloadPathAndReadsContent) {
    server.route({.method = "POST", .path = "/p", .body = "answer"});
    auto target = dir / "not-written";
    auto r = client.post(server.url("/p"), std::string("{}"), {.headers = {}, .download_to_path = target});
    EXPECT_FALSE(fs::exists(target));
    EXPECT_FALSE(fs::exists(target.string() + ".downloading"));
    EXPECT_EQ(r->download_to_path, std::nullopt);
    EXPECT_TRUE(r->body().closed());  // read into content when the call returned
    EXPECT_EQ(r->content(), "answer");
}

TEST_F(HttpTransfer, UploadStreamsTheFileWithItsSizeAndKeepsNoAnswerBody) {
    server.route({.method = "POST", .path = "/up", .headers = {{"X-Pelnor-Request-Id", "r9"}}, .body = "ignored"});
    const std::string data = fakes::generated_body(3 * 1024 * 1024 + 17, "upload-");
    auto file = dir / "doc.bin";
    write_file(file, data);
    auto up = std::make_shared<UploadFile>(file);
    auto r = client.post(server.url("/up"), up,
                         {.headers = {{"Content-Type", "application/json"}}, .cookies = Cookies{{"s", "1"}}, .stream = true});
    EXPECT_EQ(r->status_code(), 200);
    EXPECT_EQ(r->headers().get("x-pelnor-request-id"), "r9");
    EXPECT_EQ(r->content(), "");

    auto empty_file = dir / "empty.bin";
    write_file(empty_file, "");
    auto r2 = client.post(server.url("/up"), std::make_shared<UploadFile>(empty_file), {.headers = {}, .stream = true});
    EXPECT_EQ(r2->status_code(), 200);

    auto recs = server.requests_to("/up");
    ASSERT_EQ(recs.size(), 2u);
    EXPECT_EQ(recs[0].header("Content-Length"), std::to_string(data.size()));
    EXPECT_EQ(recs[0].body_size, data.size());
    EXPECT_EQ(recs[0].body_sha224, fakes::sha224_hex(data));
    EXPECT_EQ(recs[0].header("Cookie"), "s=1");
    EXPECT_EQ(recs[0].header("Authorization"), AUTH_VALUE);
    EXPECT_EQ(recs[1].header("Content-Length"), "0");
    EXPECT_EQ(recs[1].body_size, 0u);
}

TEST_F(HttpTransfer, BodiesBeyondOneMebibyteSpillAndReadBackWhole) {
    const std::uint64_t size = 3 * 1024 * 1024 + 5;
    server.route({.path = "/big", .body_size = size});
    auto r = client.get(server.url("/big"), {.headers = {}});
    EXPECT_EQ(r->content(), fakes::generated_body(size));

    // stream: the body stays in the sink until it is read.
    auto s = client.get(server.url("/big"), {.headers = {}, .stream = true});
    ASSERT_TRUE(s->has_body());
    EXPECT_FALSE(s->body().closed());
    std::string joined;
    std::size_t max_piece = 0;
    s->iter_content([&](std::string_view piece) {
        joined += piece;
        max_piece = std::max(max_piece, piece.size());
    }, 4096);
    EXPECT_EQ(joined, fakes::generated_body(size));
    EXPECT_EQ(max_piece, 4096u);
    EXPECT_TRUE(s->body().closed());
}

TEST_F(HttpTransfer, StreamedContentReadTwiceGivesTheSameBytes) {
    server.route({.path = "/s", .body = "streamed body"});
    auto r = client.get(server.url("/s"), {.headers = {}, .stream = true});
    const std::string& first = r->content();
    EXPECT_TRUE(r->body().closed());
    EXPECT_EQ(first, "streamed body");
    EXPECT_EQ(r->content(), "streamed body");
    std::string again;
    r->iter_content([&](std::string_view p) { again += p; });
    EXPECT_EQ(again, "streamed body");
}

TEST_F(HttpTransfer, GzipBodyIsDecodedBeforeTheSink) {
    const std::string text = fakes::generated_body(200000, "gzip me ");
    server.route({.path = "/z", .body = text, .gzip = true});
    auto r = client.get(server.url("/z"), {.headers = {}});
    EXPECT_EQ(r->headers().get("Content-Encoding"), "gzip");
    EXPECT_EQ(r->content(), text);
}

TEST_F(HttpTransfer, JsonOfAnEmptyOrBrokenBodyIsAnHttpClientError) {
    server.route({.path = "/empty", .body = ""});
    server.route({.path = "/broken", .body = "{\"a\": "});
    server.route({.path = "/ok", .body = R"({"settings": {"sentrySampleRate": 0.5}})"});
    EXPECT_EQ(client.get(server.url("/ok"), {.headers = {}})->json()["settings"]["sentrySampleRate"], 0.5);
    for (const char* path : {"/empty", "/broken"}) {
        auto r = client.get(server.url(path), {.headers = {}});
        try {
            r->json();
            ADD_FAILURE() << path;
        } catch (const HTTPClientError& e) {
            EXPECT_STREQ(e.what(), "Response is not JSON serializable");
        }
    }
}

TEST_F(HttpTransfer, DownloadWritesTheFinalFileOnly) {
    const std::string data = fakes::generated_body(2 * 1024 * 1024 + 3, "file-body-");
    server.route({.path = "/dl", .body_size = data.size(), .body_pattern = std::string("file-body-")});
    auto target = dir / "doc.docx";
    write_file(target, "previous content, longer than nothing");
    auto r = client.get(server.url("/dl"), {.headers = {}, .download_to_path = target});
    EXPECT_EQ(r->status_code(), 200);
    EXPECT_EQ(read_file(target), data);
    EXPECT_FALSE(fs::exists(target.string() + ".downloading"));
    EXPECT_EQ(r->temp_file_path(), fs::path(target.string() + ".downloading"));
}

TEST_F(HttpTransfer, DownloadFailingMidwayLeavesThePartialBodyAndRaisesTheMappedError) {
    server.route({.path = "/cut", .body_size = 100000, .drop_after = 5000});
    auto target = dir / "cut.bin";
    try {
        client.get(server.url("/cut"), {.headers = {}, .download_to_path = target});
        ADD_FAILURE() << "no error";
    } catch (const ConnectionError&) {
        ADD_FAILURE() << "a partial body is not a connection error";
    } catch (const HTTPClientError& e) {
        ASSERT_NE(e.response, nullptr);
        EXPECT_EQ(e.response, client.last_response());
        EXPECT_EQ(e.request, e.response->request);
        EXPECT_EQ(e.response->status_code(), 200);
    }
    EXPECT_EQ(read_file(target), fakes::generated_body(5000));
    EXPECT_FALSE(fs::exists(target.string() + ".downloading"));
    EXPECT_NE(logs.error_log().find("Error occurred while processing a request. Url: " + server.url("/cut") +
                               ". Original error (18, '"),
              std::string::npos)
        << logs.error_log();
}

TEST_F(HttpTransfer, DownloadWithoutConnectionLeavesAnEmptyFileAndRaisesConnectionError) {
    auto target = dir / "never.bin";
    std::string url = "http://127.0.0.1:" + std::to_string(testing::closed_port()) + "/x";
    EXPECT_THROW(client.get(url, {.headers = {}, .download_to_path = target}), ConnectionError);
    EXPECT_TRUE(fs::exists(target));
    EXPECT_EQ(fs::file_size(target), 0u);
    EXPECT_FALSE(fs::exists(target.string() + ".downloading"));
    EXPECT_NE(logs.error_log().find("Original error (7, '"), std::string::npos) << logs.error_log();
}

TEST_F(HttpTransfer, SkipLogsRaisesWithoutTheErrorLine) {
    std::string url = "http://127.0.0.1:" + std::to_string(testing::closed_port()) + "/x";
    EXPECT_THROW(client.get(url, {.headers = {}, .use_auth = false, .skip_logs = true}), ConnectionError);
    EXPECT_EQ(logs.error_log().find("Error occurred while processing a request"), std::string::npos) << logs.error_log();
}

TEST_F(HttpTransfer, ErrorStatusesAreReturnedAndOnly400And5xxWarn) {
    server.route({.path = "/missing", .status = 404, .body = "not here"});
    server.route({.path = "/busy", .status = 503, .headers = {{"X-Pelnor-Request-Id", "req-42"}}, .body = "busy"});
    server.route({.path = "/bad", .status = 400});
    auto target = dir / "target.txt";
    auto r404 = client.get(server.url("/missing"), {.headers = {}, .download_to_path = target});
    EXPECT_EQ(r404->status_code(), 404);
    EXPECT_EQ(read_file(target), "not here");
    EXPECT_EQ(logs.error_log().find("Request failed"), std::string::npos) << logs.error_log();

    auto r503 = client.get(server.url("/busy"), {.headers = {}, .download_to_path = target, .skip_logs = true});
    EXPECT_EQ(r503->status_code(), 503);
    EXPECT_EQ(read_file(target), "busy");
    EXPECT_NE(logs.error_log().find("Request failed (503, request_id = req-42)"), std::string::npos) << logs.error_log();

    EXPECT_EQ(client.get(server.url("/bad"), {.headers = {}})->status_code(), 400);
    EXPECT_NE(logs.error_log().find("Request failed (400, request_id = None)"), std::string::npos) << logs.error_log();
}

TEST_F(HttpTransfer, FiveRedirectsAreFollowedAndSixFail) {
    server.route({.path = "/five", .headers = {{"X-Final", "yes"}}, .body = "arrived", .redirects = 5});
    server.route({.path = "/six", .body = "never", .redirects = 6});
    auto r = client.get(server.url("/five"), {.headers = {}});
    EXPECT_EQ(r->status_code(), 200);
    EXPECT_EQ(r->content(), "arrived");
    EXPECT_EQ(r->headers().get("Location"), "/five?__hop=5");  // names of earlier answers remain
    EXPECT_EQ(server.requests_to("/five").size(), 6u);
    EXPECT_THROW(client.get(server.url("/six"), {.headers = {}}), TooManyRedirects);
}

TEST_F(HttpTransfer, FailuresThatAreNotLibcurlsPropagateUnmappedAndUnlogged) {
    server.route({.path = "/f", .body = "x"});
    EXPECT_THROW(client.get(server.url("/f"), {.headers = {}, .download_to_path = dir / "no-dir" / "f"}),
                 std::system_error);
    EXPECT_EQ(logs.error_log().find("Error occurred"), std::string::npos) << logs.error_log();
}

TEST_F(HttpTransfer, HeaderValuesThatWouldBreakTheHeaderBlockAreRefused) {
    server.route({.path = "/h"});
    EXPECT_THROW(client.get(server.url("/h"), {.headers = {{"X-A", "1\r\nX-Injected: 1"}}}), HTTPClientError);
    EXPECT_THROW(client.get(server.url("/h"), {.headers = {}, .cookies = Cookies{{"a", "1\r\nX-Injected: 1"}}}),
                 HTTPClientError);
    EXPECT_TRUE(server.requests_to("/h").empty());
}

TEST_F(HttpTransfer, OverlappingCallsOnOneClientAreIndependent) {
    server.route({.path = "/c", .body = "same"});
    std::vector<std::thread> threads;
    std::atomic<int> ok{0};
    for (int i = 0; i < 8; ++i) {
        threads.emplace_back([&] {
            for (int j = 0; j < 5; ++j) {
                if (client.get(server.url("/c"), {.headers = {}})->content() == "same") ++ok;
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(ok.load(), 40);
}

}  // namespace
}  // namespace tilvo::http_client
