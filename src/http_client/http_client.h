#pragma once
// The HTTP client of the service: every outgoing call goes through HTTPClient::get or
// HTTPClient::post, which runs one libcurl transfer on a fresh handle (CurlAdapter), turns a
// libcurl failure into one of the errors of errors.h, warns about 400 and 5xx answers and
// returns the Response. No status is turned into an error here.
//
//   http_client::HTTPClient client(http_client::OAuth2(token));
//   auto r = client.get(url, {.headers = headers, .cookies = cookies, .download_to_path = path});
//   if (r->status_code() == 200) ...
//   auto up = client.post(url, std::make_shared<http_client::UploadFile>(local_path),
//                         {.headers = headers, .stream = true});
//   auto j = client.post(url, std::string(json_text), {.headers = headers})->json();
//
// Response bodies go into a buffer that spills to an anonymous temporary file beyond 1 MiB or,
// for a download, straight into "<path>.downloading", which is renamed to the path whenever the
// transfer step ends (also after a failure, so a failed download leaves its partial body under
// the final name).
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "http_client/case_insensitive_dict.h"
#include "const/http_client_const.h"
#include "http_client/errors.h"

namespace tilvo::http_client {

class CurlAdapter;
class BodySink;
class Request;

// The two method names; the adapter chooses its transfer options by them.
struct HTTPMethods {
    static constexpr const char* GET = http_client_const::METHOD_GET;
    static constexpr const char* POST = http_client_const::METHOD_POST;
};

// Ordered name/value lists: request headers (sent in this order) and cookies.
using Headers = std::vector<std::pair<std::string, std::string>>;
using Cookies = std::vector<std::pair<std::string, std::string>>;

// The cookie string: name "=" value per cookie (no quoting), in order, joined by "; ".
// No map gives no string; an empty map gives the empty string.
std::optional<std::string> build_cookie_string(const std::optional<Cookies>& cookies);

// An open file readable from its start: the body of a streamed upload. Closed on destruction.
class UploadFile {
public:
    // Opens the file for reading bytes; throws std::system_error when it cannot be opened.
    explicit UploadFile(const std::filesystem::path& path);
    ~UploadFile();
    UploadFile(const UploadFile&) = delete;
    UploadFile& operator=(const UploadFile&) = delete;

    const std::filesystem::path& path() const { return path_; }
    int fd() const { return fd_; }
    bool is_open() const { return fd_ >= 0; }
    void close();

private:
    std::filesystem::path path_;
    int fd_ = -1;
};

// The body of a request: none (GET), a map sent as JSON, a text sent unchanged, or an open file
// streamed with its size announced.
using RequestData = std::variant<std::monostate, nlohmann::ordered_json, std::string,
                                 std::shared_ptr<UploadFile>>;

// Authorisation: sets "Authorization: OAUTH oauth_token=<token>,oauth_version=2.0".
class OAuth2 {
public:
    explicit OAuth2(std::string access_token) : access_token(std::move(access_token)) {}
    std::string access_token;

    // Replaces the value of a header spelled exactly "Authorization" in place, or adds the
    // header at the end.
    void apply(Request& request) const;
    std::string header_value() const;
};

// Common base of Request and Response: the adapter of the call and the stream flag.
class HttpMixin {
public:
    HttpMixin(std::shared_ptr<CurlAdapter> adapter, bool stream)
        : adapter(std::move(adapter)), stream(stream) {}
    std::shared_ptr<CurlAdapter> adapter;
    bool stream = false;
};

class Request : public HttpMixin {
public:
    Request(std::string http_method, RequestData data, std::shared_ptr<CurlAdapter> adapter,
            Headers headers, const std::optional<Cookies>& cookies, bool stream,
            std::optional<long> timeout, bool use_auth);

    std::string http_method;              // "get" or "post"
    RequestData data;                     // absent for GET
    Headers headers;                      // the authorisation step adds its header here
    std::optional<std::string> cookies;   // the cookie string
    std::optional<long> timeout;          // connect time-out in seconds (absent or 0: 30)
    bool use_auth = true;
};

// Receives libcurl's header lines into a CaseInsensitiveDict.
class HeaderCallback {
public:
    CaseInsensitiveDict headers;

