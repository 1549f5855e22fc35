#include "service/http_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <stdexcept>
#include <system_error>

#include "log/log.h"

namespace tilvo::service {

namespace {

bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

std::string trim(std::string_view s) {
    std::size_t b = 0, e = s.size();
    while (b < e && (s[b] == ' ' || s[b] == '\t')) ++b;
    while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t' || s[e - 1] == '\r')) --e;
    return std::string(s.substr(b, e - b));
}

std::string openssl_error() {
    unsigned long code = ERR_get_error();
    if (code == 0) return "unknown TLS error";
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    ERR_clear_error();
    return buf;
}

// One accepted connection, plain or TLS.
class Connection {
public:
    Connection(int fd, SSL_CTX* ctx) : fd_(fd) {
        if (ctx) {
            ssl_ = SSL_new(ctx);
            if (ssl_) SSL_set_fd(ssl_, fd_);
        }
    }
    ~Connection() {
        if (ssl_) {
            SSL_shutdown(ssl_);
            SSL_free(ssl_);
        }
        ::shutdown(fd_, SHUT_RDWR);
        ::close(fd_);
    }
    bool handshake() {
        if (!ssl_) return true;
        return SSL_accept(ssl_) == 1;
    }
    // Bytes read, 0 at the end of the stream, -1 on an error or a time-out.
    long read(char* buf, std::size_t n) {
        if (ssl_) {
            int r = SSL_read(ssl_, buf, static_cast<int>(n));
            return r > 0 ? r : (SSL_get_error(ssl_, r) == SSL_ERROR_ZERO_RETURN ? 0 : -1);
        }
        for (;;) {
            ssize_t r = ::recv(fd_, buf, n, 0);
            if (r < 0 && errno == EINTR) continue;
            return static_cast<long>(r);
        }
    }
    bool write_all(std::string_view data) {
        const char* p = data.data();
        std::size_t left = data.size();
        while (left > 0) {
            long w;
            if (ssl_) {
                w = SSL_write(ssl_, p, static_cast<int>(left));
                if (w <= 0) return false;
            } else {
                w = ::send(fd_, p, left, MSG_NOSIGNAL);
                if (w < 0 && errno == EINTR) continue;
                if (w <= 0) return false;
            }
            p += w;
            left -= static_cast<std::size_t>(w);
        }
        return true;
    }

private:
    int fd_;
    SSL* ssl_ = nullptr;
};

enum class ReadResult { ok, closed, too_large, malformed, length_required };

ReadResult read_request(Connection& conn, HttpRequest& req) {
    std::string buf;
    std::size_t head_end = std::string::npos;
    char chunk[8192];
    while (head_end == std::string::npos) {
        long n = conn.read(chunk, sizeof chunk);
        if (n <= 0) return buf.empty() ? ReadResult::closed : ReadResult::malformed;
        buf.append(chunk, static_cast<std::size_t>(n));
        head_end = buf.find("\r\n\r\n");
        if (head_end == std::string::npos && buf.size() > HttpServer::MAX_HEAD_BYTES) return ReadResult::malformed;
    }
    std::string_view head(buf.data(), head_end);
    std::size_t line_end = head.find("\r\n");
    std::string_view request_line = head.substr(0, line_end);
    std::size_t sp1 = request_line.find(' ');
    std::size_t sp2 = request_line.rfind(' ');
    if (sp1 == std::string_view::npos || sp2 == sp1) return ReadResult::malformed;
    req.method = std::string(request_line.substr(0, sp1));
    req.target = std::string(request_line.substr(sp1 + 1, sp2 - sp1 - 1));
    req.version = std::string(request_line.substr(sp2 + 1));
    if (req.target.empty() || req.version.rfind("HTTP/", 0) != 0) return ReadResult::malformed;

    std::size_t pos = line_end == std::string_view::npos ? head.size() : line_end + 2;
    while (pos < head.size()) {
        std::size_t e = head.find("\r\n", pos);
        if (e == std::string_view::npos) e = head.size();
        std::string_view line = head.substr(pos, e - pos);
        std::size_t colon = line.find(':');
        if (colon == std::string_view::npos || colon == 0) return ReadResult::malformed;
        req.headers.emplace_back(std::string(line.substr(0, colon)), trim(line.substr(colon + 1)));
        pos = e + 2;
    }

    std::size_t q = req.target.find('?');
    req.path = percent_decode(std::string_view(req.target).substr(0, q), false);
    if (q != std::string::npos) {
        std::string_view qs = std::string_view(req.target).substr(q + 1);
        std::size_t h = qs.find('#');
        if (h != std::string_view::npos) qs = qs.substr(0, h);
        std::size_t start = 0;
        while (start <= qs.size()) {
            std::size_t amp = qs.find('&', start);
            if (amp == std::string_view::npos) amp = qs.size();
            std::string_view part = qs.substr(start, amp - start);
            if (!part.empty()) {
                std::size_t eq = part.find('=');
                std::string key = percent_decode(part.substr(0, eq), true);
                std::string value = eq == std::string_view::npos ? "" : percent_decode(part.substr(eq + 1), true);
                req.query.emplace_back(std::move(key), std::move(value));
            }
            start = amp + 1;
        }
    }

    if (auto te = req.header("Transfer-Encoding"); te && !iequals(*te, "identity")) {
        return ReadResult::length_required;
    }
    std::size_t length = 0;
    if (auto cl = req.header("Content-Length")) {
        if (cl->empty() || cl->find_first_not_of("0123456789") != std::string::npos || cl->size() > 12) {
            return ReadResult::malformed;
        }
        length = static_cast<std::size_t>(std::stoull(*cl));
    }
    if (length > HttpServer::MAX_BODY_BYTES) return ReadResult::too_large;
    req.body = buf.substr(head_end + 4);
    while (req.body.size() < length) {
        long n = conn.read(chunk, sizeof chunk);
        if (n <= 0) return ReadResult::malformed;
        req.body.append(chunk, static_cast<std::size_t>(n));
    }
    if (req.body.size() > length) req.body.resize(length);
    return ReadResult::ok;
}

std::string serialize(const HttpResponse& res, bool head_only) {
    std::string out = "HTTP/1.1 " + std::to_string(res.status) + " " + reason_phrase(res.status) + "\r\n";
    for (const auto& [name, value] : res.headers) {
        if (iequals(name, "Content-Length")) continue;
        out += name;
        out += ": ";
        out += value;
        out += "\r\n";
    }
    out += "Content-Length: " + std::to_string(res.body.size()) + "\r\n\r\n";
    if (!head_only) out += res.body;
    return out;
}

}  // namespace

std::optional<std::string> HttpRequest::header(std::string_view name) const {
    for (const auto& [k, v] : headers) {
        if (iequals(k, name)) return v;
    }
    return std::nullopt;
}

std::optional<std::string> HttpRequest::param(std::string_view name) const {
    for (const auto& [k, v] : query) {
        if (k == name) return v;
    }
    return std::nullopt;
}

void HttpResponse::set_header(std::string name, std::string value) {
    for (auto& [k, v] : headers) {
        if (iequals(k, name)) {
            v = std::move(value);
            return;
        }
    }
    headers.emplace_back(std::move(name), std::move(value));
}

const char* reason_phrase(int status) {
    switch (status) {
        case 200: return "OK";
        case 204: return "No Content";
        case 301: return "Moved Permanently";
        case 302: return "Found";
        case 303: return "See Other";
        case 304: return "Not Modified";
        case 307: return "Temporary Redirect";
        case 400: return "Bad Request";
        case 401: return "Unauthorized";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 405: return "Method Not Allowed";
        case 409: return "Conflict";
        case 411: return "Length Required";
        case 413: return "Request Entity Too Large";
        case 423: return "Locked";
        case 429: return "Too Many Requests";
        case 500: return "Internal Server Error";
        case 502: return "Bad Gateway";
        case 503: return "Service Unavailable";
        case 504: return "Gateway Timeout";
        default: return status < 300 ? "OK" : (status < 400 ? "Redirect" : (status < 500 ? "Client Error" : "Server Error"));
    }
}

std::string percent_decode(std::string_view s, bool plus_is_space) {
    std::string out;
    out.reserve(s.size());
    auto hex = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    for (std::size_t i = 0; i < s.size(); ++i) {
        char c = s[i];
        if (c == '%' && i + 2 < s.size() && hex(s[i + 1]) >= 0 && hex(s[i + 2]) >= 0) {
            out.push_back(static_cast<char>(hex(s[i + 1]) * 16 + hex(s[i + 2])));
            i += 2;
        } else if (c == '+' && plus_is_space) {
            out.push_back(' ');
        } else {
            out.push_back(c);
        }
    }
    return out;
}

std::string access_line(const HttpRequest& req, const HttpResponse& res) {
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    char when[64];
    std::strftime(when, sizeof when, "[%d/%b/%Y:%H:%M:%S %z]", &tm);
    // A quote or backslash is escaped with a backslash, a control character as "\n" or "\x1b":
    // whatever the client sent, the line stays one line and its fields stay apart.
    auto quoted = [](const std::optional<std::string>& v) {
        if (!v) return std::string("\"-\"");
        std::string out;
        for (char c : *v) {
            if (c == '"' || c == '\\') out.push_back('\\');
            out.push_back(c);
        }
        return "\"" + log::escape_control(out) + "\"";
    };
    auto referer = req.header("Referer");
    if (referer) referer = log::mask_access_token_url(*referer);
    std::string bytes = res.body.empty() ? "-" : std::to_string(res.body.size());
    return (req.remote_addr.empty() ? "-" : req.remote_addr) + " - - " + when + " " +
           quoted(req.method + " " + log::mask_access_token_url(req.target) + " " + req.version) + " " +
           std::to_string(res.status) + " " + bytes + " " + quoted(referer) + " " + quoted(req.header("User-Agent"));
}

std::shared_ptr<SSL_CTX> make_tls_context(const TlsFiles& files) {
    auto readable = [](const std::string& path) {
        std::ifstream in(path);
        return in.good();
    };
    for (const std::string* f : {&files.certificate, &files.private_key}) {
        if (!readable(*f)) throw std::runtime_error("TLS file missing or unreadable: " + *f);
    }
    if (files.chain && !readable(*files.chain)) {
        throw std::runtime_error("TLS file missing or unreadable: " + *files.chain);
    }
    std::shared_ptr<SSL_CTX> ctx(SSL_CTX_new(TLS_server_method()), SSL_CTX_free);
    if (!ctx) throw std::runtime_error("cannot create TLS context: " + openssl_error());
    SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
    if (SSL_CTX_use_certificate_chain_file(ctx.get(), files.certificate.c_str()) != 1) {
        throw std::runtime_error("invalid TLS certificate file " + files.certificate + ": " + openssl_error());
    }
    if (SSL_CTX_use_PrivateKey_file(ctx.get(), files.private_key.c_str(), SSL_FILETYPE_PEM) != 1) {
        throw std::runtime_error("invalid TLS private key file " + files.private_key + ": " + openssl_error());
    }
    if (SSL_CTX_check_private_key(ctx.get()) != 1) {
        throw std::runtime_error("TLS private key " + files.private_key + " does not match " + files.certificate);
    }
    if (files.chain) {
        FILE* fp = std::fopen(files.chain->c_str(), "r");
        if (!fp) throw std::runtime_error("TLS file missing or unreadable: " + *files.chain);
        STACK_OF(X509)* present = nullptr;
        SSL_CTX_get_extra_chain_certs(ctx.get(), &present);
        while (X509* cert = PEM_read_X509(fp, nullptr, nullptr, nullptr)) {
            bool known = false;
            for (int i = 0; present && i < sk_X509_num(present); ++i) {
                if (X509_cmp(sk_X509_value(present, i), cert) == 0) known = true;
            }
            if (known || SSL_CTX_add_extra_chain_cert(ctx.get(), cert) != 1) X509_free(cert);
            SSL_CTX_get_extra_chain_certs(ctx.get(), &present);
        }
        ERR_clear_error();
        std::fclose(fp);
    }
    return ctx;
}

HttpServer::HttpServer(std::string host, int port, Handler handler)
    : host_(std::move(host)), port_(port), handler_(std::move(handler)) {}

HttpServer::~HttpServer() { stop(); }

void HttpServer::start() {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listen_fd_ < 0) throw std::system_error(errno, std::generic_category(), "socket");
    int one = 1;
    ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port_));
    if (::inet_pton(AF_INET, host_.c_str(), &addr.sin_addr) != 1) {
        ::close(listen_fd_);
        listen_fd_ = -1;
        throw std::runtime_error("invalid listener address " + host_);
    }
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listen_fd_, 64) != 0) {
        int err = errno;
        ::close(listen_fd_);
        listen_fd_ = -1;
        throw std::system_error(err, std::generic_category(),
                                "cannot listen on " + host_ + ":" + std::to_string(port_));
    }
    socklen_t len = sizeof addr;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    bound_port_ = ntohs(addr.sin_port);
    if (::pipe2(wake_pipe_, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category(), "pipe");
    running_ = true;
    accept_thread_ = std::thread([this] { accept_loop(); });
}

