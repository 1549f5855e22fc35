#include "service/http_server.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <stdexcept>
#include <system_error>

#include "const/client_const.h"
#include "const/service_const.h"
#include "platform/thread.h"
#include "log/log.h"
#include "platform/socket.h"
#include "util/path_text.h"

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

std::string openssl_error() {
    unsigned long code = ERR_get_error();
    if (code == 0) return "unknown TLS error";
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    ERR_clear_error();
    return buf;
}

using Clock = std::chrono::steady_clock;

// What a read of a connection gives besides bytes.
constexpr long READ_EOF = 0;
constexpr long READ_FAILED = -1;
constexpr long READ_EXPIRED = -2;  // the deadline passed or the listener is stopping

// One accepted connection (non-blocking socket), plain or TLS. Every wait is bounded by a
// deadline; waits for the client's bytes also end when the stop descriptor turns readable.
class Connection {
public:
    Connection(platform::Socket fd, SSL_CTX* ctx, const platform::Waker* stop) : fd_(fd), stop_(stop) {
        if (ctx) {
            ssl_ = SSL_new(ctx);
            if (ssl_) SSL_set_fd(ssl_, static_cast<int>(fd_));
        }
    }
    ~Connection() {
        if (ssl_) {
            if (established_ && !broken_) SSL_shutdown(ssl_);  // one try: the socket does not block
            SSL_free(ssl_);
            ERR_clear_error();
        }
        platform::close_socket(fd_);
    }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    bool tls() const { return ssl_ != nullptr; }

    bool handshake(Clock::time_point deadline) {
        if (!ssl_) return true;
        for (;;) {
            int r = SSL_accept(ssl_);
            if (r == 1) return established_ = true;
            if (!wait_tls(r, deadline, true)) return false;
        }
    }

    // Bytes read (> 0), READ_EOF, READ_FAILED or READ_EXPIRED.
    long read(char* buf, std::size_t n, Clock::time_point deadline) {
        if (n == 0) return READ_FAILED;
        if (ssl_) {
            for (;;) {
                int r = SSL_read(ssl_, buf, static_cast<int>(std::min<std::size_t>(n, INT_MAX)));
                if (r > 0) return r;
                if (SSL_get_error(ssl_, r) == SSL_ERROR_ZERO_RETURN) return READ_EOF;
                if (!wait_tls(r, deadline, true)) return expired_ ? READ_EXPIRED : READ_FAILED;
            }
        }
        for (;;) {
            const long r = platform::recv_some(fd_, buf, n);
            if (r >= 0) return r;
            if (r != platform::IO_WOULD_BLOCK) return READ_FAILED;
            if (!wait(false, deadline, true)) return READ_EXPIRED;
        }
    }

    // Writes everything by the deadline; false when the client did not take it in time.
    bool write_all(std::string_view data, Clock::time_point deadline) {
        const char* p = data.data();
        std::size_t left = data.size();
        while (left > 0) {
            std::size_t part = std::min<std::size_t>(left, INT_MAX);
            if (ssl_) {
                int w = SSL_write(ssl_, p, static_cast<int>(part));
                if (w <= 0) {
                    if (!wait_tls(w, deadline, false)) return false;
                    continue;  // the same buffer again, as the TLS layer requires
                }
                p += w;
                left -= static_cast<std::size_t>(w);
                continue;
            }
            const long w = platform::send_some(fd_, p, part);
            if (w < 0) {
                if (w != platform::IO_WOULD_BLOCK) return false;
                if (!wait(true, deadline, false)) return false;
                continue;
            }
            p += w;
            left -= static_cast<std::size_t>(w);
        }
        return true;
    }

private:
    // Waits until the socket is ready for `events`; false when the deadline passed first
    // (or, with `stoppable`, the listener is stopping) or polling failed.
    bool wait(bool for_write, Clock::time_point deadline, bool stoppable) {
        for (;;) {
            auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
            if (left.count() <= 0) {
                expired_ = true;
                return false;
            }
            switch (platform::wait_socket(fd_, for_write, left.count(), stoppable ? stop_ : nullptr)) {
                case platform::WaitResult::ready: return true;  // ready, or an error the next call reports
                case platform::WaitResult::woken: expired_ = true; return false;
                case platform::WaitResult::failed: return false;
                case platform::WaitResult::timed_out: break;
            }
        }
    }

