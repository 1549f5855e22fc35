#include "http_client/http_client.h"

#include <cerrno>
#include <system_error>

#include <fcntl.h>
#include <unistd.h>

#include "const/client_const.h"
#include "http_client/body_sink.h"
#include "platform/files.h"
#include "http_client/curl_adapter.h"
#include "log/log.h"
#include "util/path_text.h"

namespace tilvo::http_client {

namespace c = http_client_const;
namespace fs = std::filesystem;

std::optional<std::string> build_cookie_string(const std::optional<Cookies>& cookies) {
    if (!cookies) return std::nullopt;
    std::string out;
    for (const auto& [name, value] : *cookies) {
        if (!out.empty()) out += c::COOKIE_ITEM_SEPARATOR;
        out += name;
        out += c::COOKIE_NAME_VALUE_SEPARATOR;
        out += value;
    }
    return out;
}

// ---------------------------------------------------------------------------------------------
// UploadFile

UploadFile::UploadFile(const fs::path& path) : path_(path) {
    fd_ = platform::open_file(path, O_RDONLY);
    if (fd_ < 0) throw std::system_error(errno, std::generic_category(), "open " + util::utf8_text(path));
}

UploadFile::~UploadFile() { close(); }

void UploadFile::close() {
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
}

// ---------------------------------------------------------------------------------------------
// OAuth2

std::string OAuth2::header_value() const { return log::pct(c::OAUTH2_HEADER_FORMAT, {access_token}); }

void OAuth2::apply(Request& request) const {
    for (auto& [name, value] : request.headers) {
        if (name == c::HEADER_AUTHORIZATION) {
            value = header_value();
            return;
        }
    }
    request.headers.emplace_back(c::HEADER_AUTHORIZATION, header_value());
}

// ---------------------------------------------------------------------------------------------
// Request

Request::Request(std::string http_method, RequestData data, std::shared_ptr<CurlAdapter> adapter,
                 Headers headers, const std::optional<Cookies>& cookies, bool stream,
                 std::optional<long> timeout, bool use_auth)
    : HttpMixin(std::move(adapter), stream),
      http_method(std::move(http_method)),
      data(std::move(data)),
      headers(std::move(headers)),
      cookies(build_cookie_string(cookies)),
      timeout(timeout),
      use_auth(use_auth) {}

// ---------------------------------------------------------------------------------------------
// HeaderCallback

void HeaderCallback::collect(std::string_view line) {
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) return;
    std::string_view name = line.substr(0, colon);
    std::string_view value = line.substr(colon + 1);
    constexpr std::string_view space = " \t\r\n\v\f";
    std::size_t start = value.find_first_not_of(space);
    if (start == std::string_view::npos) {
        value = {};
    } else {
        value = value.substr(start, value.find_last_not_of(space) - start + 1);
    }
    headers.set(name, value);
}

// ---------------------------------------------------------------------------------------------
// Response

Response::Response(std::shared_ptr<Request> request, std::shared_ptr<CurlAdapter> adapter, bool stream,
                   std::optional<fs::path> download_to_path)
    : HttpMixin(std::move(adapter), stream),
      request(std::move(request)),
      download_to_path(std::move(download_to_path)) {}

Response::~Response() = default;

long Response::status_code() const { return adapter ? adapter->http_code() : 0; }

std::optional<fs::path> Response::temp_file_path() const {
    if (!download_to_path) return std::nullopt;
    fs::path p = *download_to_path;
    p += c::DOWNLOAD_SUFFIX;
    return p;
}

BodySink& Response::body() {
    if (!body_) {
        if (download_to_path) {
            body_ = std::make_unique<FileBodySink>(*temp_file_path());
        } else {
            body_ = std::make_unique<SpooledBodySink>();
        }
    }
    return *body_;
}

const std::string& Response::content() {
    if (content_) return *content_;
    BodySink& sink = body();
    std::string all;
    if (!sink.closed()) {
        sink.rewind();
        std::string piece;
        while (true) {
            sink.read(ITER_CHUNK_SIZE, piece);
            if (piece.empty()) break;
            all += piece;
        }
        sink.close();
    }
    content_ = std::move(all);
    return *content_;
}

