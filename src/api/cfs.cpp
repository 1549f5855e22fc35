#include "api/cfs.h"

#include <algorithm>
#include <limits>
#include <stdexcept>
#include <utility>

#include "api/url.h"
#include "const/client_const.h"
#include "const/const.h"
#include "const/path_const.h"
#include "db/db.h"
#include "db/secret.h"
#include "log/log.h"
#include "util/clock.h"
#include "util/config.h"
#include "util/host.h"
#include "util/json.h"

namespace tilvo::api {

namespace {

using client_const::CTX_API_CFS;
using http_client::Headers;
using http_client::RequestData;
using http_client::Response;

constexpr long HTTP_OK = 200;

// A value put into a "%s"/"%r" message with its braces doubled, so that the logging module's
// own formatting gives them back instead of failing on them.
std::string brace_safe(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        out.push_back(c);
        if (c == '{' || c == '}') {
            out.push_back(c);
        }
    }
    return out;
}

// "%r" of a number: its text, unquoted.
std::string fill_number(std::string_view format, long long value) {
    std::string out(format);
    const auto pos = out.find("%r");
    if (pos != std::string::npos) {
        out.replace(pos, 2, std::to_string(value));
    }
    return out;
}

// Leading and trailing ASCII white space removed, as for the bytes of a ping answer.
std::string_view strip(std::string_view s) {
    constexpr std::string_view WS = " \t\n\r\v\f";
    const auto first = s.find_first_not_of(WS);
    if (first == std::string_view::npos) {
        return {};
    }
    const auto last = s.find_last_not_of(WS);
    return s.substr(first, last - first + 1);
}

// Options of one call, with the common headers and, when given, the cookie map.
http_client::Options options(Headers headers, std::optional<http_client::Cookies> cookies = std::nullopt) {
    http_client::Options o;
    o.headers = std::move(headers);
    o.cookies = std::move(cookies);
    return o;
}

RequestData json_text(const nlohmann::ordered_json& body) {
    return RequestData(std::in_place_type<std::string>, util::json_dumps(body));
}

// Closes an upload file on every way out of the call: the request that holds it may outlive
// the call (in a raised error, or as the client's last request).
struct CloseOnExit {
    std::shared_ptr<http_client::UploadFile> file;
    ~CloseOnExit() {
        if (file) {
            file->close();
        }
    }
};

std::int64_t retry_connection_interval() {
    return util::get_local_config()
        .integer(path_const::CONFIG_RETRY_CONNECTION_INTERVAL)
        .value_or(path_const::RETRY_CONNECTION_INTERVAL);
}

}  // namespace

std::string headers_for_log(const http_client::CaseInsensitiveDict& headers) {
    http_client::CaseInsensitiveDict shown = headers.copy();
    for (const char* name : {api_const::HEADER_SET_COOKIE, api_const::HEADER_AUTHORIZATION}) {
        if (shown.contains(name)) {
            shown.set(name, api_const::SECRET_MASK);
        }
    }
    return shown.to_string();
}

http_client::Cookies parse_cookies(const std::string& cookies_json) {
    const auto parsed = nlohmann::ordered_json::parse(cookies_json);
    http_client::Cookies out;
    if (parsed.is_null()) {
        return out;
    }
    if (!parsed.is_object()) {
        throw std::invalid_argument(api_const::ERR_COOKIES_NOT_OBJECT);
    }
    for (const auto& [name, value] : parsed.items()) {
        out.emplace_back(name, value.is_string() ? value.get<std::string>() : util::json_dumps(value));
    }
    return out;
}