    // After a TLS call returned `r` <= 0: waits for what it needs, or false on a real failure.
    bool wait_tls(int r, Clock::time_point deadline, bool stoppable) {
        int err = SSL_get_error(ssl_, r);
        if (err == SSL_ERROR_WANT_READ) return wait(false, deadline, stoppable);
        if (err == SSL_ERROR_WANT_WRITE) return wait(true, deadline, stoppable);
        if (err == SSL_ERROR_SYSCALL || err == SSL_ERROR_SSL) broken_ = true;
        ERR_clear_error();
        return false;
    }

    platform::Socket fd_;
    const platform::Waker* stop_;
    SSL* ssl_ = nullptr;
    bool established_ = false;
    bool broken_ = false;
    bool expired_ = false;
};

bool is_tchar(unsigned char c) {
    if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
    return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool is_token(std::string_view s) {
    return !s.empty() &&
           std::all_of(s.begin(), s.end(), [](char c) { return is_tchar(static_cast<unsigned char>(c)); });
}

// A control character other than the horizontal tab (obs-text, 0x80 and above, is allowed).
bool is_ctl(char c) {
    auto u = static_cast<unsigned char>(c);
    return (u < 0x20 && u != '\t') || u == 0x7f;
}

std::string_view trim_ows(std::string_view s) {
    std::size_t b = 0, e = s.size();
    while (b < e && (s[b] == ' ' || s[b] == '\t')) ++b;
    while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t')) --e;
    return s.substr(b, e - b);
}

bool is_digits(std::string_view s) {
    return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
}

// The path's segments, each decoded after the split.
std::vector<std::string> split_segments(std::string_view path) {
    std::vector<std::string> out;
    if (path.empty() || path.front() != '/') return out;
    std::size_t start = 1;
    for (;;) {
        std::size_t slash = path.find('/', start);
        out.push_back(percent_decode(path.substr(start, slash == std::string_view::npos ? slash : slash - start), false));
        if (slash == std::string_view::npos) return out;
        start = slash + 1;
    }
}

bool starts_with_ci(std::string_view s, std::string_view prefix) {
    return s.size() >= prefix.size() && iequals(s.substr(0, prefix.size()), prefix);
}

// Splits the request target into authority (absolute form only), path and query; false for a
// target of no form the listener serves (the asterisk form "*" is kept as its path).
bool split_target(std::string_view target, HttpRequest& req) {
    std::string_view rest = target;
    for (std::string_view scheme : {std::string_view("http://"), std::string_view("https://")}) {
        if (!starts_with_ci(target, scheme)) continue;
        rest = target.substr(scheme.size());
        const std::size_t end = std::min(rest.find_first_of("/?#"), rest.size());
        const std::string_view authority = rest.substr(0, end);
        if (authority.empty() || authority.find('@') != std::string_view::npos) return false;
        req.authority = std::string(authority);
        rest = rest.substr(end);
        if (rest.empty() || rest.front() != '/') {
            // "http://host" and "http://host?q" name the root.
            req.path = "/";
            if (!rest.empty() && rest.front() == '#') rest = {};
            req.segments = split_segments(req.path);
            return true;
        }
        break;
    }
    if (target == "*") {
        req.path = "*";
        return true;
    }
    if (rest.empty() || rest.front() != '/') return false;
    req.path = std::string(rest.substr(0, std::min(rest.find_first_of("?#"), rest.size())));
    req.segments = split_segments(req.path);
    return true;
}

void parse_query(std::string_view target, HttpRequest& req) {
    std::size_t q = target.find('?');
    if (q == std::string_view::npos) return;
    std::string_view qs = target.substr(q + 1);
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

constexpr std::string_view HEAD_END = "\r\n\r\n";
constexpr std::size_t CONTENT_LENGTH_DIGITS = 12;

// parse_request, also telling the socket reader, once the head is parsed, the whole length
// the request announces (`announced`: head plus Content-Length), so that it reads no further
// and parses the head again only once.
int parse_request_at(std::string_view data, HttpRequest& req, std::size_t& consumed, std::size_t& announced) {
    consumed = 0;
    announced = 0;
    std::string remote = std::move(req.remote_addr);
    req = HttpRequest{};
    req.remote_addr = std::move(remote);

    std::size_t head_end = data.substr(0, HttpServer::MAX_HEAD_BYTES).find(HEAD_END);
    if (head_end == std::string_view::npos) return data.size() >= HttpServer::MAX_HEAD_BYTES ? 431 : -1;
    const std::string_view head = data.substr(0, head_end);
    const std::size_t head_size = head_end + HEAD_END.size();

    // Lines end in CRLF; a CR or LF anywhere else (or a NUL) is refused, never reinterpreted.
    std::size_t line_end = head.find("\r\n");
    std::string_view request_line = head.substr(0, line_end);
    std::size_t sp1 = request_line.find(' ');
    if (sp1 == std::string_view::npos) return 400;
    std::size_t sp2 = request_line.find(' ', sp1 + 1);
    if (sp2 == std::string_view::npos || request_line.find(' ', sp2 + 1) != std::string_view::npos) return 400;
    std::string_view method = request_line.substr(0, sp1);
    std::string_view target = request_line.substr(sp1 + 1, sp2 - sp1 - 1);
    std::string_view version = request_line.substr(sp2 + 1);
    if (!is_token(method) || target.empty()) return 400;
    if (std::any_of(target.begin(), target.end(), [](char c) { return is_ctl(c) || c == '\t'; })) return 400;
    if (version.size() != 8 || version.substr(0, 7) != "HTTP/1." || version[7] < '0' || version[7] > '9') return 400;
    req.method = std::string(method);
    req.target = std::string(target);
    req.version = std::string(version);

    std::size_t pos = line_end == std::string_view::npos ? head.size() : line_end + 2;
    while (pos < head.size()) {
        std::size_t e = head.find("\r\n", pos);
        if (e == std::string_view::npos) e = head.size();
        std::string_view line = head.substr(pos, e - pos);
        pos = e + 2;
        std::size_t colon = line.find(':');
        // The name is a token: this also refuses blanks before the colon and folded lines.
        if (colon == std::string_view::npos || !is_token(line.substr(0, colon))) return 400;
        std::string_view value = trim_ows(line.substr(colon + 1));
        if (std::any_of(value.begin(), value.end(), is_ctl)) return 400;
        req.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
    }

    int hosts = 0;
    std::optional<unsigned long long> length;
    for (const auto& [name, value] : req.headers) {
        if (iequals(name, "Host")) ++hosts;
        if (!iequals(name, "Content-Length")) continue;
        if (!is_digits(value) || value.size() > CONTENT_LENGTH_DIGITS) return 400;
        unsigned long long v = std::stoull(value);
        if (length && *length != v) return 400;
        length = v;
    }
    if (hosts > 1 || (hosts == 0 && req.version != "HTTP/1.0")) return 400;
    if (!split_target(req.target, req)) return 400;
    parse_query(req.target, req);

    for (const auto& [name, value] : req.headers) {
        if (iequals(name, "Transfer-Encoding") && !iequals(value, "identity")) return 411;
    }
    std::size_t body_size = static_cast<std::size_t>(length.value_or(0));
    announced = head_size + body_size;
    if (body_size > HttpServer::MAX_BODY_BYTES) return 413;
    if (data.size() < announced) return -1;
    req.body = std::string(data.substr(head_size, body_size));
    consumed = announced;
    return 0;
}

// Nothing in a response header may end its line (or the head) early.
bool header_text_ok(std::string_view s) {
    return s.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

// The status line and the headers of an answer, its blank line included; the body goes after
// it as it stands (never copied next to it).
std::string serialize_head(const HttpResponse& res) {
    std::string out = "HTTP/1.1 " + std::to_string(res.status) + " " + reason_phrase(res.status) + "\r\n";
    for (const auto& [name, value] : res.headers) {
        if (iequals(name, "Content-Length")) continue;
        out += name;
        out += ": ";
        out += value;
        out += "\r\n";
    }
    // 1xx, 204 and 304 answers have no content and never carry a Content-Length.
    if (!status_has_no_content(res.status)) out += "Content-Length: " + std::to_string(res.body.size()) + "\r\n";
    out += "\r\n";
    return out;
}

std::string serialize(const HttpResponse& res, bool head_only) {
    std::string out = serialize_head(res);
    if (!head_only && !status_has_no_content(res.status)) out += res.body;
    return out;
}

}  // namespace

int parse_request(std::string_view data, HttpRequest& req, std::size_t& consumed) {
    std::size_t announced = 0;
    return parse_request_at(data, req, consumed, announced);
}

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
    if (!header_text_ok(name) || !header_text_ok(value)) {
        throw std::invalid_argument("CR, LF or NUL in a response header");
    }
    for (auto& [k, v] : headers) {
        if (iequals(k, name)) {
            v = std::move(value);
            return;
        }
    }
    headers.emplace_back(std::move(name), std::move(value));
}

const char* reason_phrase(int status) {
    for (const auto& [code, phrase] : service_const::REASON_PHRASES) {
        if (code == status) return phrase;
    }
    return "";  // an empty reason phrase is allowed; the status code is what counts
}

bool status_has_no_content(int status) { return (status >= 100 && status < 200) || status == 204 || status == 304; }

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
        std::string line(1, '"');
        line += log::escape_control(out);
        line += '"';
        return line;
    };
    // Each outside value is masked, then cut to its bound.
    auto referer = req.header("Referer");
    if (referer) referer = log::outside(log::mask_access_token_url(*referer));
    auto agent = req.header("User-Agent");
    if (agent) agent = log::outside(*agent);
    std::string bytes = res.body.empty() ? "-" : std::to_string(res.body.size());
    return (req.remote_addr.empty() ? "-" : req.remote_addr) + " - - " + when + " " +
           quoted(log::outside(req.method) + " " + log::outside(log::mask_access_token_url(req.target)) + " " +
                  req.version) +
           " " + std::to_string(res.status) + " " + bytes + " " + quoted(referer) + " " + quoted(agent);
}

