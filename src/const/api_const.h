#pragma once
// File server API: path segments, URL templates, headers, request bodies, back-off values,
// transfer time-outs and the texts of the file server client.
#include <cstddef>

namespace tilvo::api_const {

inline constexpr const char* API_PUBLIC = "public-api";  // development mode
inline constexpr const char* API_PRIVATE = "api";
inline constexpr long CONNECTION_TIMEOUT = 30;  // seconds, default connect time-out

// Lock requests and retry back-off.
inline constexpr int LOCK_TIMEOUT = 660;     // seconds, "lock_timeout" of lock and unlock bodies
inline constexpr int MAX_RETRIES = 9;        // failures tolerated before giving up
inline constexpr int INITIAL_TIMEOUT = 4;    // back-off step after construction and after a success
inline constexpr long PING_TIMEOUT = 10;     // seconds, connect time-out of the online check
inline constexpr long SETTINGS_TIMEOUT = 10; // seconds, connect time-out of the settings request
inline constexpr std::size_t PING_CONTENT_LOG_BYTES = 50;  // body bytes shown by the ping warning

inline constexpr const char* HTTP_PREFIX = "http://";
inline constexpr const char* HTTPS_PREFIX = "https://";

// URL templates: {url} the base URL, {api} the API segment, {path} the percent-encoded server
// path, {uuid} the device id.
inline constexpr const char* URL_UPLOAD_DOWNLOAD = "{url}/{api}/v1/fs-content{path}";
inline constexpr const char* URL_LOCK_UNLOCK = "{url}/{api}/v1/fs{path}";
inline constexpr const char* URL_FILE_METADATA = "{url}/rest/public/1.0/fsi";
inline constexpr const char* URL_DEVICE_TRACKING = "{url}/rest/public/1.0/device/{uuid}";
inline constexpr const char* URL_ONLINE_CHECK = "{url}/downloads/test/pl-client-check.txt";
inline constexpr const char* URL_SERVER_SETTINGS = "{url}/v5/settings";

// Request headers.
inline constexpr const char* HEADER_USER_AGENT = "User-Agent";
inline constexpr const char* HEADER_ACTION_SOURCE = "X-Pelnor-Action-Source";
inline constexpr const char* ACTION_SOURCE = "TILVO";
inline constexpr const char* HEADER_CLIENT_ID = "Pelnor-Client-Id";
inline constexpr const char* HEADER_CONTENT_TYPE = "Content-Type";
inline constexpr const char* CONTENT_TYPE_JSON = "application/json";
inline constexpr const char* HEADER_CONNECTION = "Connection";
inline constexpr const char* CONNECTION_KEEP_ALIVE = "Keep-Alive";
inline constexpr const char* CONNECTION_CLOSE = "close";
inline constexpr const char* HEADER_ACCEPT_ENCODING = "Accept-Encoding";
inline constexpr const char* ACCEPT_ENCODING_ANY = "*";
inline constexpr const char* HEADER_CLIENT_REVISION = "Pelnor-Client-Revision";
// Response headers whose values are credentials and are masked in log lines.
inline constexpr const char* HEADER_SET_COOKIE = "Set-Cookie";
inline constexpr const char* HEADER_AUTHORIZATION = "Authorization";
inline constexpr const char* SECRET_MASK = "********";

// Lock and unlock bodies.
inline constexpr const char* KEY_ACTION = "action";
inline constexpr const char* KEY_LOCK_TIMEOUT = "lock_timeout";
inline constexpr const char* KEY_LOCK_TOKEN = "lock_token";
inline constexpr const char* ACTION_LOCK = "lock";
inline constexpr const char* ACTION_UNLOCK = "unlock";

// File metadata body.
inline constexpr const char* KEY_METHOD = "_method";
inline constexpr const char* METHOD_GET = "GET";
inline constexpr const char* KEY_PATH = "path";

// Device tracking record.
inline constexpr const char* KEY_DEVICE_TYPE = "deviceType";
inline constexpr const char* DEVICE_TYPE = "KTZ";
inline constexpr const char* KEY_CLIENT_TYPE = "clientType";
inline constexpr const char* KEY_CLIENT_VERSION = "clientVersion";
inline constexpr const char* KEY_CLIENT_OS = "clientOs";
inline constexpr const char* KEY_DESCRIPTION = "description";

// Online check and server settings answers.
inline constexpr const char* PING_CONTENT = "Pelnor Vault";
inline constexpr const char* KEY_SETTINGS = "settings";

// Texts of the file server client.
inline constexpr const char* ERR_NO_OAUTH_TOKEN = "Unable to get oauth token";
inline constexpr const char* MSG_OAUTH_TOKEN_NOT_FOUND = "oauth token not found in database for user: {0} {1}";
inline constexpr const char* MSG_COOKIES_UNREADABLE = "stored cookies of user {0} cannot be read, starting without them: {1}";
inline constexpr const char* MSG_GET_FILE = "get_file to local_path: {0} from {1}";
inline constexpr const char* MSG_URL = "{0}";
inline constexpr const char* MSG_GET_FILE_FAILURE = "get_file failure: ({0}){1}";
inline constexpr const char* MSG_POST_FILE = "post_file from local_path: {0}";
inline constexpr const char* MSG_POST_FILE_RETURNED = "returned post_file: %r";
inline constexpr const char* MSG_LOCK_FILE = "lock_file at cfs_path: %r";
inline constexpr const char* MSG_UNLOCK_FILE = "unlock_file at cfs_path: {0}";
inline constexpr const char* MSG_FILE_METADATA = "file metadata at cfs_path: {0}";
inline constexpr const char* MSG_TRACKING_INFO = "post_device_tracking_info: {0}";
inline constexpr const char* MSG_TRACKING_RECORD = "Tracking: %r";
inline constexpr const char* MSG_TRACKING_FAILURE = "post_device_tracking_info failure: {0}";
inline constexpr const char* MSG_UUID_NOT_FOUND = "uuid not found for user: {0} cfs: {1}";
inline constexpr const char* MSG_FAILED_PING = "Failed ping: {ex}";
inline constexpr const char* MSG_CANNOT_PING = "Cannot ping: {ex}";
inline constexpr const char* MSG_UNEXPECTED_PING =
    "Unexpected ping status code or content(first 50 bytes): {status_code} {content}";
inline constexpr const char* MSG_SETTINGS_TRANSPORT_FAILED = "Failed while getting server settings: {ex}";
inline constexpr const char* MSG_CANNOT_GET_SETTINGS = "Cannot get server settings: {ex}";
inline constexpr const char* MSG_SETTINGS_STATUS = "Cannot get server settings: {status_code}";
inline constexpr const char* MSG_RETRY_AFTER = "Retry after {0} seconds: {1}";
inline constexpr const char* MSG_RETRY_NO = "Retry no. %s";
inline constexpr const char* MSG_TRACKING_CALL_FAILED = "Device tracking failed for user: {0} cfs: {1}: {ex}";
inline constexpr const char* ERR_COOKIES_NOT_OBJECT = "Cookies are not a JSON object";

}  // namespace tilvo::api_const
