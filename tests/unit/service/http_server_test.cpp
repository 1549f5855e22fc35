#include "service/http_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <future>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/test_support.h"

using namespace tilvo::service;
using namespace std::chrono_literals;
using tilvo::test_support::TempDir;

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// A blocking client socket; no read waits longer than the guard, so a faulty server fails
// the test instead of hanging it. A fixed receive buffer (0: the system's, which grows)
// bounds what the client takes in without reading.
int connect_to(int port, int receive_buffer = 0) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    timeval guard{30, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &guard, sizeof guard);
    if (receive_buffer > 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET, "127.0.0.1", &addr.sin_addr);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    return fd;
}

void send_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n <= 0) return;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

// Everything until the server closes (or resets) the connection.
std::string read_to_end(int fd) {
    std::string out;
    char buf[65536];
    for (;;) {
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
}

// Sends raw bytes and reads until the server closes the connection.
std::string exchange(int port, const std::string& bytes) {
    int fd = connect_to(port);
    send_all(fd, bytes);
    ::shutdown(fd, SHUT_WR);
    std::string out = read_to_end(fd);
    ::close(fd);
    return out;
}

std::string status_line(const std::string& answer) { return answer.substr(0, answer.find("\r\n")); }

std::string get(const std::string& path, const std::string& host = "127.0.0.1") {
    return "GET " + path + " HTTP/1.1\r\nHost: " + host + "\r\n\r\n";
}

// Handlers that hold their request until the gate opens; counts those inside.
class Gate {
public:
    void pass() {
        std::unique_lock<std::mutex> lock(mutex_);
        ++inside_;
        cv_.notify_all();
        cv_.wait(lock, [this] { return open_; });
    }
    bool wait_inside(int n) {
        std::unique_lock<std::mutex> lock(mutex_);
        return cv_.wait_for(lock, 20s, [&] { return inside_ >= n; });
    }
    int inside() {
        std::lock_guard<std::mutex> lock(mutex_);
        return inside_;
    }
    void open() {
        std::lock_guard<std::mutex> lock(mutex_);
        open_ = true;
        cv_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    int inside_ = 0;
    bool open_ = false;
};

// Declared last, so that a failing test opens the gate before anything waits on the handlers.
struct OpenAtExit {
    Gate& gate;
    ~OpenAtExit() { gate.open(); }
};

void echo_path(const HttpRequest& req, HttpResponse& res) {
    res.set_header("connection", "close");
    res.body = req.path;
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
    std::string answer = exchange(server.port(),
                                  "POST /tilvo/edit HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 1048577\r\n\r\n");
    std::string malformed = exchange(server.port(), "garbage\r\n\r\n");
    server.stop();
    EXPECT_EQ(answer, "HTTP/1.1 413 Content Too Large\r\nconnection: close\r\nContent-Length: 0\r\n\r\n");
    EXPECT_EQ(malformed.substr(0, 15), "HTTP/1.1 400 Ba");
    EXPECT_EQ(calls.load(), 0);
}

TEST(HttpServer, RefusesMalformedAndAmbiguousHeads) {
    const std::string host = "Host: 127.0.0.1\r\n";
    struct Case {
        const char* what;
        std::string bytes;
        const char* status;
    };
    const std::vector<Case> cases = {
        {"HTTP/1.1 without Host", "GET /x HTTP/1.1\r\n\r\n", "400"},
        {"two Host headers", "GET /x HTTP/1.1\r\n" + host + host + "\r\n", "400"},
        {"differing Content-Length",
         "POST /x HTTP/1.1\r\n" + host + "Content-Length: 2\r\nContent-Length: 3\r\n\r\nabc", "400"},
        {"blank before the colon", "POST /x HTTP/1.1\r\n" + host + "Content-Length : 3\r\n\r\nabc", "400"},
        {"tab before the colon", "GET /x HTTP/1.1\r\nHost\t: 127.0.0.1\r\n\r\n", "400"},
        {"folded header line", "GET /x HTTP/1.1\r\n" + host + "X-A: 1\r\n  2\r\n\r\n", "400"},
        {"bare LF inside the head", "GET /x HTTP/1.1\r\n" + host + "X-A: 1\nX-B: 2\r\n\r\n", "400"},
        {"bare CR inside a value", "GET /x HTTP/1.1\r\n" + host + "X-A: 1\r2\r\n\r\n", "400"},
        {"NUL inside a value", "GET /x HTTP/1.1\r\n" + host + std::string("X-A: 1\0" "2\r\n\r\n", 12), "400"},
        {"signed Content-Length", "POST /x HTTP/1.1\r\n" + host + "Content-Length: -1\r\n\r\n", "400"},
        {"listed Content-Length", "POST /x HTTP/1.1\r\n" + host + "Content-Length: 1, 1\r\n\r\na", "400"},
        {"extra blank in the request line", "GET /x y HTTP/1.1\r\n" + host + "\r\n", "400"},
        {"foreign version", "GET /x HTTP/2.0\r\n" + host + "\r\n", "400"},
        {"header without a colon", "GET /x HTTP/1.1\r\n" + host + "X-A\r\n\r\n", "400"},
        {"stops short in the body", "POST /x HTTP/1.1\r\n" + host + "Content-Length: 10\r\n\r\nabc", "400"},
        {"chunked body", "POST /x HTTP/1.1\r\n" + host + "Transfer-Encoding: chunked\r\n\r\n0\r\n\r\n", "411"},
        {"head over the limit", "GET /x HTTP/1.1\r\n" + host + "X-A: " + std::string(HttpServer::MAX_HEAD_BYTES, 'a') +
                                    "\r\n\r\n",
         "431"},
        {"equal duplicate Content-Length",
         "POST /x HTTP/1.1\r\n" + host + "Content-Length: 3\r\nContent-Length: 003\r\n\r\nabc", "200"},
        {"HTTP/1.0 without Host", "GET /x HTTP/1.0\r\n\r\n", "200"},
    };
    std::atomic<int> calls{0};
    HttpServer server("127.0.0.1", 0, [&](const HttpRequest& req, HttpResponse& res) {
        ++calls;
        echo_path(req, res);
    });
    server.start();
    int expected_calls = 0;
    for (const auto& c : cases) {
        std::string answer = exchange(server.port(), c.bytes);
        EXPECT_EQ(answer.substr(0, 12), std::string("HTTP/1.1 ") + c.status) << c.what << ": " << answer;
        if (std::string(c.status) == "200") ++expected_calls;
        EXPECT_EQ(calls.load(), expected_calls) << c.what;
    }
    server.stop();
}

TEST(HttpServer, HostMustNameTheLocalListener) {
    std::atomic<int> calls{0};
    HttpServer server("127.0.0.1", 0, [&](const HttpRequest& req, HttpResponse& res) {
        ++calls;
        echo_path(req, res);
    });
    server.set_refusal_handler([](int, HttpResponse& res) { res.set_header("X-Listener", "1"); });
    server.start();
    const std::string port = std::to_string(server.port());
    struct Case {
        std::string host;
        bool allowed;
    };
    const std::vector<Case> cases = {
        {"127.0.0.1", true},
        {"localhost", true},
        {"LocalHost:" + port, true},
        {"127.0.0.1:" + port, true},
        {"localhost:9404", true},
        {"127.0.0.1:9404", true},
        {"rebound.example", false},
        {"rebound.example:" + port, false},
        {"127.0.0.1.rebound.example", false},
        {"localhost.", false},
        {"localhost:1", false},
        {"localhost:", false},
        {"127.0.0.1:" + port + "0", false},
        {"127.0.0.1:+" + port, false},
        {"[::1]:" + port, false},
        {"", false},
    };
    int expected_calls = 0;
    for (const auto& c : cases) {
        for (const char* path : {"/tilvo/terminate", "/anything"}) {
            std::string answer = exchange(server.port(), get(path, c.host));
            if (c.allowed) {
                ++expected_calls;
                EXPECT_EQ(status_line(answer), "HTTP/1.1 200 OK") << c.host;
            } else {
                EXPECT_EQ(answer, "HTTP/1.1 403 Forbidden\r\nX-Listener: 1\r\nContent-Length: 0\r\n\r\n") << c.host;
            }
            EXPECT_EQ(calls.load(), expected_calls) << c.host << " " << path;
        }
    }
    // A foreign name is refused before its body is looked at, oversized or not.
    std::string big = exchange(server.port(),
                               "POST /tilvo/edit HTTP/1.1\r\nHost: rebound.example\r\nContent-Length: 5000000\r\n\r\n");
    EXPECT_EQ(status_line(big), "HTTP/1.1 403 Forbidden");
    server.stop();
    EXPECT_EQ(calls.load(), expected_calls);
}

TEST(HttpServer, ParseRequestAsksForMoreUntilTheRequestIsWhole) {
    const std::string request = "POST /p?a=1 HTTP/1.1\r\nHost: localhost\r\nContent-Length: 4\r\n\r\nbody";
    const std::string data = request + "GET /next HTTP/1.1\r\n";
    for (std::size_t n = 0; n < request.size(); ++n) {
        HttpRequest req;
        std::size_t consumed = 99;
        ASSERT_EQ(parse_request(std::string_view(data).substr(0, n), req, consumed), -1) << n;
        EXPECT_EQ(consumed, 0u);
    }
    HttpRequest req;
    req.remote_addr = "127.0.0.1";
    std::size_t consumed = 0;
    ASSERT_EQ(parse_request(data, req, consumed), 0);
    EXPECT_EQ(consumed, request.size());
    EXPECT_EQ(req.body, "body");
    EXPECT_EQ(req.path, "/p");
    EXPECT_EQ(req.param("a"), "1");
    EXPECT_EQ(req.remote_addr, "127.0.0.1");
    ASSERT_EQ(parse_request(data, req, consumed), 0);
    EXPECT_EQ(req.headers.size(), 2u) << "a second parse starts afresh";

    // Refusals that need no more bytes come at once.
    const std::string head = "POST / HTTP/1.1\r\nHost: localhost\r\nContent-Length: ";
    EXPECT_EQ(parse_request(head + "1048577\r\n\r\n", req, consumed), 413);
    EXPECT_EQ(parse_request(std::string(HttpServer::MAX_HEAD_BYTES, 'a'), req, consumed), 431);
    EXPECT_EQ(parse_request(std::string(HttpServer::MAX_HEAD_BYTES - 1, 'a'), req, consumed), -1);
    EXPECT_EQ(parse_request(head + "9999999999999\r\n\r\n", req, consumed), 400);
}

TEST(HttpServer, ResponseHeadersNeverCarryLineBreaks) {
    for (const std::string& bad : {std::string("a\rb"), std::string("a\nb"), std::string("a\0b", 3)}) {
        HttpResponse res;
        EXPECT_THROW(res.set_header("Location", bad), std::invalid_argument);
        EXPECT_THROW(res.set_header(bad, "v"), std::invalid_argument);
        EXPECT_TRUE(res.headers.empty());
    }
    // A handler that throws, or that writes a header past set_header, gets a 500 and no split head.
    HttpServer server("127.0.0.1", 0, [](const HttpRequest& req, HttpResponse& res) {
        if (req.path == "/throws") res.set_header("Location", "/x\r\nSet-Cookie: a=b");
        res.headers.emplace_back("Location", "/x\r\nSet-Cookie: a=b");
    });
    server.set_refusal_handler([](int, HttpResponse& res) { res.set_header("X-Listener", "1"); });
    server.start();
    for (const char* path : {"/throws", "/direct"}) {
        EXPECT_EQ(exchange(server.port(), get(path)),
                  "HTTP/1.1 500 Internal Server Error\r\nX-Listener: 1\r\nContent-Length: 0\r\n\r\n")
            << path;
    }
    server.stop();
}

TEST(HttpServerLimits, SilentConnectionsDoNotDelayOthers) {
    HttpServer server("127.0.0.1", 0, echo_path);
    server.start();
    std::vector<int> silent;
    for (int i = 0; i < 40; ++i) {
        int fd = connect_to(server.port());
        // Half of them stop in the head, half in the body.
        send_all(fd, i % 2 ? "POST /tilvo/status HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Len"
                           : "POST /tilvo/status HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 10\r\n\r\n{\"a\"");
        silent.push_back(fd);
    }
    auto t0 = Clock::now();
    std::string answer = exchange(server.port(), get("/tilvo/version"));
    double took = seconds_since(t0);
    EXPECT_EQ(answer, "HTTP/1.1 200 OK\r\nconnection: close\r\nContent-Length: 14\r\n\r\n/tilvo/version");
    EXPECT_LT(took, 1.0);
    std::cout << "[figure] version answered in " << took * 1000 << " ms beside 40 silent connections\n";
    int held = 0;
    for (int fd : silent) {
        char c;
        if (::recv(fd, &c, 1, MSG_DONTWAIT) < 0 && errno == EAGAIN) ++held;
    }
    EXPECT_EQ(held, 40) << "the silent connections are still being waited for";
    auto t1 = Clock::now();
    server.stop();
    EXPECT_LT(seconds_since(t1), 1.0) << "stop ends the waits for silent clients";
    for (int fd : silent) ::close(fd);
}

TEST(HttpServerLimits, ConnectionsBeyondTheLimitAreShedAtOnce) {
    Gate gate;
    HttpServer server("127.0.0.1", 0, [&](const HttpRequest& req, HttpResponse& res) {
        gate.pass();
        echo_path(req, res);
    });
    server.set_max_connections(4);
    server.set_refusal_handler([](int, HttpResponse& res) { res.set_header("X-Listener", "1"); });
    server.start();
    std::vector<std::string> answers(4);
    {
        std::vector<std::jthread> clients;
        OpenAtExit opener{gate};
        // Each sends its request before the next connects: silent connections that fill all but
        // the reserved slot make room by closing the oldest, and a request still in flight when
        // the next connection is accepted would look silent.
        for (int i = 0; i < 4; ++i) {
            const int held = connect_to(server.port());
            send_all(held, get("/held"));
            ::shutdown(held, SHUT_WR);
            clients.emplace_back([&, i, held] {
                answers[i] = read_to_end(held);
                ::close(held);
            });
        }
        ASSERT_TRUE(gate.wait_inside(4));
        auto t0 = Clock::now();
        int fd = connect_to(server.port());  // sends nothing, so the answer is not lost to a reset
        std::string shed = read_to_end(fd);
        double took = seconds_since(t0);
        ::close(fd);
        EXPECT_EQ(shed, "HTTP/1.1 503 Service Unavailable\r\nX-Listener: 1\r\nContent-Length: 0\r\n\r\n");
        EXPECT_LT(took, 1.0);
        std::cout << "[figure] connection beyond the limit answered 503 in " << took * 1000 << " ms\n";
        EXPECT_EQ(gate.inside(), 4);
    }
    for (const auto& a : answers) EXPECT_EQ(status_line(a), "HTTP/1.1 200 OK");
    EXPECT_EQ(status_line(exchange(server.port(), get("/after"))), "HTTP/1.1 200 OK") << "the slots came back";
    server.stop();
}

TEST(HttpServerLimits, SlowHandlersHoldOnlyTheirOwnSlots) {
    Gate gate;
    HttpServer server("127.0.0.1", 0, [&](const HttpRequest& req, HttpResponse& res) {
        if (req.path == "/tilvo/edit") gate.pass();
        echo_path(req, res);
    });
    server.start();
    std::vector<std::string> answers(16);
    {
        std::vector<std::jthread> clients;
        OpenAtExit opener{gate};
        for (int i = 0; i < 16; ++i) {
            clients.emplace_back([&, i] { answers[i] = exchange(server.port(), get("/tilvo/edit")); });
        }
        ASSERT_TRUE(gate.wait_inside(16));
        auto t0 = Clock::now();
        std::string status = exchange(server.port(), get("/tilvo/status"));
        double took = seconds_since(t0);
        EXPECT_EQ(status_line(status), "HTTP/1.1 200 OK");
        EXPECT_LT(took, 1.0);
        std::cout << "[figure] status answered in " << took * 1000 << " ms beside 16 handlers in flight\n";
        EXPECT_EQ(gate.inside(), 16);
    }
    for (const auto& a : answers) EXPECT_EQ(status_line(a), "HTTP/1.1 200 OK");
    server.stop();
}

TEST(HttpServerLimits, TricklingClientsAreClosedAtTheDeadline) {
    std::atomic<int> calls{0};
    HttpServer server("127.0.0.1", 0, [&](const HttpRequest&, HttpResponse&) { ++calls; });
    server.set_request_deadline(1s);
    server.start();
    struct Case {
        const char* where;
        std::string first;
        const char* answer;  // what arrives before the close
    };
    const std::vector<Case> cases = {
        {"head", "GET /x HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: ", ""},
        {"body", "POST /x HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 1000\r\n\r\n", ""},
        {"refused body", "POST /x HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 2000000\r\n\r\n",
         "HTTP/1.1 413 Content Too Large\r\nContent-Length: 0\r\n\r\n"},
    };
    for (const auto& c : cases) {
        int fd = connect_to(server.port());
        auto t0 = Clock::now();
        send_all(fd, c.first);
        std::string got;
        bool closed = false;
        while (!closed && seconds_since(t0) < 5.0) {
            send_all(fd, "a");  // one byte every 100 ms
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0) continue;
            char buf[4096];
            ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n <= 0) {
                closed = true;
            } else {
                got.append(buf, static_cast<std::size_t>(n));
            }
        }
        double took = seconds_since(t0);
        ::close(fd);
        EXPECT_TRUE(closed) << c.where;
        EXPECT_GT(took, 0.9) << c.where;
        EXPECT_LT(took, 2.0) << c.where;
        EXPECT_EQ(got, c.answer) << c.where;
        std::cout << "[figure] trickle in the " << c.where << " closed after " << took * 1000
                  << " ms (deadline 1000 ms)\n";
    }
    server.stop();
    EXPECT_EQ(calls.load(), 0);
}

