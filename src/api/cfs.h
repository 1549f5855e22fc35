#pragma once
// The client of one user's file server: REST URLs, common headers, the eight server calls and
// the retry back-off that the monitor consults after a failure.
//
// One client per (user name, base URL), from the cache of api/api.h. The OAuth token is read
// once, at construction; a new token takes effect only through a new client. Transport failures
// (http_client::RequestException and its subclasses) of the file calls reach the caller; answers
// of any HTTP status are returned. is_online and get_server_settings never throw.
//
// Threads: the cookie map is replaced by the edit handler while the monitor may be using the
// client; every request reads it once, when it is built. The back-off state is changed by the
// monitor thread only, but is guarded so that any thread may read it.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "const/api_const.h"
#include "http_client/http_client.h"

namespace tilvo::api {

class Pelnor {
public:
    // Reads the device id, the OAuth token, the local user id and the stored cookies of the
    // pair from the state database. Throws std::runtime_error "Unable to get oauth token"
    // (after an error log line) when no token is stored; database failures propagate.
    Pelnor(std::string user, std::string cfs_url, bool development);
    Pelnor(const Pelnor&) = delete;
    Pelnor& operator=(const Pelnor&) = delete;

    const std::string& user() const { return user_; }
    const std::string& cfs_url() const { return cfs_url_; }
    const std::optional<std::string>& uuid() const { return uuid_; }
    const std::string& api() const { return api_; }  // "public-api" or "api"
    http_client::HTTPClient& http_client() { return *http_client_; }

    // Replaces the cookie map with the JSON object text (cookie name to value; a value that is
    // not a text is kept as its JSON text; "null" gives no cookies). Throws on text that is not
    // JSON or not an object, leaving the map as it was.
    void set_cookies(const std::string& cookies_json);
    // A copy of the cookie map, in the order of the JSON text.
    http_client::Cookies cookies() const;

    // The full URL of an api_const::URL_... template for a server path (see api/url.h).
    std::string get_url(std::string_view url_template, std::string_view cfs_path = {}) const;
    // "User-Agent", "X-Pelnor-Action-Source", "Pelnor-Client-Id", "Content-Type", "Connection".
    http_client::Headers get_common_headers() const;

    // GET of the content into local_path (written as "<local_path>.downloading" first).
    std::shared_ptr<http_client::Response> get_file(const std::string& cfs_path,
                                                    const std::filesystem::path& local_path);
    // POST of the bytes of local_path, streamed with their length announced. The file is closed
    // when the call returns, also when it fails. A file that cannot be opened throws
    // std::system_error.
    std::shared_ptr<http_client::Response> post_file(const std::string& cfs_path,
                                                     const std::filesystem::path& local_path);
    // {"action": "lock", "lock_timeout": timeout, "lock_token": lock_token}
    std::shared_ptr<http_client::Response> lock_file(const std::string& cfs_path, const std::string& lock_token,
                                                     int timeout = api_const::LOCK_TIMEOUT);
    // {"action": "unlock", "lock_timeout": 660, "lock_token": lock_token}
    std::shared_ptr<http_client::Response> unlock_file(const std::string& cfs_path, const std::string& lock_token);
    // {"_method": "GET", "path": cfs_path}, the path as plain text.
    std::shared_ptr<http_client::Response> get_file_metadata(const std::string& cfs_path);
    // The device record, without cookies. Without a device id: an error log line, no request.
    void post_device_tracking_info();

    // The online check: true when the server answers 200 with "Pelnor Vault" (surrounding
    // white space ignored). A transport failure is offline; any other failure is online.
    bool is_online();
    // The "settings" object of the server settings answer; absent on any failure, a status
    // other than 200, or an answer without a "settings" object.
    std::optional<nlohmann::ordered_json> get_server_settings();

    // Retry back-off, shared by every file of this user on this server.
    void reset_connection();  // after a pass with success
    void increase_timeout();  // after a pass with a failure: the step doubles
    // True while fewer than retry_wait() seconds have passed since the last failure.
    bool waiting_time() const;
    // Logs "Retry no. <n>"; true once more than MAX_RETRIES failures are counted.
    bool retries_exceeded() const;

    // The current wait: min(timeout, "retry_connection_interval").
    std::int64_t retry_wait() const;
    std::optional<double> last_error_time() const;
    std::int64_t timeout() const;
    int failed_attempts() const;

private:
    std::string user_;
    std::string cfs_url_;
    std::optional<std::string> uuid_;
    std::string api_;
    std::unique_ptr<http_client::HTTPClient> http_client_;

    mutable std::mutex cookies_mutex_;
    http_client::Cookies cookies_;

    mutable std::mutex backoff_mutex_;
    std::optional<double> last_error_time_;
    std::int64_t timeout_ = api_const::INITIAL_TIMEOUT;
    int failed_attempts_ = 0;
};

// The response headers as a log line shows them ({'Name': 'value', ...}), the values of
// "Set-Cookie" and "Authorization" masked.
std::string headers_for_log(const http_client::CaseInsensitiveDict& headers);

// The cookie map of a JSON object text (see Pelnor::set_cookies).
http_client::Cookies parse_cookies(const std::string& cookies_json);

}  // namespace tilvo::api