std::shared_ptr<SSL_CTX> make_tls_context(const TlsFiles& files) {
    auto readable = [](const std::string& path) {
        std::ifstream in(util::path_from_utf8(path));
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
        // OpenSSL opens a UTF-8 name as UTF-16 on Windows.
        BIO* chain_file = BIO_new_file(files.chain->c_str(), "r");
        if (!chain_file) throw std::runtime_error("TLS file missing or unreadable: " + *files.chain);
        STACK_OF(X509)* present = nullptr;
        SSL_CTX_get_extra_chain_certs(ctx.get(), &present);
        while (X509* cert = PEM_read_bio_X509(chain_file, nullptr, nullptr, nullptr)) {
            bool known = false;
            for (int i = 0; present && i < sk_X509_num(present); ++i) {
                if (X509_cmp(sk_X509_value(present, i), cert) == 0) known = true;
            }
            if (known || SSL_CTX_add_extra_chain_cert(ctx.get(), cert) != 1) X509_free(cert);
            SSL_CTX_get_extra_chain_certs(ctx.get(), &present);
        }
        ERR_clear_error();
        BIO_free(chain_file);
    }
    return ctx;
}

HttpServer::HttpServer(std::string host, int port, Handler handler)
    : host_(std::move(host)), port_(port), handler_(std::move(handler)) {}