Pelnor::Pelnor(std::string user, std::string cfs_url, bool development)
    : user_(std::move(user)), cfs_url_(std::move(cfs_url)) {
    uuid_ = db::get_uuid(user_, cfs_url_);
    api_ = development ? api_const::API_PUBLIC : api_const::API_PRIVATE;

    auto token = db::get_cfs_access_token(user_, cfs_url_);
    if (!token || token->empty()) {
        log::error(api_const::MSG_OAUTH_TOKEN_NOT_FOUND, CTX_API_CFS, user_, cfs_url_);
        throw std::runtime_error(api_const::ERR_NO_OAUTH_TOKEN);
    }
    http_client_ = std::make_unique<http_client::HTTPClient>(http_client::OAuth2(std::move(*token)));

    const auto local_user_id = db::get_cfs_local_user_id(user_, cfs_url_);
    std::optional<std::string> stored;
    try {
        stored = local_user_id ? db::get_cookies(*local_user_id) : std::nullopt;
    } catch (const db::SecretError& e) {
        // Cookies protected with a key that is away: the client starts without them and the
        // next edit brings fresh ones.
        log::warn(api_const::MSG_COOKIES_UNREADABLE, CTX_API_CFS, user_, e.what());
    }
    if (stored) {
        cookies_ = parse_cookies(*stored);
    }
}

void Pelnor::set_cookies(const std::string& cookies_json) {
    auto parsed = parse_cookies(cookies_json);
    std::lock_guard lock(cookies_mutex_);
    cookies_ = std::move(parsed);
}

http_client::Cookies Pelnor::cookies() const {
    std::lock_guard lock(cookies_mutex_);
    return cookies_;
}

std::string Pelnor::get_url(std::string_view url_template, std::string_view cfs_path) const {
    return build_url(url_template, cfs_url_, api_, cfs_path, log::to_text(uuid_));
}

Headers Pelnor::get_common_headers() const {
    return Headers{
        {api_const::HEADER_USER_AGENT, util::get_user_agent_string()},
        {api_const::HEADER_ACTION_SOURCE, api_const::ACTION_SOURCE},
        {api_const::HEADER_CLIENT_ID, log::to_text(uuid_)},
        {api_const::HEADER_CONTENT_TYPE, api_const::CONTENT_TYPE_JSON},
        {api_const::HEADER_CONNECTION, api_const::CONNECTION_KEEP_ALIVE},
    };
}

std::shared_ptr<Response> Pelnor::get_file(const std::string& cfs_path, const std::filesystem::path& local_path) {
    const std::string url = get_url(api_const::URL_UPLOAD_DOWNLOAD, cfs_path);
    log::info(api_const::MSG_GET_FILE, CTX_API_CFS, local_path, url);
    log::info(api_const::MSG_URL, CTX_API_CFS, url);
    auto opts = options(get_common_headers(), cookies());
    opts.download_to_path = local_path;
    auto response = http_client_->get(url, std::move(opts));
    if (response->status_code() != HTTP_OK) {
        log::error(api_const::MSG_GET_FILE_FAILURE, CTX_API_CFS, response->status_code(),
                   headers_for_log(response->headers()));
    }
    return response;
}

std::shared_ptr<Response> Pelnor::post_file(const std::string& cfs_path, const std::filesystem::path& local_path) {
    const std::string url = get_url(api_const::URL_UPLOAD_DOWNLOAD, cfs_path);
    log::info(api_const::MSG_POST_FILE, CTX_API_CFS, local_path);
    log::info(api_const::MSG_URL, CTX_API_CFS, url);
    CloseOnExit guard{std::make_shared<http_client::UploadFile>(local_path)};
    auto opts = options(get_common_headers(), cookies());
    opts.stream = true;
    auto response = http_client_->post(url, RequestData(guard.file), std::move(opts));
    guard.file->close();
    log::info(fill_number(api_const::MSG_POST_FILE_RETURNED, response->status_code()), CTX_API_CFS);
    return response;
}

