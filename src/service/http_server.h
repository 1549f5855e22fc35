#pragma once
// The loopback HTTP/HTTPS listener: one request per connection, answered and closed.
//
// Every connection carries exactly one request; the answer always ends with the
// connection closed, so the response headers are written exactly as the handler set them
// (no framework-added Connection or Keep-Alive lines).
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

typedef struct ssl_ctx_st SSL_CTX;

namespace tilvo::service {

struct HttpRequest {
    std::string method;   // upper case, as sent
    std::string target;   // raw request target ("/tilvo/oauth?access_token=...")
    std::string path;     // percent-decoded path without the query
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
    void set_header(std::string name, std::string value);
};

const char* reason_phrase(int status);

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
    // Called for a request that cannot be read whole (too large, malformed); fills the answer.
    using RefusalHandler = std::function<void(int status, HttpResponse&)>;

    static constexpr std::size_t MAX_BODY_BYTES = 1024 * 1024;
    static constexpr std::size_t MAX_HEAD_BYTES = 64 * 1024;
    static constexpr std::size_t MAX_DISCARD_BYTES = 64 * 1024 * 1024;
    static constexpr int MAX_CONNECTIONS = 16;
    static constexpr int IO_TIMEOUT_SECONDS = 15;

    HttpServer(std::string host, int port, Handler handler);
    ~HttpServer();
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    void set_tls(std::shared_ptr<SSL_CTX> ctx) { tls_ = std::move(ctx); }
    void set_access_logger(AccessLogger logger) { access_logger_ = std::move(logger); }
    void set_refusal_handler(RefusalHandler h) { refusal_ = std::move(h); }

    // Binds and starts accepting on a background thread; throws when the port cannot be bound.
    void start();
    // Stops accepting and waits for the connections in progress.
    void stop();
    int port() const { return bound_port_; }

private:
    void accept_loop();
    void serve(int fd, std::string remote);

    std::string host_;
    int port_;
    int bound_port_ = 0;
    Handler handler_;
    AccessLogger access_logger_;
    RefusalHandler refusal_;
    std::shared_ptr<SSL_CTX> tls_;
    int listen_fd_ = -1;
    int wake_pipe_[2] = {-1, -1};
    std::thread accept_thread_;
    std::atomic<bool> running_{false};
    std::mutex mutex_;
    std::condition_variable cv_;
    int active_ = 0;
};

// One access-log line in the combined format:
// host - - [time] "request line" status bytes "referer" "user agent".
std::string access_line(const HttpRequest& req, const HttpResponse& res);

// Percent-decoding of a path or a query component ("+" is a blank in a query).
std::string percent_decode(std::string_view s, bool plus_is_space);

}  // namespace tilvo::service