HttpServer::~HttpServer() {
    stop();
    platform::close_socket(listen_fd_);  // bound, never started
}

void HttpServer::bind() {
    if (listen_fd_ != platform::NO_SOCKET) return;
    listen_fd_ = platform::listen_tcp(host_, port_, LISTEN_BACKLOG);
    bound_port_ = platform::bound_port(listen_fd_);
}

void HttpServer::start() {
    bind();
    try {
        wake_ = std::make_unique<platform::Waker>();
    } catch (...) {
        platform::close_socket(listen_fd_);
        listen_fd_ = platform::NO_SOCKET;
        throw;
    }
    running_ = true;
    accept_thread_ = std::thread([this] {
        platform::set_thread_name(service_const::LISTENER_THREAD_NAME);
        accept_loop();
    });
}

void HttpServer::stop() {
    if (!running_.exchange(false)) return;
    // The wake-up stays raised from here on: the accept loop and every wait for a
    // client's bytes end at once, while handlers run on and their answers are still written.
    wake_->raise();
    if (accept_thread_.joinable()) accept_thread_.join();
    platform::close_socket(listen_fd_);
    listen_fd_ = platform::NO_SOCKET;
    {
        std::unique_lock<std::mutex> lock(mutex_);
        cv_.wait(lock, [this] { return active_ == 0 && shedding_ == 0; });
    }
    reap_workers();  // every worker has counted itself out: all of them are joined here
    wake_.reset();
}

