#include "http_client/curl_adapter.h"

#include <cerrno>
#include <charconv>
#include <mutex>

#include <sys/types.h>
#include <unistd.h>

#include "const/api_const.h"
#include "http_client/body_sink.h"
#include "const/http_client_const.h"
#include "log/log.h"
#include "util/config.h"
#include "util/json.h"
#include "util/path_text.h"

namespace tilvo::http_client {

namespace c = http_client_const;

namespace {

std::once_flag g_init_once;
std::mutex g_hook_mutex;
std::function<void(CURL*)> g_handle_hook;

// Body bytes of a GET or POST into the response's sink; 0 (libcurl then aborts) on failure.
size_t write_body(char* data, size_t size, size_t nmemb, void* userdata) {
    auto* response = static_cast<Response*>(userdata);
    const size_t n = size * nmemb;
    try {
        response->body().write(std::string_view(data, n));
        return n;
    } catch (...) {
        return 0;
    }
}

// The answer to a file upload is not kept.
size_t discard_body(char*, size_t size, size_t nmemb, void*) { return size * nmemb; }

// Upload bytes from the open file, in the pieces libcurl asks for.
size_t read_upload(char* buffer, size_t size, size_t nitems, void* userdata) {
    auto* file = static_cast<UploadFile*>(userdata);
    while (true) {
        ssize_t n = ::read(file->fd(), buffer, size * nitems);
        if (n >= 0) return static_cast<size_t>(n);
        if (errno != EINTR) return CURL_READFUNC_ABORT;
    }
}

size_t collect_header(char* data, size_t size, size_t nitems, void* userdata) {
    auto* callback = static_cast<HeaderCallback*>(userdata);
    const size_t n = size * nitems;
    try {
        callback->collect(std::string_view(data, n));
        return n;
    } catch (...) {
        return 0;
    }
}

// Keeps libcurl's progress bookkeeping on without its meter on standard error.
int quiet_progress(void*, curl_off_t, curl_off_t, curl_off_t, curl_off_t) { return 0; }

// A header name or value, or the cookie string, must not break the header block.
bool header_safe(std::string_view text) {
    return text.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

std::optional<std::string> config_text(const util::LocalConfig& config, const char* key) {
    util::ConfigValue v = config.get(key);
    if (auto* s = std::get_if<std::string>(&v)) return *s;
    if (auto* n = std::get_if<long long>(&v)) return std::to_string(*n);
    return std::nullopt;
}

// A decimal whole number with optional surrounding white space and sign.
long parse_port(const std::string& text) {
    std::string_view t(text);
    constexpr std::string_view space = " \t\r\n\v\f";
    std::size_t a = t.find_first_not_of(space);
    std::size_t b = t.find_last_not_of(space);
    t = a == std::string_view::npos ? std::string_view() : t.substr(a, b - a + 1);
    if (!t.empty() && t.front() == '+') t.remove_prefix(1);
    long value = 0;
    auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), value);
    if (t.empty() || ec != std::errc() || p != t.data() + t.size()) {
        throw std::invalid_argument(log::pct(c::ERR_PROXY_PORT, {log::repr(text)}));
    }
    return value;
}

}  // namespace

void global_init() {
    std::call_once(g_init_once, [] { curl_global_init(CURL_GLOBAL_ALL); });
}

void CurlAdapter::set_handle_hook_for_tests(std::function<void(CURL*)> hook) {
    std::lock_guard lock(g_hook_mutex);
    g_handle_hook = std::move(hook);
}

CurlAdapter::CurlAdapter(std::optional<OAuth2> auth) : auth_(std::move(auth)) {
    global_init();
    curl_ = curl_easy_init();
    if (!curl_) throw std::runtime_error(c::ERR_CURL_INIT);
}

CurlAdapter::~CurlAdapter() { close(); }

void CurlAdapter::close() {
    if (curl_) {
        curl_easy_cleanup(curl_);
        curl_ = nullptr;
    }
    if (header_list_) {
        curl_slist_free_all(header_list_);
        header_list_ = nullptr;
    }
}

long CurlAdapter::http_code() const {
    long code = 0;
    if (curl_) curl_easy_getinfo(curl_, CURLINFO_RESPONSE_CODE, &code);
    return code;
}

