#include "http_client/errors.h"

#include <iterator>

#include "const/http_client_const.h"
#include "http_client/http_client.h"

namespace tilvo::http_client {

namespace c = http_client_const;

RequestException::RequestException(const std::string& message, std::shared_ptr<Request> request,
                                   std::shared_ptr<Response> response)
    : std::runtime_error(message), request(std::move(request)), response(std::move(response)) {
    if (!this->request && this->response) this->request = this->response->request;
}

RequestException::~RequestException() = default;

const CurlErrorMapping CURL_ERRORS_MAPPING[] = {
    {c::CURLE_UNSUPPORTED_PROTOCOL, ErrorClass::ConnectionError},
    {c::CURLE_FAILED_INIT, ErrorClass::HTTPClientError},
    {c::CURLE_URL_MALFORMAT, ErrorClass::InvalidURL},
    {c::CURLE_NOT_BUILT_IN, ErrorClass::HTTPClientError},
    {c::CURLE_COULDNT_RESOLVE_PROXY, ErrorClass::ProxyError},
    {c::CURLE_COULDNT_RESOLVE_HOST, ErrorClass::ProxyError},
    {c::CURLE_COULDNT_CONNECT, ErrorClass::ConnectionError},
    {c::CURLE_OPERATION_TIMEDOUT, ErrorClass::ConnectTimeout},
    {c::CURLE_SSL_CONNECT_ERROR, ErrorClass::SSLError},
    {c::CURLE_TOO_MANY_REDIRECTS, ErrorClass::TooManyRedirects},
    {c::CURLE_SSL_ENGINE_NOTFOUND, ErrorClass::SSLError},
    {c::CURLE_SSL_ENGINE_SETFAILED, ErrorClass::SSLError},
    {c::CURLE_SEND_ERROR, ErrorClass::ConnectionError},
    {c::CURLE_RECV_ERROR, ErrorClass::ConnectionError},
    {c::CURLE_SSL_CERTPROBLEM, ErrorClass::SSLError},
    {c::CURLE_SSL_CIPHER, ErrorClass::SSLError},
    {c::CURLE_SSL_ENGINE_INITFAILED, ErrorClass::SSLError},
    {c::CURLE_SSL_SHUTDOWN_FAILED, ErrorClass::SSLError},
};
const std::size_t CURL_ERRORS_MAPPING_SIZE = std::size(CURL_ERRORS_MAPPING);

ErrorClass get_error_class(long code) noexcept {
    for (const auto& m : CURL_ERRORS_MAPPING) {
        if (m.code == code) return m.error_class;
    }
    return ErrorClass::HTTPClientError;
}

const char* error_class_name(ErrorClass error_class) noexcept {
    switch (error_class) {
        case ErrorClass::HTTPClientError: return "HTTPClientError";
        case ErrorClass::ConnectionError: return "ConnectionError";
        case ErrorClass::ProxyError: return "ProxyError";
        case ErrorClass::SSLError: return "SSLError";
        case ErrorClass::ConnectTimeout: return "ConnectTimeout";
        case ErrorClass::TooManyRedirects: return "TooManyRedirects";
        case ErrorClass::InvalidURL: return "InvalidURL";
    }
    return "HTTPClientError";
}

void raise_error(ErrorClass error_class, const std::string& message, std::shared_ptr<Request> request,
                 std::shared_ptr<Response> response) {
    switch (error_class) {
        case ErrorClass::ConnectionError: throw ConnectionError(message, std::move(request), std::move(response));
        case ErrorClass::ProxyError: throw ProxyError(message, std::move(request), std::move(response));
        case ErrorClass::SSLError: throw SSLError(message, std::move(request), std::move(response));
        case ErrorClass::ConnectTimeout: throw ConnectTimeout(message, std::move(request), std::move(response));
        case ErrorClass::TooManyRedirects: throw TooManyRedirects(message, std::move(request), std::move(response));
        case ErrorClass::InvalidURL: throw InvalidURL(message, std::move(request), std::move(response));
        case ErrorClass::HTTPClientError: break;
    }
    throw HTTPClientError(message, std::move(request), std::move(response));
}

}  // namespace tilvo::http_client
