#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <stdexcept>
#include <system_error>

#include "platform/socket.h"

namespace tilvo::platform {

namespace {

int fd_of(Socket s) { return static_cast<int>(s); }

[[noreturn]] void throw_errno(int err, const std::string& what) {
    throw std::system_error(err, std::generic_category(), what);
}

#if !defined(__linux__)
// Systems without the flags of socket(2), accept4 and pipe2 (macOS): set them right after.
void set_flags(int fd, bool nonblocking) {
    ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    if (nonblocking) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
}
#endif

}  // namespace

Socket listen_tcp(const std::string& host, int port, int backlog) {
#if defined(__linux__)
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw_errno(errno, "socket");
#else
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) throw_errno(errno, "socket");
    set_flags(fd, false);
#endif
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    if (::inet_pton(AF_INET, host.c_str(), &addr.sin_addr) != 1) {
        ::close(fd);
        throw std::runtime_error("invalid listener address " + host);
    }
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, backlog) != 0) {
        const int err = errno;
        ::close(fd);
        throw_errno(err, "cannot listen on " + host + ":" + std::to_string(port));
    }
    return fd;
}

int bound_port(Socket s) {
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    if (::getsockname(fd_of(s), reinterpret_cast<sockaddr*>(&addr), &len) != 0) return 0;
    return ntohs(addr.sin_port);
}

Socket accept_connection(Socket listener, std::string& peer, AcceptError& error) {
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
#if defined(__linux__)
    const int fd = ::accept4(fd_of(listener), reinterpret_cast<sockaddr*>(&addr), &len, SOCK_CLOEXEC | SOCK_NONBLOCK);
#else
    const int fd = ::accept(fd_of(listener), reinterpret_cast<sockaddr*>(&addr), &len);
    if (fd >= 0) set_flags(fd, true);
#endif
    if (fd < 0) {
        const int err = errno;
        error = (err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM) ? AcceptError::exhausted
                                                                                   : AcceptError::again;
        return NO_SOCKET;
    }
    char ip[INET_ADDRSTRLEN] = "-";
    ::inet_ntop(AF_INET, &addr.sin_addr, ip, sizeof ip);
    peer = ip;
    error = AcceptError::none;
    return fd;
}

long recv_some(Socket s, char* buf, std::size_t n) {
    for (;;) {
        const ssize_t r = ::recv(fd_of(s), buf, n, 0);
        if (r >= 0) return static_cast<long>(r);
        if (errno == EINTR) continue;
        return (errno == EAGAIN || errno == EWOULDBLOCK) ? IO_WOULD_BLOCK : IO_FAILED;
    }
}

long send_some(Socket s, const char* data, std::size_t n) {
    for (;;) {
#if defined(MSG_NOSIGNAL)
        const ssize_t w = ::send(fd_of(s), data, n, MSG_NOSIGNAL | MSG_DONTWAIT);
#else
        const ssize_t w = ::send(fd_of(s), data, n, MSG_DONTWAIT);  // SIGPIPE is ignored (process.h)
#endif
        if (w >= 0) return static_cast<long>(w);
        if (errno == EINTR) continue;
        return (errno == EAGAIN || errno == EWOULDBLOCK) ? IO_WOULD_BLOCK : IO_FAILED;
    }
}

void set_no_delay(Socket s) {
    int one = 1;
    ::setsockopt(fd_of(s), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

void close_socket(Socket s) {
    if (s == NO_SOCKET) return;
    ::shutdown(fd_of(s), SHUT_RDWR);
    ::close(fd_of(s));
}

Waker::Waker() {
    int fds[2];
#if defined(__linux__)
    if (::pipe2(fds, O_CLOEXEC) != 0) throw_errno(errno, "pipe");
#else
    if (::pipe(fds) != 0) throw_errno(errno, "pipe");
    set_flags(fds[0], false);
    set_flags(fds[1], false);
#endif
    read_ = fds[0];
    write_ = fds[1];
}

Waker::~Waker() {
    ::close(fd_of(read_));
    ::close(fd_of(write_));
}

void Waker::raise() {
    char b = 1;
    [[maybe_unused]] ssize_t w = ::write(fd_of(write_), &b, 1);
}

WaitResult wait_socket(Socket s, bool for_write, long long timeout_ms, const Waker* waker) {
    pollfd fds[2] = {{fd_of(s), static_cast<short>(for_write ? POLLOUT : POLLIN), 0},
                     {waker ? fd_of(waker->read_) : -1, POLLIN, 0}};
    const nfds_t count = waker ? 2 : 1;
    const int timeout = timeout_ms < 0 ? -1 : static_cast<int>(std::min<long long>(timeout_ms, INT_MAX));
    for (;;) {
        const int r = ::poll(fds, count, timeout);
        if (r < 0) {
            if (errno == EINTR) continue;
            return WaitResult::failed;
        }
        if (count == 2 && fds[1].revents != 0) return WaitResult::woken;
        return r > 0 ? WaitResult::ready : WaitResult::timed_out;
    }
}

}  // namespace tilvo::platform