std::shared_ptr<Response> Pelnor::lock_file(const std::string& cfs_path, const std::string& lock_token,
                                            int timeout) {
    log::info(log::pct(api_const::MSG_LOCK_FILE, {brace_safe(cfs_path)}), CTX_API_CFS);
    nlohmann::ordered_json body;
    body[api_const::KEY_ACTION] = api_const::ACTION_LOCK;
    body[api_const::KEY_LOCK_TIMEOUT] = timeout;
    body[api_const::KEY_LOCK_TOKEN] = lock_token;
    return http_client_->post(get_url(api_const::URL_LOCK_UNLOCK, cfs_path), json_text(body),
                              options(get_common_headers(), cookies()));
}

std::shared_ptr<Response> Pelnor::unlock_file(const std::string& cfs_path, const std::string& lock_token) {
    log::info(api_const::MSG_UNLOCK_FILE, CTX_API_CFS, cfs_path);
    nlohmann::ordered_json body;
    body[api_const::KEY_ACTION] = api_const::ACTION_UNLOCK;
    body[api_const::KEY_LOCK_TIMEOUT] = api_const::LOCK_TIMEOUT;
    body[api_const::KEY_LOCK_TOKEN] = lock_token;
    return http_client_->post(get_url(api_const::URL_LOCK_UNLOCK, cfs_path), json_text(body),
                              options(get_common_headers(), cookies()));
}

std::shared_ptr<Response> Pelnor::get_file_metadata(const std::string& cfs_path) {
    log::info(api_const::MSG_FILE_METADATA, CTX_API_CFS, cfs_path);
    nlohmann::ordered_json body;
    body[api_const::KEY_METHOD] = api_const::METHOD_GET;
    body[api_const::KEY_PATH] = cfs_path;
    return http_client_->post(get_url(api_const::URL_FILE_METADATA), json_text(body),
                              options(get_common_headers(), cookies()));
}

void Pelnor::post_device_tracking_info() {
    if (!uuid_) {
        log::error(api_const::MSG_UUID_NOT_FOUND, CTX_API_CFS, user_, cfs_url_);
        return;
    }
    const std::string url = get_url(api_const::URL_DEVICE_TRACKING);
    log::info(api_const::MSG_TRACKING_INFO, CTX_API_CFS, *uuid_);
    const util::HostInfo host = util::get_host_info();
    nlohmann::ordered_json record;
    record[api_const::KEY_DEVICE_TYPE] = api_const::DEVICE_TYPE;
    record[api_const::KEY_CLIENT_TYPE] = host.product_type;
    record[api_const::KEY_CLIENT_VERSION] = consts::get_version_display();
    record[api_const::KEY_CLIENT_OS] = host.os_description;
    record[api_const::KEY_DESCRIPTION] = host.host_name;
    const std::string text = util::json_dumps(record);
    log::info(log::pct(api_const::MSG_TRACKING_RECORD, {brace_safe(text)}), CTX_API_CFS);
    auto response =
        http_client_->post(url, RequestData(std::in_place_type<std::string>, text), options(get_common_headers()));
    if (response->status_code() != HTTP_OK) {
        log::error(api_const::MSG_TRACKING_FAILURE, CTX_API_CFS, response->status_code());
    }
}

bool Pelnor::is_online() {
    try {
        auto opts = options({{api_const::HEADER_CONNECTION, api_const::CONNECTION_CLOSE},
                             {api_const::HEADER_ACCEPT_ENCODING, api_const::ACCEPT_ENCODING_ANY}});
        opts.timeout = api_const::PING_TIMEOUT;
        opts.use_auth = false;
        opts.skip_logs = true;
        auto response = http_client_->get(get_url(api_const::URL_ONLINE_CHECK), std::move(opts));
        const long status = response->status_code();
        const std::string_view content = strip(response->content());
        if (status != HTTP_OK || content != api_const::PING_CONTENT) {
            log::warn(api_const::MSG_UNEXPECTED_PING, CTX_API_CFS, log::arg("status_code", status),
                      log::arg("content", std::string(content.substr(0, api_const::PING_CONTENT_LOG_BYTES))));
            return false;
        }
        return true;
    } catch (const http_client::RequestException& ex) {
        log::info(api_const::MSG_FAILED_PING, CTX_API_CFS, log::arg("ex", std::string(ex.what())));
        return false;
    } catch (...) {
        log::exception(api_const::MSG_CANNOT_PING, CTX_API_CFS,
                       log::arg("ex", log::describe_exception(std::current_exception())));
        return true;
    }
}

