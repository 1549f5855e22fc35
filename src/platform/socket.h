#pragma once
// TCP sockets of the loopback listener (posix/socket_posix.cpp, windows/socket_windows.cpp):
// a listening socket, non-blocking connections that the programs we start never inherit, and
// bounded waits that a wake-up ends early (poll and a pipe; WSAPoll and a datagram socket).
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace tilvo::platform {

// A socket: a descriptor (POSIX) or a SOCKET (Windows).
using Socket = std::intptr_t;
inline constexpr Socket NO_SOCKET = -1;

// Listens on the IPv4 address `host` (dotted text) and `port` (0: any free one) with the
// address reusable. Throws std::system_error (std::runtime_error for a malformed address).
Socket listen_tcp(const std::string& host, int port, int backlog);
// The port a socket is bound to.
int bound_port(Socket s);

// What accept_connection gives when it has no connection.
enum class AcceptError { none, again, exhausted };
// The next connection, non-blocking, with the peer's address in `peer`; NO_SOCKET and the
// reason otherwise (`exhausted`: out of descriptors or memory, worth a pause).
Socket accept_connection(Socket listener, std::string& peer, AcceptError& error);

// Bytes moved (>= 0; 0 from recv_some is the end of the stream), IO_WOULD_BLOCK, or IO_FAILED.
inline constexpr long IO_WOULD_BLOCK = -1;
inline constexpr long IO_FAILED = -2;
long recv_some(Socket s, char* buf, std::size_t n);
long send_some(Socket s, const char* data, std::size_t n);

void set_no_delay(Socket s);
// Shuts both directions and closes.
void close_socket(Socket s);

enum class WaitResult { ready, timed_out, woken, failed };
class Waker;
// Waits at most `timeout_ms` (< 0: without a bound) for `s` to be readable (or writable with
// `for_write`), or for `waker` (when given) to be raised.
WaitResult wait_socket(Socket s, bool for_write, long long timeout_ms, const Waker* waker);

// A wake-up that, once raised, stays raised: every wait that watches it ends from then on.
class Waker {
public:
    Waker();  // throws std::system_error
    ~Waker();
    Waker(const Waker&) = delete;
    Waker& operator=(const Waker&) = delete;
    void raise();

private:
    friend WaitResult wait_socket(Socket, bool, long long, const Waker*);
    Socket read_ = NO_SOCKET;
    Socket write_ = NO_SOCKET;
};

}  // namespace tilvo::platform
