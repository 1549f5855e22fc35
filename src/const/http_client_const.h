#pragma once
// Constants of the HTTP transport: libcurl error codes the transport knows, transfer
// settings, header names and the texts of its log lines and errors.
#include <array>
#include <cstddef>

namespace tilvo::http_client_const {

// Method names; the adapter chooses its transfer options by them.
inline constexpr const char* METHOD_GET = "get";
inline constexpr const char* METHOD_POST = "post";

// libcurl error codes, named and numbered as libcurl names and numbers them.
inline constexpr long CURLE_UNSUPPORTED_PROTOCOL = 1;
inline constexpr long CURLE_FAILED_INIT = 2;
inline constexpr long CURLE_URL_MALFORMAT = 3;
inline constexpr long CURLE_NOT_BUILT_IN = 4;
inline constexpr long CURLE_COULDNT_RESOLVE_PROXY = 5;
inline constexpr long CURLE_COULDNT_RESOLVE_HOST = 6;
inline constexpr long CURLE_COULDNT_CONNECT = 7;
inline constexpr long CURLE_OPERATION_TIMEDOUT = 28;
inline constexpr long CURLE_SSL_CONNECT_ERROR = 35;
inline constexpr long CURLE_TOO_MANY_REDIRECTS = 47;
inline constexpr long CURLE_SSL_ENGINE_NOTFOUND = 53;
inline constexpr long CURLE_SSL_ENGINE_SETFAILED = 54;
inline constexpr long CURLE_SEND_ERROR = 55;
inline constexpr long CURLE_RECV_ERROR = 56;
inline constexpr long CURLE_SSL_CERTPROBLEM = 58;
inline constexpr long CURLE_SSL_CIPHER = 59;
inline constexpr long CURLE_SSL_ENGINE_INITFAILED = 66;
inline constexpr long CURLE_SSL_SHUTDOWN_FAILED = 80;

// HTTP status Request Timeout and the libcurl codes of an unreachable network: the error
// reporter compares a delivery's status code with this set.
inline constexpr long HTTP_REQUEST_TIMEOUT = 408;
inline constexpr std::array<long, 6> NETWORK_ERROR_CODE = {
    HTTP_REQUEST_TIMEOUT,     CURLE_COULDNT_RESOLVE_HOST, CURLE_COULDNT_CONNECT,
    CURLE_OPERATION_TIMEDOUT, CURLE_SEND_ERROR,           CURLE_RECV_ERROR,
};
inline constexpr long HTTP_TOO_MANY_REQUESTS = 429;

// Statuses that the client warns about: 400, and 500 or more.
inline constexpr long HTTP_BAD_REQUEST = 400;
inline constexpr long HTTP_SERVER_ERROR_MIN = 500;

// libcurl option number of CURLOPT_HEADEROPT and the value of CURLHEADER_SEPARATE (curl.h
// defines both names, so these carry a suffix): headers stay out of proxy CONNECT requests.
inline constexpr long CURLOPT_HEADEROPT_NUMBER = 229;
inline constexpr long CURLHEADER_SEPARATE_FLAG = 1;
// TCP keep-alive, seconds.
inline constexpr long TCP_KEEPALIVE_IDLE = 120;
inline constexpr long TCP_KEEPALIVE_INTERVAL = 30;
inline constexpr long MAX_REDIRECTS = 5;
inline constexpr const char* ACCEPT_ENCODING = "gzip";
// A transfer that moves fewer than LOW_SPEED_LIMIT bytes per second for LOW_SPEED_TIME
// seconds is aborted, so a wedged server cannot hold a call forever.
inline constexpr long LOW_SPEED_LIMIT = 1;
inline constexpr long LOW_SPEED_TIME = 60;

// Local configuration keys of the HTTP proxy.
inline constexpr const char* CONFIG_PROXY_HOST = "proxy_host";
inline constexpr const char* CONFIG_PROXY_PORT = "proxy_port";

// Body handling.
inline constexpr std::size_t MEGABYTE = 1048576;        // bytes kept in memory before spilling
inline constexpr std::size_t ITER_CHUNK_SIZE = 10240;   // bytes per step when a body is read back
inline constexpr const char* DOWNLOAD_SUFFIX = ".downloading";
// libcurl's upload buffer for streamed file uploads, chosen by measurement over HTTPS on
// loopback (bench/transfer --sweep-upload): 16-256 KiB came out within noise of each other and
// 512 KiB up to 10 % slower with 13 % more CPU (the buffer no longer stays in the core's cache
// between read and encryption); 64 KiB, libcurl's own default, is in the best group.
inline constexpr long UPLOAD_BUFFER_SIZE = 64 * 1024;
// The write buffer of a file body sink: one page-aligned block kept for the sink's life and
// written out whenever it is full.
inline constexpr std::size_t SINK_BUFFER_SIZE = 256 * 1024;

// Headers.
inline constexpr const char* HEADER_AUTHORIZATION = "Authorization";
inline constexpr const char* OAUTH2_HEADER_FORMAT = "OAUTH oauth_token=%s,oauth_version=2.0";
inline constexpr const char* HEADER_LINE_FORMAT = "{}: {}";
inline constexpr const char* PELNOR_REQUEST_ID_HEADER = "X-Pelnor-Request-Id";
inline constexpr const char* HEADER_RETRY_AFTER = "Retry-After";
inline constexpr const char* COOKIE_ITEM_SEPARATOR = "; ";
inline constexpr const char* COOKIE_NAME_VALUE_SEPARATOR = "=";

// Log lines (CTX_HTTP_CLIENT).
inline constexpr const char* MSG_REQUEST_ERROR =
    "Error occurred while processing a request. Url: {url}. Original error {error}";
inline constexpr const char* MSG_CURL_ERROR_FORMAT = "({}, {})";  // numeric code, quoted message
inline constexpr const char* MSG_REQUEST_FAILED = "Request failed ({}, request_id = {})";

// Retry-After parsing (general log channel).
inline constexpr const char* MSG_RETRY_PARSED = "Parsed %s as %s seconds";
inline constexpr const char* MSG_RETRY_INVALID = "Invalid Retry-After header value (%s): Using default sleep interval";

// Error texts.
inline constexpr const char* ERR_NOT_JSON = "Response is not JSON serializable";
inline constexpr const char* ERR_AUTH_KIND = "OAuth2 is the only supported auth token at the moment";
inline constexpr const char* ERR_CURL_INIT = "Unable to create a transfer handle";
inline constexpr const char* ERR_HEADER_INVALID = "Invalid character in request header %r";
inline constexpr const char* ERR_PROXY_PORT = "proxy_port is not a whole number: %r";

}  // namespace tilvo::http_client_const