std::optional<nlohmann::ordered_json> Pelnor::get_server_settings() {
    try {
        Headers headers = get_common_headers();
        headers.emplace_back(api_const::HEADER_CLIENT_REVISION, util::get_client_revision());
        for (auto& [name, value] : headers) {
            if (name == api_const::HEADER_CONNECTION) {
                value = api_const::CONNECTION_CLOSE;
            }
        }
        auto opts = options(std::move(headers));
        opts.timeout = api_const::SETTINGS_TIMEOUT;
        auto response = http_client_->get(get_url(api_const::URL_SERVER_SETTINGS), std::move(opts));
        const long status = response->status_code();
        if (status != HTTP_OK) {
            log::warn(api_const::MSG_SETTINGS_STATUS, CTX_API_CFS, log::arg("status_code", status));
            return std::nullopt;
        }
        const nlohmann::ordered_json answer = response->json();
        if (!answer.is_object()) {
            return std::nullopt;
        }
        const auto it = answer.find(api_const::KEY_SETTINGS);
        if (it == answer.end() || !it->is_object()) {
            return std::nullopt;
        }
        return *it;
    } catch (const http_client::RequestException& ex) {
        log::info(api_const::MSG_SETTINGS_TRANSPORT_FAILED, CTX_API_CFS, log::arg("ex", std::string(ex.what())));
        return std::nullopt;
    } catch (...) {
        log::exception(api_const::MSG_CANNOT_GET_SETTINGS, CTX_API_CFS,
                       log::arg("ex", log::describe_exception(std::current_exception())));
        return std::nullopt;
    }
}

void Pelnor::reset_connection() {
    std::lock_guard lock(backoff_mutex_);
    last_error_time_.reset();
    timeout_ = api_const::INITIAL_TIMEOUT;
    failed_attempts_ = 0;
}

void Pelnor::increase_timeout() {
    std::int64_t wait = 0;
    {
        std::lock_guard lock(backoff_mutex_);
        last_error_time_ = util::clock().now();
        // The step stops growing once doubling would overflow; the wait is capped long before.
        if (timeout_ <= std::numeric_limits<std::int64_t>::max() / 2) {
            timeout_ *= 2;
        }
        ++failed_attempts_;
        wait = std::min(timeout_, retry_connection_interval());
    }
    log::info(api_const::MSG_RETRY_AFTER, CTX_API_CFS, wait, cfs_url_);
}

bool Pelnor::waiting_time() const {
    std::lock_guard lock(backoff_mutex_);
    if (!last_error_time_) {
        return false;
    }
    const double elapsed = util::clock().now() - *last_error_time_;
    return elapsed < static_cast<double>(std::min(timeout_, retry_connection_interval()));
}

bool Pelnor::retries_exceeded() const {
    const int attempts = failed_attempts();
    log::info(log::pct(api_const::MSG_RETRY_NO, {std::to_string(attempts)}), CTX_API_CFS);
    return attempts > api_const::MAX_RETRIES;
}

std::int64_t Pelnor::retry_wait() const {
    std::lock_guard lock(backoff_mutex_);
    return std::min(timeout_, retry_connection_interval());
}

std::optional<double> Pelnor::last_error_time() const {
    std::lock_guard lock(backoff_mutex_);
    return last_error_time_;
}

std::int64_t Pelnor::timeout() const {
    std::lock_guard lock(backoff_mutex_);
    return timeout_;
}

int Pelnor::failed_attempts() const {
    std::lock_guard lock(backoff_mutex_);
    return failed_attempts_;
}

}  // namespace tilvo::api
