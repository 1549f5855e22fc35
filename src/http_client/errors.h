#pragma once
// Transfer errors of the HTTP transport and the table that maps a libcurl error code to one
// of them.
//
// The tree, rooted at RequestException (a std::runtime_error):
//   HTTPClientError    : RequestException
//   ConnectionError    : RequestException        (the server is out of reach)
//     ProxyError       : ConnectionError
//     SSLError         : ConnectionError
//   Timeout            : RequestException
//   ConnectTimeout     : ConnectionError, Timeout
//   TooManyRedirects   : RequestException
//   InvalidURL         : RequestException, InvalidValueError
// RequestException is a virtual base everywhere, so a ConnectTimeout is caught by a handler
// for ConnectionError, for Timeout, for RequestException and for std::exception alike.
//
// InvalidValueError is the invalid-value kind. It is deliberately not a std::exception
// (InvalidURL already is one through RequestException; a second std::exception base would
// make `catch (const std::exception&)` ambiguous and miss it), so catch it by its own name.
#include "log/log.h"
#include <cstddef>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>

namespace tilvo::http_client {

class Request;
class Response;

class RequestException : public std::runtime_error, public log::Traced {
public:
    // When a response is given but no request, the error takes the response's own request.
    explicit RequestException(const std::string& message, std::shared_ptr<Request> request = nullptr,
                              std::shared_ptr<Response> response = nullptr);
    ~RequestException() override;

    // The request and response of the failing call, or null.
    std::shared_ptr<Request> request;
    std::shared_ptr<Response> response;
};

// The invalid-value kind of error (see above).
class InvalidValueError {
public:
    virtual ~InvalidValueError() = default;
    virtual const char* what() const noexcept = 0;
};

class HTTPClientError : public virtual RequestException {
public:
    explicit HTTPClientError(
        const std::string& message, std::shared_ptr<Request> request = nullptr,
        std::shared_ptr<Response> response = nullptr)
        : RequestException(message, std::move(request), std::move(response)) {}
};

class ConnectionError : public virtual RequestException {
public:
    explicit ConnectionError(
        const std::string& message, std::shared_ptr<Request> request = nullptr,
        std::shared_ptr<Response> response = nullptr)
        : RequestException(message, std::move(request), std::move(response)) {}
};

class ProxyError : public ConnectionError {
public:
    explicit ProxyError(
        const std::string& message, std::shared_ptr<Request> request = nullptr,
        std::shared_ptr<Response> response = nullptr)
        : RequestException(message, std::move(request), std::move(response)), ConnectionError(message) {}
};

class SSLError : public ConnectionError {
public:
    explicit SSLError(
        const std::string& message, std::shared_ptr<Request> request = nullptr,
        std::shared_ptr<Response> response = nullptr)
        : RequestException(message, std::move(request), std::move(response)), ConnectionError(message) {}
};

class Timeout : public virtual RequestException {
public:
    explicit Timeout(
        const std::string& message, std::shared_ptr<Request> request = nullptr,
        std::shared_ptr<Response> response = nullptr)
        : RequestException(message, std::move(request), std::move(response)) {}
};

class ConnectTimeout : public ConnectionError, public Timeout {
public:
    explicit ConnectTimeout(
        const std::string& message, std::shared_ptr<Request> request = nullptr,
        std::shared_ptr<Response> response = nullptr)
        : RequestException(message, std::move(request), std::move(response)), ConnectionError(message), Timeout(message) {}
};

class TooManyRedirects : public virtual RequestException {
public:
    explicit TooManyRedirects(
        const std::string& message, std::shared_ptr<Request> request = nullptr,
        std::shared_ptr<Response> response = nullptr)
        : RequestException(message, std::move(request), std::move(response)) {}
};

class InvalidURL : public virtual RequestException, public InvalidValueError {
public:
    explicit InvalidURL(
        const std::string& message, std::shared_ptr<Request> request = nullptr,
        std::shared_ptr<Response> response = nullptr)
        : RequestException(message, std::move(request), std::move(response)) {}
    const char* what() const noexcept override { return RequestException::what(); }
};

// The classes that a libcurl error code can map to.
enum class ErrorClass {
    HTTPClientError,
    ConnectionError,
    ProxyError,
    SSLError,
    ConnectTimeout,
    TooManyRedirects,
    InvalidURL,
};

struct CurlErrorMapping {
    long code;
    ErrorClass error_class;
};

// libcurl error code to class; codes outside it give HTTPClientError.
extern const CurlErrorMapping CURL_ERRORS_MAPPING[];
extern const std::size_t CURL_ERRORS_MAPPING_SIZE;

// The class for a libcurl error code; HTTPClientError for any code not in the table.
ErrorClass get_error_class(long code) noexcept;

// "ConnectTimeout", "SSLError", ...
const char* error_class_name(ErrorClass error_class) noexcept;

// Throws an error of the class with the message and the call's request and response.
[[noreturn]] void raise_error(ErrorClass error_class, const std::string& message,
                              std::shared_ptr<Request> request = nullptr,
                              std::shared_ptr<Response> response = nullptr);

}  // namespace tilvo::http_client