void Response::iter_content(const std::function<void(std::string_view)>& on_chunk, std::size_t chunk_size) {
    if (chunk_size == 0) chunk_size = ITER_CHUNK_SIZE;
    if (content_) {
        std::string_view all(*content_);
        for (std::size_t pos = 0; pos < all.size(); pos += chunk_size) on_chunk(all.substr(pos, chunk_size));
        return;
    }
    BodySink& sink = body();
    if (sink.closed()) return;
    sink.rewind();
    std::string piece;
    while (true) {
        sink.read(chunk_size, piece);
        if (piece.empty()) break;
        on_chunk(piece);
    }
    sink.close();
}

nlohmann::ordered_json Response::json() {
    const std::string& text = content();
    try {
        return nlohmann::ordered_json::parse(text);
    } catch (const nlohmann::json::exception&) {
        throw HTTPClientError(c::ERR_NOT_JSON, request);
    }
}

void Response::finalize() {
    if (!body_) return;
    if (download_to_path) {
        std::exception_ptr close_error;
        try {
            body_->close();
        } catch (...) {
            close_error = std::current_exception();
        }
        platform::replace_file(*temp_file_path(), *download_to_path);
        if (close_error) std::rethrow_exception(close_error);
    } else if (!stream) {
        content();
    }
}

// ---------------------------------------------------------------------------------------------
// HTTPClient

std::shared_ptr<Response> HTTPClient::get(const std::string& url, Options options) {
    return request(HTTPMethods::GET, url, RequestData{}, std::move(options));
}

std::shared_ptr<Response> HTTPClient::post(const std::string& url, RequestData data, Options options) {
    options.download_to_path.reset();
    return request(HTTPMethods::POST, url, std::move(data), std::move(options));
}

std::shared_ptr<Request> HTTPClient::last_request() const {
    std::lock_guard lock(last_mutex_);
    return last_request_;
}

std::shared_ptr<Response> HTTPClient::last_response() const {
    std::lock_guard lock(last_mutex_);
    return last_response_;
}

std::shared_ptr<Response> HTTPClient::request(const char* method, const std::string& url, RequestData data,
                                              Options options) {
    global_init();
    const std::optional<OAuth2>& call_auth = options.auth ? options.auth : auth;
    auto adapter = std::make_shared<CurlAdapter>(call_auth);
    auto req = std::make_shared<Request>(method, std::move(data), adapter, std::move(options.headers),
                                         options.cookies, options.stream, options.timeout, options.use_auth);
    auto resp = std::make_shared<Response>(req, adapter, options.stream, std::move(options.download_to_path));
    {
        std::lock_guard lock(last_mutex_);
        last_request_ = req;
        last_response_ = resp;
    }

    std::optional<CurlFailure> failure;
    try {
        adapter->perform(*req, *resp, url);
    } catch (const CurlFailure& f) {
        failure = f;
    } catch (...) {
        // Not a libcurl failure: the response is still finalised (a download gets its final
        // name), then the failure goes on unchanged; a failure of finalising wins.
        resp->finalize();
        throw;
    }
    resp->finalize();

    if (failure) {
        ErrorClass cls = get_error_class(failure->code);
        if (!options.skip_logs) {
            log::error(c::MSG_REQUEST_ERROR, client_const::CTX_HTTP_CLIENT, log::arg("url", url),
                       log::arg("error", fmt::format(c::MSG_CURL_ERROR_FORMAT, failure->code,
                                                     log::repr(failure->what()))));
        }
        raise_error(cls, failure->what(), req, resp);
    }

    long status = resp->status_code();
    if (status == c::HTTP_BAD_REQUEST || status >= c::HTTP_SERVER_ERROR_MIN) {
        log::warn(c::MSG_REQUEST_FAILED, client_const::CTX_HTTP_CLIENT, status,
                  resp->headers().get(c::PELNOR_REQUEST_ID_HEADER));
    }
    return resp;
}

}  // namespace tilvo::http_client