std::optional<std::string> CurlAdapter::content_type() const {
    char* type = nullptr;
    if (curl_ && curl_easy_getinfo(curl_, CURLINFO_CONTENT_TYPE, &type) == CURLE_OK && type) return std::string(type);
    return std::nullopt;
}

std::optional<std::variant<long, long long, std::string>> CurlAdapter::recorded(CURLoption option) const {
    for (auto it = recorded_.rbegin(); it != recorded_.rend(); ++it) {
        if (it->option == option) return it->value;
    }
    return std::nullopt;
}

void CurlAdapter::check_setopt(CURLcode rc) {
    if (rc != CURLE_OK) throw CurlFailure(rc, curl_easy_strerror(rc));
}

void CurlAdapter::setopt(CURLoption option, long value) {
    recorded_.push_back({option, value});
    check_setopt(curl_easy_setopt(curl_, option, value));
}

void CurlAdapter::setopt(CURLoption option, curl_off_t value, bool) {
    CurlOptionRecord& record = recorded_.emplace_back();
    record.option = option;
    record.value.emplace<long long>(value);
    check_setopt(curl_easy_setopt(curl_, option, value));
}

void CurlAdapter::setopt(CURLoption option, const std::string& value) {
    recorded_.push_back({option, value});
    check_setopt(curl_easy_setopt(curl_, option, value.c_str()));  // libcurl copies option strings
}


void CurlAdapter::set_headers(const Request& request) {
    setopt(static_cast<CURLoption>(c::CURLOPT_HEADEROPT_NUMBER), c::CURLHEADER_SEPARATE_FLAG);
    if (header_list_) {
        curl_slist_free_all(header_list_);
        header_list_ = nullptr;
    }
    for (const auto& [name, value] : request.headers) {
        if (!header_safe(name) || !header_safe(value)) {
            throw HTTPClientError(log::pct(c::ERR_HEADER_INVALID, {log::repr(name)}));
        }
        std::string line = fmt::format(fmt::runtime(c::HEADER_LINE_FORMAT), name, value);
        curl_slist* next = curl_slist_append(header_list_, line.c_str());
        if (!next) throw CurlFailure(CURLE_OUT_OF_MEMORY, curl_easy_strerror(CURLE_OUT_OF_MEMORY));
        header_list_ = next;
    }
    recorded_.push_back({CURLOPT_HTTPHEADER, 0L});
    check_setopt(curl_easy_setopt(curl_, CURLOPT_HTTPHEADER, header_list_));
    setopt(CURLOPT_MAXREDIRS, c::MAX_REDIRECTS);
    long timeout = request.timeout.value_or(0);
    setopt(CURLOPT_CONNECTTIMEOUT, timeout > 0 ? timeout : api_const::CONNECTION_TIMEOUT);
}

void CurlAdapter::set_proxy() {
    const util::LocalConfig& config = util::get_local_config();
    auto host = config_text(config, c::CONFIG_PROXY_HOST);
    auto port = config_text(config, c::CONFIG_PROXY_PORT);
    if (!host || !port) return;
    long port_number = parse_port(*port);
    setopt(CURLOPT_PROXY, *host);
    setopt(CURLOPT_PROXYPORT, port_number);
    setopt(CURLOPT_PROXYTYPE, static_cast<long>(CURLPROXY_HTTP));
}