void HttpServer::stop() {
    if (!running_.exchange(false)) return;
    char b = 1;
    [[maybe_unused]] ssize_t w = ::write(wake_pipe_[1], &b, 1);
    if (accept_thread_.joinable()) accept_thread_.join();
    ::close(listen_fd_);
    ::close(wake_pipe_[0]);
    ::close(wake_pipe_[1]);
    listen_fd_ = wake_pipe_[0] = wake_pipe_[1] = -1;
    std::unique_lock<std::mutex> lock(mutex_);
    cv_.wait(lock, [this] { return active_ == 0; });
}

void HttpServer::accept_loop() {
    while (running_) {
        pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_pipe_[0], POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (fds[1].revents) break;
        if (!(fds[0].revents & POLLIN)) continue;
        sockaddr_in peer{};
        socklen_t len = sizeof peer;
        int fd = ::accept4(listen_fd_, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC);
        if (fd < 0) continue;
        char ip[INET_ADDRSTRLEN] = "-";
        ::inet_ntop(AF_INET, &peer.sin_addr, ip, sizeof ip);
        {
            std::unique_lock<std::mutex> lock(mutex_);
            cv_.wait(lock, [this] { return active_ < MAX_CONNECTIONS; });
            ++active_;
        }
        std::thread([this, fd, remote = std::string(ip)] {
            serve(fd, remote);
            std::lock_guard<std::mutex> lock(mutex_);
            --active_;
            cv_.notify_all();
        }).detach();
    }
}