TEST(HttpServerLimits, RefusedBodyIsDiscardedOnlyAsFarAsAnnounced) {
    HttpServer server("127.0.0.1", 0, echo_path);  // the service's deadline of 10 s
    server.start();
    const std::size_t announced = 2000000;
    int fd = connect_to(server.port());
    auto t0 = Clock::now();
    send_all(fd, "POST /tilvo/edit HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " + std::to_string(announced) +
                     "\r\n\r\n");
    send_all(fd, std::string(announced, 'x'));
    // The client keeps its side open: the server closes once the announced bytes are in.
    std::string answer = read_to_end(fd);
    double took = seconds_since(t0);
    ::close(fd);
    EXPECT_EQ(status_line(answer), "HTTP/1.1 413 Content Too Large");
    EXPECT_LT(took, 2.0);
    std::cout << "[figure] 413 with a 2 MB body closed after " << took * 1000 << " ms (deadline 10000 ms)\n";
    server.stop();
}

TEST(HttpServerLimits, ClientThatNeverReadsLosesItsSlotAtTheWriteDeadline) {
    std::promise<void> logged;
    std::atomic<bool> once{false};
    HttpServer server("127.0.0.1", 0, [](const HttpRequest&, HttpResponse& res) {
        res.body.assign(32 * 1024 * 1024, 'x');  // far more than the socket buffers hold
    });
    server.set_write_deadline(1s);
    server.set_access_logger([&](const HttpRequest&, const HttpResponse&) {
        if (!once.exchange(true)) logged.set_value();
    });
    server.start();
    int fd = connect_to(server.port(), 64 * 1024);
    auto t0 = Clock::now();
    send_all(fd, get("/big"));
    bool done = logged.get_future().wait_for(10s) == std::future_status::ready;
    double took = seconds_since(t0);
    EXPECT_TRUE(done);
    EXPECT_GT(took, 0.9);
    EXPECT_LT(took, 3.0);
    std::cout << "[figure] unread 32 MiB answer given up after " << took * 1000 << " ms (write deadline 1000 ms)\n";
    ::close(fd);
    server.stop();
}