    // One header line, line end included. A line without a colon is ignored; the name is
    // everything before the first colon as received, the value the rest with surrounding white
    // space removed. A later line with the same name in any letter case replaces the value.
    void collect(std::string_view line);
};

class Response : public HttpMixin {
public:
    static constexpr std::size_t ITER_CHUNK_SIZE = http_client_const::ITER_CHUNK_SIZE;
    static constexpr const char* DOWNLOAD_SUFFIX = http_client_const::DOWNLOAD_SUFFIX;

    Response(std::shared_ptr<Request> request, std::shared_ptr<CurlAdapter> adapter, bool stream,
             std::optional<std::filesystem::path> download_to_path = std::nullopt);
    ~Response();
    Response(const Response&) = delete;
    Response& operator=(const Response&) = delete;

    std::shared_ptr<Request> request;
    std::optional<std::filesystem::path> download_to_path;
    HeaderCallback header_callback;

    // The HTTP status of the last response received; 0 when none arrived.
    long status_code() const;
    // The response headers of every response of the chain (later values win).
    const CaseInsensitiveDict& headers() const { return header_callback.headers; }
    // download_to_path followed by ".downloading"; absent without a download path.
    std::optional<std::filesystem::path> temp_file_path() const;

    // The body sink, created on first use: the file temp_file_path (created or truncated)
    // for a download, otherwise a buffer that spills to an anonymous file beyond 1 MiB.
    BodySink& body();
    bool has_body() const { return body_ != nullptr; }

    // The whole body, read from the sink once (the sink is then closed); later calls return
    // the kept bytes. For responses without a download path.
    const std::string& content();
    // Hands out the body from its start in pieces of at most chunk_size bytes, then closes
    // the sink.
    void iter_content(const std::function<void(std::string_view)>& on_chunk,
                      std::size_t chunk_size = ITER_CHUNK_SIZE);
    // content parsed as JSON; HTTPClientError "Response is not JSON serializable" otherwise.
    nlohmann::ordered_json json();

    // The end of the transfer step (HTTPClient calls it after the transfer, also after a
    // failure): a download is closed and moved to its final name; otherwise, unless stream
    // is set, the body is read into content.
    void finalize();

private:
    std::unique_ptr<BodySink> body_;
    std::optional<std::string> content_;
};

// Options of get and post, all optional. Designated initialisers read well:
//   client.get(url, {.headers = h, .timeout = 10, .use_auth = false, .skip_logs = true});
struct Options {
    Headers headers{};                                        // sent in this order
    std::optional<Cookies> cookies{};                         // turned into the cookie string
    bool stream = false;                                      // false: body read when the call ends
    std::optional<long> timeout{};                            // connect time-out, seconds
    bool use_auth = true;                                     // apply the authorisation object
    std::optional<std::filesystem::path> download_to_path{};  // get only; post ignores it
    bool skip_logs = false;                                   // no error line when the transfer fails
    std::optional<OAuth2> auth{};                             // authorisation for this call only
};

class HTTPClient {
public:
    explicit HTTPClient(std::optional<OAuth2> auth = std::nullopt) : auth(std::move(auth)) {}

    std::shared_ptr<Response> get(const std::string& url, Options options = {});
    std::shared_ptr<Response> post(const std::string& url, RequestData data, Options options = {});
    std::shared_ptr<Response> post(const std::string& url, const char* text, Options options = {}) {
        return post(url, RequestData(std::in_place_type<std::string>, text), std::move(options));
    }

    // The request and response of the most recent call that reached its transfer step
    // (informational; overlapping calls replace them).
    std::shared_ptr<Request> last_request() const;
    std::shared_ptr<Response> last_response() const;

    const std::optional<OAuth2> auth;

private:
    std::shared_ptr<Response> request(const char* method, const std::string& url, RequestData data,
                                      Options options);

    mutable std::mutex last_mutex_;
    std::shared_ptr<Request> last_request_;
    std::shared_ptr<Response> last_response_;
};

}  // namespace tilvo::http_client
