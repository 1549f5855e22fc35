#pragma once
// The libcurl transfer of one HTTPClient call. The adapter fixes the network policy in one
// place: TLS verification (no revocation check), gzip, redirects (at most 5), IPv4 only, TCP
// keep-alive, headers kept out of proxy CONNECT requests, the connect time-out (30 s unless
// the request says otherwise), an abort when a transfer stalls (under 1 byte/s for 60 s), the
// optional HTTP proxy of "proxy_host"/"proxy_port" in the local configuration, cookies, and the
// header, write and read callbacks.
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

#include <curl/curl.h>

#include "http_client/http_client.h"

namespace tilvo::http_client {

// libcurl's process-wide initialisation. Call once at start-up, before any thread transfers
// (later calls do nothing). HTTPClient calls it too, for programs that forget.
void global_init();

// A libcurl failure, while an option was set or during the transfer: code and message.
class CurlFailure : public std::runtime_error {
public:
    CurlFailure(long code, const std::string& message) : std::runtime_error(message), code(code) {}
    long code;
};

// One option the adapter set, as it was set; callbacks and pointers are recorded as 0.
struct CurlOptionRecord {
    CURLoption option;
    std::variant<long, long long, std::string> value;
};

class CurlAdapter {
public:
    explicit CurlAdapter(std::optional<OAuth2> auth = std::nullopt);
    ~CurlAdapter();
    CurlAdapter(const CurlAdapter&) = delete;
    CurlAdapter& operator=(const CurlAdapter&) = delete;

    const std::optional<OAuth2>& auth() const { return auth_; }
    void set_auth(std::optional<OAuth2> auth) { auth_ = std::move(auth); }

    // Sets every option in order and runs the transfer on the calling thread. Throws
    // CurlFailure for a libcurl failure; a proxy_port that is not a whole number throws
    // std::invalid_argument before the transfer; a body sink that cannot be opened throws
    // std::system_error.
    void perform(Request& request, Response& response, const std::string& url);

    // CURLINFO_RESPONSE_CODE: the status of the last response received, 0 when none was.
    long http_code() const;
    // CURLINFO_CONTENT_TYPE, absent when none.
    std::optional<std::string> content_type() const;
    CURL* curl() const { return curl_; }
    // Releases the handle (also done on destruction).
    void close();

    // The options perform set, in order.
    const std::vector<CurlOptionRecord>& recorded_options() const { return recorded_; }
    // The last value recorded for an option, absent when it was not set.
    std::optional<std::variant<long, long long, std::string>> recorded(CURLoption option) const;

    // Tests only: called with the handle after every option is set, just before the transfer
    // (for example to trust a test certificate authority). Pass nullptr to remove.
    static void set_handle_hook_for_tests(std::function<void(CURL*)> hook);

private:
    void setopt(CURLoption option, long value);
    void setopt(CURLoption option, curl_off_t value, bool large);
    void setopt(CURLoption option, const std::string& value);
    // A callback or data pointer, recorded as 0.
    template <class P>
    void setopt_ptr(CURLoption option, P* value) {
        recorded_.push_back({option, 0L});
        check_setopt(curl_easy_setopt(curl_, option, value));
    }
    static void check_setopt(CURLcode rc);
    void set_headers(const Request& request);
    void set_proxy();
    void set_transfer(Request& request, Response& response);

    CURL* curl_ = nullptr;
    std::optional<OAuth2> auth_;
    curl_slist* header_list_ = nullptr;
    std::string post_fields_;
    std::vector<CurlOptionRecord> recorded_;
    char error_buffer_[CURL_ERROR_SIZE] = {};
};

}  // namespace tilvo::http_client