namespace {

// A self-signed certificate and key for 127.0.0.1 in a temporary folder.
class TestTls {
public:
    TestTls() {
        EVP_PKEY* key = EVP_EC_gen("P-256");
        X509* cert = X509_new();
        X509_set_version(cert, 2);
        ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
        X509_gmtime_adj(X509_getm_notBefore(cert), 0);
        X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
        X509_set_pubkey(cert, key);
        X509_NAME* name = X509_get_subject_name(cert);
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"), -1,
                                   -1, 0);
        X509_set_issuer_name(cert, name);
        X509_sign(cert, key, EVP_sha256());
        FILE* f = std::fopen((dir_ / "cert.txt").c_str(), "w");
        PEM_write_X509(f, cert);
        std::fclose(f);
        f = std::fopen((dir_ / "pkey.txt").c_str(), "w");
        PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr);
        std::fclose(f);
        X509_free(cert);
        EVP_PKEY_free(key);
    }
    std::shared_ptr<SSL_CTX> context() const {
        return make_tls_context(TlsFiles{(dir_ / "cert.txt").string(), (dir_ / "pkey.txt").string(), std::nullopt});
    }

private:
    TempDir dir_;
};

std::string tls_exchange(int port, const std::string& bytes) {
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    int fd = connect_to(port);
    SSL* ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd);
    std::string out;
    if (SSL_connect(ssl) == 1) {
        SSL_write(ssl, bytes.data(), static_cast<int>(bytes.size()));
        char buf[4096];
        for (int n; (n = SSL_read(ssl, buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
    }
    SSL_free(ssl);
    SSL_CTX_free(ctx);
    ::close(fd);
    return out;
}

// The first flight of a TLS client, to be sent at any pace.
std::string client_hello() {
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    SSL* ssl = SSL_new(ctx);
    BIO* in = BIO_new(BIO_s_mem());
    BIO* out = BIO_new(BIO_s_mem());
    SSL_set_bio(ssl, in, out);
    SSL_set_connect_state(ssl);
    SSL_do_handshake(ssl);
    std::string hello;
    char buf[4096];
    for (int n; (n = BIO_read(out, buf, sizeof buf)) > 0;) hello.append(buf, static_cast<std::size_t>(n));
    SSL_free(ssl);
    SSL_CTX_free(ctx);
    return hello;
}

}  // namespace

TEST(HttpServerLimits, TlsHandshakeCountsAgainstTheDeadline) {
    std::signal(SIGPIPE, SIG_IGN);  // as the service does: TLS writes to a gone client use write()
    TestTls tls;
    HttpServer server("127.0.0.1", 0, echo_path);
    server.set_tls(tls.context());
    server.set_request_deadline(1s);
    server.start();
    const std::string hello = client_hello();
    ASSERT_GT(hello.size(), 10u);
    for (const bool trickle : {false, true}) {
        int fd = connect_to(server.port());
        auto t0 = Clock::now();
        // Meanwhile another client is served over TLS.
        EXPECT_EQ(tls_exchange(server.port(), get("/tilvo/version")),
                  "HTTP/1.1 200 OK\r\nconnection: close\r\nContent-Length: 14\r\n\r\n/tilvo/version");
        bool closed = false;
        std::size_t sent = 0;
        while (!closed && seconds_since(t0) < 5.0) {
            if (trickle && sent < hello.size()) send_all(fd, std::string_view(hello).substr(sent++, 1));
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0) continue;
            char buf[4096];
            closed = ::recv(fd, buf, sizeof buf, 0) <= 0;
        }
        double took = seconds_since(t0);
        ::close(fd);
        const char* how = trickle ? "trickled" : "silent";
        EXPECT_TRUE(closed) << how;
        EXPECT_GT(took, 0.9) << how;
        EXPECT_LT(took, 2.0) << how;
        std::cout << "[figure] " << how << " TLS handshake closed after " << took * 1000 << " ms (deadline 1000 ms)\n";
    }
    server.stop();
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

TEST(ParseRequest, TargetFormsAndSegments) {
    struct Case {
        std::string target;
        int status;
        std::string path;
        std::vector<std::string> segments;
        std::optional<std::string> authority;
    };
    const Case cases[] = {
        {"/tilvo/version", 0, "/tilvo/version", {"tilvo", "version"}, std::nullopt},
        {"/tilvo/oauth?a=%2F&b#f", 0, "/tilvo/oauth", {"tilvo", "oauth"}, std::nullopt},
        {"/%2Ftilvo%2Fversion", 0, "/%2Ftilvo%2Fversion", {"/tilvo/version"}, std::nullopt},
        {"/a//b/", 0, "/a//b/", {"a", "", "b", ""}, std::nullopt},
        {"/", 0, "/", {""}, std::nullopt},
        {"https://127.0.0.1:9404/tilvo/version?x", 0, "/tilvo/version", {"tilvo", "version"}, "127.0.0.1:9404"},
        {"HTTP://localhost", 0, "/", {""}, "localhost"},
        {"http://localhost?x=1", 0, "/", {""}, "localhost"},
        {"*", 0, "*", {}, std::nullopt},
        {"https://u@127.0.0.1/x", 400, "", {}, std::nullopt},
        {"https:///x", 400, "", {}, std::nullopt},
        {"tilvo/version", 400, "", {}, std::nullopt},
        {"ftp://127.0.0.1/x", 400, "", {}, std::nullopt},
    };
    for (const auto& c : cases) {
        HttpRequest req;
        std::size_t consumed = 0;
        const std::string data = "GET " + c.target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
        ASSERT_EQ(parse_request(data, req, consumed), c.status) << c.target;
        if (c.status != 0) continue;
        EXPECT_EQ(req.path, c.path) << c.target;
        EXPECT_EQ(req.segments, c.segments) << c.target;
        EXPECT_EQ(req.authority, c.authority) << c.target;
    }
}

TEST(HttpServerAnswers, NoContentStatusesCarryNoLengthAndPhrasesAreStandard) {
    struct Case {
        int status;
        std::string head;  // the whole answer for a handler that sets the status and a body
    };
    const Case cases[] = {
        {204, "HTTP/1.1 204 No Content\r\n\r\n"},
        {304, "HTTP/1.1 304 Not Modified\r\n\r\n"},
        {103, "HTTP/1.1 103 \r\n\r\n"},
        {418, "HTTP/1.1 418 \r\nContent-Length: 4\r\n\r\nbody"},
        {422, "HTTP/1.1 422 Unprocessable Content\r\nContent-Length: 4\r\n\r\nbody"},
        {200, "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nbody"},
    };
    for (const auto& c : cases) {
        HttpServer server("127.0.0.1", 0, [&c](const HttpRequest&, HttpResponse& res) {
            res.status = c.status;
            res.body = "body";
        });
        server.start();
        EXPECT_EQ(exchange(server.port(), get("/x")), c.head) << c.status;
        server.stop();
    }
}

namespace {

// Keeps `count` silent connections open, opening a new one as soon as the server closes one,
// until stopped: one local process that tries to take every slot.
class SilentFlood {
public:
    SilentFlood(int port, int count) : port_(port) {
        for (int i = 0; i < count; ++i) fds_.push_back(connect_to(port_));
        thread_ = std::thread([this] { run(); });
    }
    ~SilentFlood() {
        stop_ = true;
        thread_.join();
        for (int fd : fds_) ::close(fd);
    }
    int reopened() const { return reopened_; }

private:
    void run() {
        while (!stop_) {
            std::vector<pollfd> p;
            for (int fd : fds_) p.push_back({fd, POLLIN, 0});
            if (::poll(p.data(), p.size(), 20) <= 0) continue;
            for (std::size_t i = 0; i < p.size(); ++i) {
                if (!p[i].revents) continue;
                ::close(fds_[i]);
                fds_[i] = connect_to(port_);
                ++reopened_;
            }
        }
    }
    int port_;
    std::vector<int> fds_;
    std::atomic<bool> stop_{false};
    std::atomic<int> reopened_{0};
    std::thread thread_;
};

}  // namespace

TEST(HttpServerLimits, AFloodOfSilentConnectionsDoesNotKeepRequestsOut) {
    std::signal(SIGPIPE, SIG_IGN);
    TestTls tls;
    for (const bool over_tls : {false, true}) {
        HttpServer server("127.0.0.1", 0, echo_path);
        if (over_tls) server.set_tls(tls.context());
        server.start();
        {
            SilentFlood flood(server.port(), HttpServer::MAX_CONNECTIONS);
            std::this_thread::sleep_for(300ms);
            double slowest = 0;
            for (int i = 0; i < 10; ++i) {
                const auto t0 = Clock::now();
                const std::string answer = over_tls ? tls_exchange(server.port(), get("/tilvo/version"))
                                                    : exchange(server.port(), get("/tilvo/version"));
                slowest = std::max(slowest, seconds_since(t0));
                EXPECT_EQ(status_line(answer), "HTTP/1.1 200 OK") << (over_tls ? "TLS " : "") << i;
            }
            EXPECT_LT(slowest, 1.0) << (over_tls ? "over TLS" : "plain");
            std::cout << "[figure] " << (over_tls ? "TLS" : "plain") << ": slowest of 10 requests during a flood of "
                      << HttpServer::MAX_CONNECTIONS << " silent connections " << slowest * 1000 << " ms ("
                      << flood.reopened() << " silent connections closed)\n";
        }
        server.stop();
    }
}

TEST(HttpServerLimits, ATlsConnectionBeyondTheLimitGets503OrIsClosedWithinTwoSeconds) {
    std::signal(SIGPIPE, SIG_IGN);
    TestTls tls;
    std::mutex m;
    std::condition_variable cv;
    bool release = false;
    HttpServer server("127.0.0.1", 0, [&](const HttpRequest&, HttpResponse& res) {
        std::unique_lock<std::mutex> lock(m);
        cv.wait(lock, [&] { return release; });
        res.body = "held";
    });
    server.set_tls(tls.context());
    server.set_max_connections(4);
    server.start();
    std::vector<std::thread> holders;
    // One after the other, so that each has sent its head before the next connects (silent
    // connections that fill all but the reserved slot make room by closing the oldest).
    for (int i = 0; i < 4; ++i) {
        holders.emplace_back([&] { tls_exchange(server.port(), get("/held")); });
        std::this_thread::sleep_for(200ms);
    }
    auto t0 = Clock::now();
    EXPECT_EQ(status_line(tls_exchange(server.port(), get("/more"))), "HTTP/1.1 503 Service Unavailable");
    EXPECT_LT(seconds_since(t0), 2.0);
    // One that never completes its handshake is closed after at most about 2 s.
    int silent = connect_to(server.port());
    t0 = Clock::now();
    EXPECT_EQ(read_to_end(silent), "");
    const double closed_after = seconds_since(t0);
    EXPECT_LT(closed_after, 3.0);
    ::close(silent);
    {
        std::lock_guard<std::mutex> lock(m);
        release = true;
    }
    cv.notify_all();
    for (auto& t : holders) t.join();
    server.stop();
}
