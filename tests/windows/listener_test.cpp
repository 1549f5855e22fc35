// The loopback listener over Winsock: answers, the request deadline that a silent client meets
// while others are answered, and a stop that ends every wait at once.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "platform/socket.h"
#include "service/http_server.h"
#include "win_support.h"

namespace tilvo::win_test {
namespace {

using service::HttpRequest;
using service::HttpResponse;
using service::HttpServer;
using Clock = std::chrono::steady_clock;

// A blocking client socket connected to the listener.
class Client {
public:
    explicit Client(int port) {
        s_ = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<u_short>(port));
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        DWORD guard = 20000;  // no test waits for ever
        ::setsockopt(s_, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&guard), sizeof guard);
        connected_ = ::connect(s_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    }
    ~Client() { ::closesocket(s_); }
    bool connected() const { return connected_; }
    void send(std::string_view bytes) { ::send(s_, bytes.data(), static_cast<int>(bytes.size()), 0); }
    // Everything until the listener closes the connection.
    std::string read_to_end() {
        std::string out;
        char buf[4096];
        for (;;) {
            const int n = ::recv(s_, buf, sizeof buf, 0);
            if (n <= 0) return out;
            out.append(buf, static_cast<std::size_t>(n));
        }
    }

private:
    SOCKET s_ = INVALID_SOCKET;
    bool connected_ = false;
};

void echo_path(const HttpRequest& req, HttpResponse& res) { res.body = req.path; }

TEST(WindowsListener, AnswersWhileASilentClientWaitsAndClosesThatOneAtTheDeadline) {
    HttpServer server("127.0.0.1", 0, echo_path);
    server.set_request_deadline(std::chrono::milliseconds(800));
    server.start();
    ASSERT_GT(server.port(), 0);

    Client silent(server.port());
    ASSERT_TRUE(silent.connected());
    const auto start = Clock::now();
    Client asking(server.port());
    asking.send("GET /tilvo/version HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    const std::string answer = asking.read_to_end();
    EXPECT_EQ(answer.rfind("HTTP/1.1 200 ", 0), 0u) << answer;
    EXPECT_NE(answer.find("\r\n\r\n/tilvo/version"), std::string::npos) << answer;

    EXPECT_EQ(silent.read_to_end(), "") << "closed without an answer";
    const auto waited = Clock::now() - start;
    EXPECT_GE(waited, std::chrono::milliseconds(700));
    EXPECT_LT(waited, std::chrono::seconds(10));
    server.stop();
}

TEST(WindowsListener, StopEndsTheWaitForAClientsBytesAtOnce) {
    HttpServer server("127.0.0.1", 0, echo_path);
    server.set_request_deadline(std::chrono::seconds(60));
    server.start();
    Client half(server.port());
    ASSERT_TRUE(half.connected());
    half.send("GET / HTTP/1.1\r\n");  // a head that never ends
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const auto start = Clock::now();
    server.stop();
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(5));
    EXPECT_EQ(half.read_to_end(), "");

    // The port is free again once stopped.
    EXPECT_NO_THROW({
        platform::Socket s = platform::listen_tcp("127.0.0.1", server.port(), 4);
        platform::close_socket(s);
    });
}

}  // namespace
}  // namespace tilvo::win_test
