#include "service/http_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <string>

using namespace tilvo::service;

namespace {

// Sends raw bytes and reads until the server closes the connection.
std::string exchange(int port, const std::string& bytes) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET, "127.0.0.1", &addr.sin_addr);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    ::shutdown(fd, SHUT_WR);
    std::string out;
    char buf[4096];
    for (;;) {
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return out;
}

}  // namespace

TEST(HttpServer, ParsesRequestAndWritesHeadersInOrderThenCloses) {
    HttpRequest seen;
    std::atomic<int> calls{0};
    HttpServer server("127.0.0.1", 0, [&](const HttpRequest& req, HttpResponse& res) {
        seen = req;
        ++calls;
        res.set_header("Zeta", "1");
        res.set_header("alpha", "2");
        res.set_header("connection", "close");
        res.body = "{}";
    });
    server.start();
    std::string answer = exchange(server.port(),
                                  "POST /tilvo/oauth?access_token=a%2Bb&x=1+2&flag HTTP/1.1\r\n"
                                  "Host: 127.0.0.1\r\nX-Mixed-Case: v\r\nContent-Length: 5\r\n\r\nhello"
                                  "GET /second HTTP/1.1\r\n\r\n");
    server.stop();
    EXPECT_EQ(answer, "HTTP/1.1 200 OK\r\nZeta: 1\r\nalpha: 2\r\nconnection: close\r\nContent-Length: 2\r\n\r\n{}");
    EXPECT_EQ(calls.load(), 1) << "one request per connection";
    EXPECT_EQ(seen.method, "POST");
    EXPECT_EQ(seen.path, "/tilvo/oauth");
    EXPECT_EQ(seen.body, "hello");
    EXPECT_EQ(seen.param("access_token"), "a+b");
    EXPECT_EQ(seen.param("x"), "1 2");
    EXPECT_EQ(seen.param("flag"), "");
    EXPECT_EQ(seen.header("x-mixed-case"), "v");
    EXPECT_EQ(seen.headers[1].first, "X-Mixed-Case");
}

TEST(HttpServer, RefusesOversizedBodyWithoutReadingIt) {
    std::atomic<int> calls{0};
    HttpServer server("127.0.0.1", 0, [&](const HttpRequest&, HttpResponse&) { ++calls; });
    server.set_refusal_handler([](int, HttpResponse& res) { res.set_header("connection", "close"); });
    server.start();
    std::string answer = exchange(server.port(), "POST /tilvo/edit HTTP/1.1\r\nContent-Length: 1048577\r\n\r\n");
    std::string malformed = exchange(server.port(), "garbage\r\n\r\n");
    server.stop();
    EXPECT_EQ(answer, "HTTP/1.1 413 Request Entity Too Large\r\nconnection: close\r\nContent-Length: 0\r\n\r\n");
    EXPECT_EQ(malformed.substr(0, 15), "HTTP/1.1 400 Ba");
    EXPECT_EQ(calls.load(), 0);
}

TEST(HttpServer, AccessLineIsCombinedFormat) {
    HttpRequest req;
    req.method = "GET";
    req.target = "/tilvo/version";
    req.version = "HTTP/1.1";
    req.remote_addr = "127.0.0.1";
    req.headers = {{"User-Agent", "agent \"x\""}};
    HttpResponse res;
    res.body = "abc";
    std::string line = access_line(req, res);
    EXPECT_EQ(line.substr(0, 15), "127.0.0.1 - - [");
    EXPECT_NE(line.find("] \"GET /tilvo/version HTTP/1.1\" 200 3 \"-\" \"agent \\\"x\\\"\""), std::string::npos)
        << line;
}

TEST(HttpServer, AccessLineMasksTheTokenAndEscapesControlCharacters) {
    HttpRequest req;
    req.method = "GET";
    req.target = "/tilvo/oauth?device_id=d&access%5Ftoken=s3cr3t x\"y&redirect_url=/a\x1b[2J\n";
    req.version = "HTTP/1.1";
    req.remote_addr = "127.0.0.1";
    req.headers = {{"Referer", "https://files.pelnor.com/p?%61ccess_token=r3f\"x&y=1"},
                   {"User-Agent", "ua\r\n127.0.0.1 - - [01/Jan/2026:00:00:00 +0000] \"GET /forged\\ HTTP/1.1\" 200"}};
    HttpResponse res;
    res.status = 302;
    std::string line = access_line(req, res);
    EXPECT_EQ(line.find('\n'), std::string::npos) << line;
    EXPECT_EQ(line.find('\r'), std::string::npos) << line;
    EXPECT_EQ(line.find('\x1b'), std::string::npos) << line;
    EXPECT_EQ(line.find("s3cr3t"), std::string::npos) << line;
    EXPECT_EQ(line.find("r3f"), std::string::npos) << line;
    EXPECT_EQ(line.substr(line.find("] ") + 2),
              "\"GET /tilvo/oauth?device_id=d&access%5Ftoken=********&redirect_url=/a\\x1b[2J\\n HTTP/1.1\" 302 - "
              "\"https://files.pelnor.com/p?%61ccess_token=********&y=1\" "
              "\"ua\\r\\n127.0.0.1 - - [01/Jan/2026:00:00:00 +0000] \\\"GET /forged\\\\ HTTP/1.1\\\" 200\"");
}

TEST(TlsContext, NamesTheMissingFile) {
    try {
        make_tls_context(TlsFiles{"/nonexistent/cert.txt", "/nonexistent/pkey.txt", std::nullopt});
        FAIL() << "a missing certificate must be refused";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("/nonexistent/cert.txt"), std::string::npos);
    }
}
