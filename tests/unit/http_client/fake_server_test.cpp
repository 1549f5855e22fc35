// The fake file server's own scripting features that the transport tests do not already use.
#include <gtest/gtest.h>

#include "transfer_fixture.h"

namespace tilvo::http_client {
namespace {

using testing::HttpTransfer;

TEST_F(HttpTransfer, FakeServesAnswerSequencesFilesAndCloseDelimitedBodies) {
    server.route({.method = "GET",
                  .path = "/seq",
                  .responses = {{.status = 423, .body = "locked"}, {.status = 200, .body = "free"}}});
    EXPECT_EQ(client.get(server.url("/seq"), {.headers = {}})->status_code(), 423);
    EXPECT_EQ(client.get(server.url("/seq"), {.headers = {}})->content(), "free");
    EXPECT_EQ(client.get(server.url("/seq"), {.headers = {}})->content(), "free");  // the last one repeats

    auto file = dir / "served.bin";
    const std::string data = fakes::generated_body(300000, "from-disk");
    test_support::write_file(file, data);
    server.route({.path = "/file", .body_file = file, .content_length = false});
    auto r = client.get(server.url("/file"), {.headers = {}});
    EXPECT_EQ(r->headers().get("Content-Length"), std::nullopt);
    EXPECT_EQ(r->content(), data);

    // A method-specific route wins over "*"; unmatched requests get 404 "no route".
    server.route({.method = "*", .path = "/m", .body = "any"});
    server.route({.method = "POST", .path = "/m", .body = "post"});
    EXPECT_EQ(client.get(server.url("/m"), {.headers = {}})->content(), "any");
    EXPECT_EQ(client.post(server.url("/m"), "x", {.headers = {}})->content(), "post");
    auto missing = client.get(server.url("/nothing"), {.headers = {}});
    EXPECT_EQ(missing->status_code(), 404);
    EXPECT_EQ(missing->content(), "no route");

    EXPECT_EQ(server.requests().size(), 7u);
    server.clear_requests();
    EXPECT_TRUE(server.requests().empty());
    server.reset();
    EXPECT_EQ(client.get(server.url("/seq"), {.headers = {}})->status_code(), 404);
}

TEST_F(HttpTransfer, FakeRoutesByBodyText) {
    // Lock and unlock share a URL; the body tells them apart.
    server.route({.method = "POST", .path = "/fs/a", .status = 500});
    server.route({.method = "POST", .path = "/fs/a", .status = 404, .body_contains = "\"unlock\""});
    server.route({.method = "POST", .path = "/fs/a", .responses = {{.status = 423, .body = "locked"}, {.status = 200, .body = "ok"}},
                  .body_contains = "\"lock\""});
    EXPECT_EQ(client.post(server.url("/fs/a"), R"({"action": "unlock"})", {.headers = {}})->status_code(), 404);
    EXPECT_EQ(client.post(server.url("/fs/a"), R"({"action": "lock"})", {.headers = {}})->status_code(), 423);
    EXPECT_EQ(client.post(server.url("/fs/a"), R"({"action": "lock"})", {.headers = {}})->status_code(), 200);
    EXPECT_EQ(client.post(server.url("/fs/a"), "other", {.headers = {}})->status_code(), 500);
    // A plain route of the same method and path replaces only the plain one.
    server.route({.method = "POST", .path = "/fs/a", .status = 201});
    EXPECT_EQ(client.post(server.url("/fs/a"), "other", {.headers = {}})->status_code(), 201);
    EXPECT_EQ(client.post(server.url("/fs/a"), R"({"action": "unlock"})", {.headers = {}})->status_code(), 404);
}

TEST_F(HttpTransfer, FakeDropsTheConnectionBeforeAnswering) {
    server.route({.path = "/gone", .drop = true});
    try {
        client.get(server.url("/gone"), {.headers = {}});
        ADD_FAILURE() << "no error";
    } catch (const ConnectionError&) {
        ADD_FAILURE() << "an empty reply (52) is not a connection error";
    } catch (const HTTPClientError&) {
    }
    EXPECT_NE(logs.error_log().find("Original error (52, '"), std::string::npos) << logs.error_log();
}

}  // namespace
}  // namespace tilvo::http_client