void HttpServer::serve(int fd, std::string remote) {
    timeval tv{IO_TIMEOUT_SECONDS, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    Connection conn(fd, tls_.get());
    if (!conn.handshake()) {
        ERR_clear_error();
        return;
    }
    HttpRequest req;
    req.remote_addr = std::move(remote);
    HttpResponse res;
    ReadResult r = read_request(conn, req);
    if (r == ReadResult::closed) return;
    if (r != ReadResult::ok) {
        int status = r == ReadResult::too_large ? 413 : (r == ReadResult::length_required ? 411 : 400);
        if (refusal_) refusal_(status, res);
        res.status = status;
        res.body.clear();
    } else {
        handler_(req, res);
    }
    conn.write_all(serialize(res, req.method == "HEAD"));
    if (r == ReadResult::too_large) {
        // The client may still be sending the refused body: discard it (never keeping it) so
        // that it can read the answer instead of meeting a reset connection.
        char sink[16384];
        std::size_t left = MAX_DISCARD_BYTES;
        while (left > 0) {
            long n = conn.read(sink, std::min(sizeof sink, left));
            if (n <= 0) break;
            left -= static_cast<std::size_t>(n);
        }
    }
    if (access_logger_) access_logger_(req, res);
}

}  // namespace tilvo::service
