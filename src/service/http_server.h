#pragma once
// The loopback HTTP/HTTPS listener: one request per connection, answered and closed.
//
// Every connection carries exactly one request; the answer always ends with the
// connection closed, so the response headers are written exactly as the handler set them
// (no framework-added Connection or Keep-Alive lines).
//
// Any local process and any web page can reach the listener, so it holds hard limits: the
// request (TLS handshake, head and body) must arrive within one deadline counted from the
// connection, the answer must be taken within another, a fixed number of connections is
// served at once (each on its own worker, so a slow handler holds one slot and never the
// listener) and a connection beyond them is shed at once (over TLS after a short handshake),
// connections that send nothing cannot hold every slot (the oldest of them makes room, and
// under pressure the head must come within 2 s), and the Host header (or an absolute-form
// target's authority) must name the loopback listener itself.
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/socket.h"

typedef struct ssl_ctx_st SSL_CTX;

namespace tilvo::service {

struct HttpRequest {
    std::string method;   // upper case, as sent
    std::string target;   // raw request target ("/tilvo/oauth?access_token=...")
    std::string path;     // the target's path as sent, without the query ("/tilvo/oauth")
    // The path split at "/" (the leading one dropped), then each segment percent-decoded, so a
    // "%2F" never acts as a separator: "/tilvo/oauth" gives {"tilvo", "oauth"}.
    std::vector<std::string> segments;
    // The authority of an absolute-form target ("https://127.0.0.1:9404/tilvo/version"), which
    // then stands in for the Host header; absent for the usual origin form.
    std::optional<std::string> authority;
    std::string version;  // "HTTP/1.1"
    std::vector<std::pair<std::string, std::string>> query;    // decoded, in order
    std::vector<std::pair<std::string, std::string>> headers;  // as sent, in order
    std::string body;
    std::string remote_addr;

    // First header of that name (case-insensitive), or absent.
    std::optional<std::string> header(std::string_view name) const;
    // First query parameter of that name, or absent.
    std::optional<std::string> param(std::string_view name) const;
};

struct HttpResponse {
    int status = 200;
    std::vector<std::pair<std::string, std::string>> headers;  // written in this order
    std::string body;

    // Replaces the first header of that name (exact, case-insensitive match) or appends it.
    // Throws std::invalid_argument when the name or the value holds a CR, an LF or a NUL.
    void set_header(std::string name, std::string value);
};

// The standard reason phrase of a status code, or "" for a code without one.
const char* reason_phrase(int status);
// Whether answers of this status carry no content and no Content-Length (1xx, 204, 304).
bool status_has_no_content(int status);

struct TlsFiles {
    std::string certificate;  // PEM: server certificate, then its issuers
    std::string private_key;  // PEM
    std::optional<std::string> chain;  // PEM: the issuing authority, added when not in the certificate file
};

// Builds the TLS context from the three files; throws std::runtime_error naming the file
// that is missing, unreadable or invalid.
std::shared_ptr<SSL_CTX> make_tls_context(const TlsFiles& files);

class HttpServer {
public:
    using Handler = std::function<void(const HttpRequest&, HttpResponse&)>;
    // Called with the request and the response once the answer is written.
    using AccessLogger = std::function<void(const HttpRequest&, const HttpResponse&)>;
    // Fills the answer of a request the listener refuses itself: 400, 411, 413 or 431 (see
    // parse_request), 403 (a foreign Host), 500 (the handler threw or set a broken header) and
    // 503 (no free slot; called on the accept thread, so it must not block).
    using RefusalHandler = std::function<void(int status, HttpResponse&)>;

    using Duration = std::chrono::milliseconds;

    static constexpr std::size_t MAX_BODY_BYTES = 1024 * 1024;
    // The request line and the headers, their closing blank line included.
    static constexpr std::size_t MAX_HEAD_BYTES = 64 * 1024;
    // At most this much of a refused body is read and thrown away (never more than announced).
    static constexpr std::size_t MAX_DISCARD_BYTES = 64 * 1024 * 1024;
    // Connections served at once, from accept to close (reading, handler and answer).
    static constexpr int MAX_CONNECTIONS = 128;
    static constexpr int LISTEN_BACKLOG = 128;
    // From accept: the TLS handshake, the head and the body must have arrived by then.
    static constexpr Duration REQUEST_DEADLINE{10000};
    // From the end of the handler: the answer must have been taken by then.
    static constexpr Duration WRITE_DEADLINE{10000};
    // While more than half the slots hold connections that have not sent a whole head, such a
    // connection gets this long from accept instead of REQUEST_DEADLINE.
    static constexpr Duration HEAD_DEADLINE_UNDER_PRESSURE{2000};
    // One slot in this many (at least one) is kept for connections that have sent their head:
    // when the others are all taken by connections without a head, the oldest of them that has
    // sent nothing at all is closed for a new one.
    static constexpr int HEADED_RESERVE_DIVISOR = 16;
    // A TLS connection beyond the limit is answered 503 when its handshake completes within this
    // time (on a thread of its own, at most MAX_SHED_THREADS at once; beyond them it is closed).
    static constexpr Duration SHED_TLS_DEADLINE{2000};
    static constexpr int MAX_SHED_THREADS = 8;
    // Pause of the accept loop when the process has run out of descriptors.
    static constexpr Duration ACCEPT_RETRY_PAUSE{50};
    static constexpr std::size_t READ_CHUNK_BYTES = 16 * 1024;
    // Names the Host header may carry (compared case-insensitively), alone or with the port
    // the listener is bound to or the service's own port.
    static constexpr std::array<std::string_view, 2> HOST_NAMES = {"127.0.0.1", "localhost"};