void CurlAdapter::set_transfer(Request& request, Response& response) {
    if (request.http_method == HTTPMethods::POST) {
        setopt(CURLOPT_POST, 1L);
        if (auto* file = std::get_if<std::shared_ptr<UploadFile>>(&request.data)) {
            if (!*file || !(*file)->is_open()) {
                throw std::system_error(EBADF, std::generic_category(), "upload file is not open");
            }
            int fd = (*file)->fd();
            off_t size = ::lseek(fd, 0, SEEK_END);
            if (size < 0 || ::lseek(fd, 0, SEEK_SET) < 0) {
                throw std::system_error(errno, std::generic_category(), "seek " + util::utf8_text((*file)->path()));
            }
            setopt(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(size), true);
            setopt(CURLOPT_UPLOAD_BUFFERSIZE, c::UPLOAD_BUFFER_SIZE);
            setopt_ptr(CURLOPT_READFUNCTION, &read_upload);
            setopt_ptr(CURLOPT_READDATA, file->get());
            setopt_ptr(CURLOPT_WRITEFUNCTION, &discard_body);
            return;
        }
        if (auto* map = std::get_if<nlohmann::ordered_json>(&request.data)) {
            post_fields_ = util::json_dumps(*map);
        } else if (auto* text = std::get_if<std::string>(&request.data)) {
            post_fields_ = *text;
        } else {
            post_fields_.clear();
        }
        setopt(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(post_fields_.size()), true);
        recorded_.push_back({CURLOPT_POSTFIELDS, post_fields_});
        check_setopt(curl_easy_setopt(curl_, CURLOPT_POSTFIELDS, post_fields_.data()));
    }
    response.body();  // a download's ".downloading" file exists from here on
    setopt_ptr(CURLOPT_WRITEFUNCTION, &write_body);
    setopt_ptr(CURLOPT_WRITEDATA, &response);
}

void CurlAdapter::perform(Request& request, Response& response, const std::string& url) {
    if (!curl_) throw CurlFailure(CURLE_FAILED_INIT, curl_easy_strerror(CURLE_FAILED_INIT));
    error_buffer_[0] = '\0';
    check_setopt(curl_easy_setopt(curl_, CURLOPT_ERRORBUFFER, error_buffer_));

    // 1 TLS verification, without a certificate revocation check.
    setopt(CURLOPT_SSL_VERIFYHOST, 2L);
    setopt(CURLOPT_SSL_VERIFYPEER, 1L);
    setopt(CURLOPT_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_NO_REVOKE));
    // 2 compression and redirects.
    setopt(CURLOPT_ACCEPT_ENCODING, std::string(c::ACCEPT_ENCODING));
    setopt(CURLOPT_FOLLOWLOCATION, 1L);
    // 3 IPv4 only.
    setopt(CURLOPT_IPRESOLVE, static_cast<long>(CURL_IPRESOLVE_V4));
    // 4 TCP keep-alive.
    setopt(CURLOPT_TCP_KEEPALIVE, 1L);
    setopt(CURLOPT_TCP_KEEPIDLE, c::TCP_KEEPALIVE_IDLE);
    setopt(CURLOPT_TCP_KEEPINTVL, c::TCP_KEEPALIVE_INTERVAL);
    // 5 progress bookkeeping on (no meter), and the stall limit.
    setopt(CURLOPT_NOPROGRESS, 0L);
    setopt_ptr(CURLOPT_XFERINFOFUNCTION, &quiet_progress);
    setopt(CURLOPT_LOW_SPEED_LIMIT, c::LOW_SPEED_LIMIT);
    setopt(CURLOPT_LOW_SPEED_TIME, c::LOW_SPEED_TIME);
    // Transfers run on many threads at once: libcurl must not touch signal handlers.
    setopt(CURLOPT_NOSIGNAL, 1L);
    // 6 request headers.
    if (request.use_auth && auth_) auth_->apply(request);
    set_headers(request);
    // 7 proxy from the local configuration.
    set_proxy();
    // 8 cookies.
    if (request.cookies && !request.cookies->empty()) {
        if (!header_safe(*request.cookies)) {
            throw HTTPClientError(log::pct(c::ERR_HEADER_INVALID, {log::repr("Cookie")}));
        }
        setopt(CURLOPT_COOKIE, *request.cookies);
    }
    // 9 response headers.
    setopt_ptr(CURLOPT_HEADERFUNCTION, &collect_header);
    setopt_ptr(CURLOPT_HEADERDATA, &response.header_callback);
    // 10 URL.
    setopt(CURLOPT_URL, url);
    // 11 body by method.
    set_transfer(request, response);

    std::function<void(CURL*)> hook;
    {
        std::lock_guard lock(g_hook_mutex);
        hook = g_handle_hook;
    }
    if (hook) hook(curl_);

    // 12 run.
    CURLcode rc = curl_easy_perform(curl_);
    if (rc != CURLE_OK) {
        std::string message = error_buffer_[0] ? std::string(error_buffer_) : std::string(curl_easy_strerror(rc));
        throw CurlFailure(rc, message);
    }
}

}  // namespace tilvo::http_client