void HttpServer::accept_loop() {
    while (running_) {
        const platform::WaitResult ready = platform::wait_socket(listen_fd_, false, -1, wake_.get());
        if (ready == platform::WaitResult::woken || ready == platform::WaitResult::failed) break;
        if (ready != platform::WaitResult::ready) continue;
        std::string ip;
        platform::AcceptError error = platform::AcceptError::none;
        const platform::Socket fd = platform::accept_connection(listen_fd_, ip, error);
        if (fd == platform::NO_SOCKET) {
            if (error == platform::AcceptError::exhausted) {
                // Out of descriptors: the connection stays queued; try again after a pause.
                platform::wait_socket(listen_fd_, false, ACCEPT_RETRY_PAUSE.count(), wake_.get());
                if (!running_) break;
            }
            continue;
        }
        const Clock::time_point accepted = Clock::now();
        reap_workers();
        std::unique_lock<std::mutex> lock(mutex_);
        make_room(accepted);
        // Slots, not workers: a worker that has given its slot back may still be on its way out.
        if (static_cast<int>(slots_.size()) - evicted_ >= max_connections_) {
            lock.unlock();
            shed(fd);
            continue;
        }
        try {
            std::thread worker([this, fd, remote = std::move(ip), accepted] {
                platform::set_thread_name(service_const::REQUEST_THREAD_NAME);
                try {
                    serve(fd, remote, accepted);
                } catch (...) {
                    // a failing hook ends this connection only; the descriptor is closed by then
                }
                std::lock_guard<std::mutex> done(mutex_);
                --active_;
                finished_.push_back(std::this_thread::get_id());
                cv_.notify_all();
            });
            ++active_;  // under the lock: the worker cannot count itself out before this
            slots_[fd] = Slot{accepted};
            ++headless_;
            workers_.emplace(worker.get_id(), std::move(worker));
        } catch (const std::system_error&) {
            lock.unlock();
            shed(fd);
        }
    }
}

void HttpServer::reap_workers() {
    std::vector<std::thread> done;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (const auto& id : finished_) {
            auto it = workers_.find(id);
            if (it == workers_.end()) continue;
            done.push_back(std::move(it->second));
            workers_.erase(it);
        }
        finished_.clear();
    }
    for (auto& t : done) t.join();  // each has only its exit left
}

void HttpServer::make_room(Clock::time_point now) {
    const int reserve = std::max(1, max_connections_ / HEADED_RESERVE_DIVISOR);
    if (headless_ > max_connections_ / 2) {
        for (auto& [fd, slot] : slots_) {
            if (!slot.headed && !slot.evicted && now - slot.accepted >= HEAD_DEADLINE_UNDER_PRESSURE) evict(fd, slot);
        }
    }
    if (headless_ >= max_connections_ - reserve) {
        // Bytes waiting that its worker has not read yet count as speaking too.
        auto spoke = [](platform::Socket fd, const Slot& slot) {
            return slot.spoke || platform::has_pending_bytes(fd);
        };
        // Only a connection that has sent nothing is closed: one that has spoken may be a slow
        // client, and the shortened deadline bounds it.
        int chosen = -1;
        for (auto& [fd, slot] : slots_) {
            if (slot.headed || slot.evicted || spoke(fd, slot)) continue;
            if (chosen < 0 || slot.accepted < slots_[chosen].accepted) chosen = fd;
        }
        if (chosen >= 0) evict(chosen, slots_[chosen]);
    }
}

