#pragma once
// Plain TCP client sockets on 127.0.0.1 for the tests, the same calls on POSIX and on Windows
// (Winsock): connecting with a receive guard, sending, receiving a line, and a port that
// nothing listens on. A Windows suite including this links ws2_32 (tilvo_test_support
// does).
#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace tilvo::test_support {

#ifdef _WIN32
using socket_t = SOCKET;
inline constexpr socket_t NO_SOCKET = INVALID_SOCKET;
#else
using socket_t = int;
inline constexpr socket_t NO_SOCKET = -1;
#endif

// Winsock wants a start before its first call; once per process is enough.
inline void start_sockets() {
#ifdef _WIN32
    static const bool started = [] {
        WSADATA data;
        return ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
    }();
    (void)started;
#endif
}

inline void close_socket(socket_t s) {
    if (s == NO_SOCKET) return;
#ifdef _WIN32
    ::closesocket(s);
#else
    ::close(s);
#endif
}

// A blocking TCP connection to 127.0.0.1:port, NO_SOCKET when refused. No receive waits longer
// than `guard_seconds`, so a faulty peer fails a test instead of hanging it.
inline socket_t connect_loopback(int port, int guard_seconds = 30) {
    start_sockets();
    socket_t s = ::socket(AF_INET, SOCK_STREAM, 0);
    if (s == NO_SOCKET) return NO_SOCKET;
#ifdef _WIN32
    DWORD guard = static_cast<DWORD>(guard_seconds) * 1000;
    ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&guard), sizeof guard);
#else
    timeval guard{guard_seconds, 0};
    ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &guard, sizeof guard);
#endif
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        close_socket(s);
        return NO_SOCKET;
    }
    return s;
}

// Bytes sent (at most `size`), or a negative number on an error.
inline long send_some(socket_t s, const char* data, std::size_t size) {
#ifdef _WIN32
    return ::send(s, data, static_cast<int>(size), 0);
#else
    return static_cast<long>(::send(s, data, size, MSG_NOSIGNAL));
#endif
}

// Sends all of `bytes`; false when the connection failed first.
inline bool send_all(socket_t s, std::string_view bytes) {
    while (!bytes.empty()) {
        const long n = send_some(s, bytes.data(), bytes.size());
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// Bytes received, 0 at the end of the stream, negative on an error or the receive guard.
inline long recv_some(socket_t s, char* buf, std::size_t size) {
#ifdef _WIN32
    return ::recv(s, buf, static_cast<int>(size), 0);
#else
    return static_cast<long>(::recv(s, buf, size, 0));
#endif
}

// One line without its "\n" (bytes read one at a time, so nothing after it is taken); empty
// when the stream ends first.
inline std::string read_line(socket_t s) {
    std::string line;
    char ch = 0;
    while (recv_some(s, &ch, 1) == 1 && ch != '\n') line += ch;
    return line;
}

// A port on 127.0.0.1 that nothing listens on (bound, then released): a connection to it is
// refused.
inline int closed_port() {
    start_sockets();
    const socket_t s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    ::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    socklen_t len = sizeof(addr);
    ::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len);
    close_socket(s);
    return ntohs(addr.sin_port);
}

}  // namespace tilvo::test_support