    HttpServer(std::string host, int port, Handler handler);
    ~HttpServer();
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    void set_tls(std::shared_ptr<SSL_CTX> ctx) { tls_ = std::move(ctx); }
    void set_access_logger(AccessLogger logger) { access_logger_ = std::move(logger); }
    void set_refusal_handler(RefusalHandler h) { refusal_ = std::move(h); }
    // The limits above; set before start().
    void set_request_deadline(Duration d) { request_deadline_ = d; }
    void set_write_deadline(Duration d) { write_deadline_ = d; }
    void set_max_connections(int n) { max_connections_ = n; }

    // Binds the listening socket now (start-up checks the port before anything else); throws
    // std::system_error (EADDRINUSE when another program holds the port) when it cannot.
    void bind();
    // Binds unless bound already, and starts accepting on a background thread.
    void start();
    // Stops accepting and waits for the connections in progress.
    void stop();
    int port() const { return bound_port_; }

private:
    using Clock = std::chrono::steady_clock;

    // One accepted connection's slot, by descriptor (under mutex_).
    struct Slot {
        Clock::time_point accepted;
        bool spoke = false;    // a first byte has arrived (a TLS hello or a request line)
        bool headed = false;   // its whole head has arrived
        bool evicted = false;  // closed by the accept loop to make room
    };

    void accept_loop();
    void shed(platform::Socket fd);
    void shed_tls(platform::Socket fd);
    // The answer to a connection beyond the limit (503 through the refusal handler).
    HttpResponse shed_answer() const;
    // Under mutex_: closes silent connections to make room for a new one (see the constants).
    void make_room(Clock::time_point now);
    void evict(platform::Socket fd, Slot& slot);
    void mark_headed(platform::Socket fd);
    void mark_spoke(platform::Socket fd);
    void release_slot(platform::Socket fd);
    Duration head_deadline() const;
    void reap_workers();
    void serve(platform::Socket fd, std::string remote, Clock::time_point accepted);
    bool host_allowed(const HttpRequest& req) const;
    void refuse(int status, HttpResponse& res) const;

    std::string host_;
    int port_;
    int bound_port_ = 0;
    Handler handler_;
    AccessLogger access_logger_;
    RefusalHandler refusal_;
    std::shared_ptr<SSL_CTX> tls_;
    Duration request_deadline_ = REQUEST_DEADLINE;
    Duration write_deadline_ = WRITE_DEADLINE;
    int max_connections_ = MAX_CONNECTIONS;
    platform::Socket listen_fd_ = platform::NO_SOCKET;
    std::unique_ptr<platform::Waker> wake_;  // raised by stop(): every wait ends
    std::thread accept_thread_;
    std::atomic<bool> running_{false};
    std::mutex mutex_;
    std::condition_variable cv_;
    int active_ = 0;  // workers started and not yet ended
    std::map<platform::Socket, Slot> slots_;
    std::atomic<int> headless_{0};  // slots whose head has not arrived, evicted ones not counted
    int evicted_ = 0;               // evicted slots not yet given back
    int shedding_ = 0;              // threads answering a TLS connection beyond the limit
    // Worker threads, joined once they have counted themselves out (and all of them by stop()).
    std::unordered_map<std::thread::id, std::thread> workers_;
    std::vector<std::thread::id> finished_;
};

// Parses one request from the bytes received so far; never reads a socket.
// Returns 0 when one whole request (head and body) is in `data` (`consumed` = its length),
// -1 when more bytes are needed, or the status of the refusal: 400 malformed (including an
// HTTP/1.1 request without exactly one Host, differing Content-Length headers, a blank before
// a header's colon, a bare CR or LF), 411 a body sent with a transfer coding, 413 a body over
// MAX_BODY_BYTES, 431 a head over MAX_HEAD_BYTES. `req` is filled as far as it was parsed.
int parse_request(std::string_view data, HttpRequest& req, std::size_t& consumed);

// One access-log line in the combined format:
// host - - [time] "request line" status bytes "referer" "user agent".
std::string access_line(const HttpRequest& req, const HttpResponse& res);

// Percent-decoding of a path or a query component ("+" is a blank in a query).
std::string percent_decode(std::string_view s, bool plus_is_space);

}  // namespace tilvo::service