void HttpServer::evict(platform::Socket fd, Slot& slot) {
    slot.evicted = true;
    --headless_;
    ++evicted_;
    // Its worker's wait ends at once (end of stream) and it closes the descriptor; until then
    // the descriptor stays registered, so it is never one reused by another connection.
    platform::shutdown_socket(fd);
}

void HttpServer::mark_headed(platform::Socket fd) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = slots_.find(fd);
    if (it == slots_.end() || it->second.headed || it->second.evicted) return;
    it->second.headed = true;
    --headless_;
}

void HttpServer::mark_spoke(platform::Socket fd) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (auto it = slots_.find(fd); it != slots_.end()) it->second.spoke = true;
}

void HttpServer::release_slot(platform::Socket fd) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = slots_.find(fd);
    if (it == slots_.end()) return;
    if (it->second.evicted) {
        --evicted_;
    } else if (!it->second.headed) {
        --headless_;
    }
    slots_.erase(it);
}

HttpServer::Duration HttpServer::head_deadline() const {
    return headless_ > max_connections_ / 2 ? std::min(request_deadline_, HEAD_DEADLINE_UNDER_PRESSURE)
                                            : request_deadline_;
}

HttpResponse HttpServer::shed_answer() const {
    HttpResponse res;
    try {
        refuse(503, res);
    } catch (...) {
        res = HttpResponse{};
        res.status = 503;
    }
    return res;
}

void HttpServer::shed_tls(platform::Socket fd) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (shedding_ < MAX_SHED_THREADS) {
            try {
                std::thread t([this, fd] {
                    platform::set_thread_name(service_const::REQUEST_THREAD_NAME);
                    {
                        Connection conn(fd, tls_.get(), wake_.get());
                        const Clock::time_point deadline = Clock::now() + SHED_TLS_DEADLINE;
                        if (conn.handshake(deadline)) conn.write_all(serialize(shed_answer(), false), deadline);
                    }
                    std::lock_guard<std::mutex> done(mutex_);
                    --shedding_;
                    finished_.push_back(std::this_thread::get_id());
                    cv_.notify_all();
                });
                ++shedding_;
                workers_.emplace(t.get_id(), std::move(t));
                return;
            } catch (const std::system_error&) {
            }
        }
    }
    platform::close_socket(fd);
}

void HttpServer::shed(platform::Socket fd) {
    // Answered without waiting for the client: a plain-text 503 as far as the socket buffer
    // takes it at once. Over TLS a thread of its own tries the handshake for a short while.
    if (tls_) return shed_tls(fd);
    const std::string out = serialize(shed_answer(), false);
    (void)platform::send_some(fd, out.data(), out.size());
    platform::close_socket(fd);
}

void HttpServer::refuse(int status, HttpResponse& res) const {
    if (refusal_) refusal_(status, res);
    res.status = status;
    res.body.clear();
}

bool HttpServer::host_allowed(const HttpRequest& req) const {
    // An absolute-form target names the host itself, and the Host header is then ignored.
    auto host = req.authority ? req.authority : req.header("Host");
    if (!host) return true;  // an HTTP/1.0 request; parse_request refuses HTTP/1.1 without Host
    std::string_view name = *host;
    if (std::size_t colon = name.find(':'); colon != std::string_view::npos) {
        std::string_view port = name.substr(colon + 1);
        name = name.substr(0, colon);
        if (!is_digits(port) || port.size() > 5) return false;
        int p = std::stoi(std::string(port));
        if (p != bound_port_ && p != client_const::PORT) return false;
    }
    return std::any_of(HOST_NAMES.begin(), HOST_NAMES.end(), [&](std::string_view n) { return iequals(name, n); });
}

