// Winsock sockets of the loopback listener. A wake-up is a datagram that a bound UDP socket
// sends itself: it stays unread, so the socket stays readable for every later WSAPoll.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <climits>
#include <stdexcept>
#include <system_error>

#include "platform/socket.h"

namespace tilvo::platform {

namespace {

SOCKET sock(Socket s) { return static_cast<SOCKET>(s); }

[[noreturn]] void throw_wsa(int err, const std::string& what) {
    throw std::system_error(err, std::system_category(), what);
}

void start_winsock() {
    static const int err = [] {
        WSADATA data;
        return ::WSAStartup(MAKEWORD(2, 2), &data);
    }();
    if (err != 0) throw_wsa(err, "WSAStartup");
}

// Not inherited by the programs we start.
void keep_private(SOCKET s) { ::SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0); }

SOCKET new_socket(int type, int protocol) {
    start_winsock();
    SOCKET s = ::WSASocketW(AF_INET, type, protocol, nullptr, 0, WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
    if (s == INVALID_SOCKET) throw_wsa(::WSAGetLastError(), "socket");
    keep_private(s);
    return s;
}

}  // namespace

Socket listen_tcp(const std::string& host, int port, int backlog) {
    SOCKET s = new_socket(SOCK_STREAM, IPPROTO_TCP);
    // The port is ours alone: another program cannot bind it while we listen.
    BOOL one = TRUE;
    ::setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&one), sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<u_short>(port));
    if (::inet_pton(AF_INET, host.c_str(), &addr.sin_addr) != 1) {
        ::closesocket(s);
        throw std::runtime_error("invalid listener address " + host);
    }
    if (::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(s, backlog) != 0) {
        const int err = ::WSAGetLastError();
        ::closesocket(s);
        throw_wsa(err, "cannot listen on " + host + ":" + std::to_string(port));
    }
    return static_cast<Socket>(s);
}

int bound_port(Socket s) {
    sockaddr_in addr{};
    int len = sizeof addr;
    if (::getsockname(sock(s), reinterpret_cast<sockaddr*>(&addr), &len) != 0) return 0;
    return ntohs(addr.sin_port);
}

Socket accept_connection(Socket listener, std::string& peer, AcceptError& error) {
    sockaddr_in addr{};
    int len = sizeof addr;
    SOCKET s = ::accept(sock(listener), reinterpret_cast<sockaddr*>(&addr), &len);
    if (s == INVALID_SOCKET) {
        const int err = ::WSAGetLastError();
        error = (err == WSAEMFILE || err == WSAENOBUFS) ? AcceptError::exhausted : AcceptError::again;
        return NO_SOCKET;
    }
    keep_private(s);
    u_long nonblocking = 1;
    ::ioctlsocket(s, FIONBIO, &nonblocking);
    char ip[INET_ADDRSTRLEN] = "-";
    ::inet_ntop(AF_INET, &addr.sin_addr, ip, sizeof ip);
    peer = ip;
    error = AcceptError::none;
    return static_cast<Socket>(s);
}

long recv_some(Socket s, char* buf, std::size_t n) {
    const int r = ::recv(sock(s), buf, static_cast<int>(std::min<std::size_t>(n, INT_MAX)), 0);
    if (r >= 0) return r;
    return ::WSAGetLastError() == WSAEWOULDBLOCK ? IO_WOULD_BLOCK : IO_FAILED;
}

long send_some(Socket s, const char* data, std::size_t n) {
    const int w = ::send(sock(s), data, static_cast<int>(std::min<std::size_t>(n, INT_MAX)), 0);
    if (w >= 0) return w;
    return ::WSAGetLastError() == WSAEWOULDBLOCK ? IO_WOULD_BLOCK : IO_FAILED;
}

void set_no_delay(Socket s) {
    BOOL one = TRUE;
    ::setsockopt(sock(s), IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one);
}

void close_socket(Socket s) {
    if (s == NO_SOCKET) return;
    ::shutdown(sock(s), SD_BOTH);
    ::closesocket(sock(s));
}

Waker::Waker() {
    SOCKET s = new_socket(SOCK_DGRAM, IPPROTO_UDP);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int len = sizeof addr;
    if (::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len) != 0 ||
        ::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        const int err = ::WSAGetLastError();
        ::closesocket(s);
        throw_wsa(err, "wake-up socket");
    }
    read_ = write_ = static_cast<Socket>(s);
}

Waker::~Waker() { ::closesocket(sock(read_)); }

void Waker::raise() {
    const char b = 1;
    ::send(sock(write_), &b, 1, 0);
}

WaitResult wait_socket(Socket s, bool for_write, long long timeout_ms, const Waker* waker) {
    WSAPOLLFD fds[2] = {{sock(s), static_cast<SHORT>(for_write ? POLLWRNORM : POLLRDNORM), 0},
                        {waker ? sock(waker->read_) : INVALID_SOCKET, POLLRDNORM, 0}};
    const ULONG count = waker ? 2 : 1;
    const INT timeout = timeout_ms < 0 ? -1 : static_cast<INT>(std::min<long long>(timeout_ms, INT_MAX));
    const int r = ::WSAPoll(fds, count, timeout);
    if (r < 0) return WaitResult::failed;
    if (count == 2 && fds[1].revents != 0) return WaitResult::woken;
    return r > 0 ? WaitResult::ready : WaitResult::timed_out;
}

}  // namespace tilvo::platform