void HttpServer::serve(platform::Socket fd, std::string remote, Clock::time_point accepted) {
    // Whatever the request holds, it writes a bounded amount to the logs.
    log::RequestLogBudget log_budget;
    Connection conn(fd, tls_.get(), wake_.get());
    // Declared after the connection, so the slot is released before the descriptor is closed.
    struct SlotRelease {
        HttpServer* server;
        platform::Socket fd;
        ~SlotRelease() { server->release_slot(fd); }
    } slot_release{this, fd};
    platform::set_no_delay(fd);
    const Clock::time_point deadline = accepted + request_deadline_;
    // The first byte (a TLS hello or the request line) marks the connection as speaking.
    for (;;) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(accepted + head_deadline() - Clock::now());
        if (left.count() <= 0) return;
        const platform::WaitResult r = platform::wait_socket(fd, false, left.count(), wake_.get());
        if (r == platform::WaitResult::woken || r == platform::WaitResult::failed) return;
        if (r == platform::WaitResult::ready) break;
    }
    mark_spoke(fd);
    if (!conn.handshake(accepted + head_deadline())) return;

    HttpRequest req;
    req.remote_addr = std::move(remote);
    std::string buf;
    std::size_t consumed = 0, announced = 0, scanned = 0;
    bool head_seen = false;
    int status = -1;
    char chunk[READ_CHUNK_BYTES];
    while (status == -1) {
        std::size_t want = sizeof chunk;
        if (head_seen) want = std::min(want, announced - buf.size());
        long n = conn.read(chunk, want, head_seen ? deadline : accepted + head_deadline());
        if (n == READ_EXPIRED) return;  // too slow (or stopping): closed without an answer
        if (n <= 0) {
            if (buf.empty()) return;  // connected and went away
            status = 400;             // the request stops short
            break;
        }
        buf.append(chunk, static_cast<std::size_t>(n));
        if (!head_seen) {
            // Only the bytes just received, with the three before them, can close the head.
            std::size_t from = scanned < HEAD_END.size() ? 0 : scanned - (HEAD_END.size() - 1);
            scanned = buf.size();
            if (buf.find(HEAD_END, from) == std::string::npos && buf.size() < MAX_HEAD_BYTES) continue;
            head_seen = true;
            mark_headed(fd);
        } else if (buf.size() < announced) {
            continue;
        }
        status = parse_request_at(buf, req, consumed, announced);
        if (status == -1 && announced <= buf.size()) status = 400;  // never wait for bytes already here
    }

    // The request holds its own copy of the body: the bytes as received are dropped at once.
    const std::size_t received = buf.size();
    std::string().swap(buf);
    const bool head_parsed = status == 0 || status == 411 || status == 413;
    if (head_parsed && !host_allowed(req)) status = 403;
    HttpResponse res;
    if (status == 0) {
        try {
            handler_(req, res);
        } catch (...) {
            res = HttpResponse{};
            refuse(500, res);
        }
    } else {
        refuse(status, res);
    }
    // Headers set past set_header are checked too: none may end the head early.
    if (!std::all_of(res.headers.begin(), res.headers.end(),
                     [](const auto& h) { return header_text_ok(h.first) && header_text_ok(h.second); })) {
        res = HttpResponse{};
        refuse(500, res);
    }
    // While the answer is written the request's bytes are gone and the answer exists once.
    std::string().swap(req.body);
    const Clock::time_point write_by = Clock::now() + write_deadline_;
    if (conn.write_all(serialize_head(res), write_by) && req.method != "HEAD" && !status_has_no_content(res.status)) {
        conn.write_all(res.body, write_by);
    }
    if (status != 0 && announced > received) {
        // The client may still be sending the refused body: read and drop what it announced
        // (within the request's deadline) so that it can read the answer instead of meeting
        // a reset connection.
        std::size_t left = std::min(announced - received, MAX_DISCARD_BYTES);
        while (left > 0) {
            long n = conn.read(chunk, std::min(sizeof chunk, left), deadline);
            if (n <= 0) break;
            left -= static_cast<std::size_t>(n);
        }
    }
    if (access_logger_) access_logger_(req, res);
}

}  // namespace tilvo::service
