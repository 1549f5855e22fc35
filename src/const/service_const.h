#pragma once
#include <cstddef>
// Texts and settings of the local endpoints, the edit handler and start-up.
#include <array>
#include <cstddef>
#include <utility>

#include "const/client_const.h"

namespace tilvo::service_const {

// Body members and values.
inline constexpr const char* STATUS = "status";
inline constexpr const char* SUCCESS = "success";
inline constexpr const char* FAILURE = "failure";
inline constexpr const char* STORE_TYPE_CFS = "CFS";
inline constexpr const char* REASON_BUSY = "File is already being edited.";

// The seven headers of every answer, in this order.
inline constexpr std::array<std::pair<const char*, const char*>, 7> CORS_HEADERS = {{
    {"Allow", "GET, POST, OPTIONS"},
    {"Access-Control-Request-Headers", "content-type, accept"},
    {"Access-Control-Allow-Origin", "*"},
    {"Access-Control-Allow-Headers", "Origin, Content-Type, Accept, Authorization"},
    {"Content-Type", "application/json"},
    {"Access-Control-Max-Age", "2592000"},
    {"connection", "close"},
}};

// Configuration keys read here.
inline constexpr const char* CONFIG_SSL = "ssl";
inline constexpr const char* CONFIG_SERVER = "server";
inline constexpr const char* CONFIG_TRUSTED_ORIGINS = "trusted_origins";

// Log texts (CTX_CLIENT).
// Reason phrases of the status line, as the HTTP semantics name them.
inline constexpr std::pair<int, const char*> REASON_PHRASES[] = {
    {100, "Continue"}, {101, "Switching Protocols"}, {200, "OK"}, {201, "Created"}, {202, "Accepted"},
    {203, "Non-Authoritative Information"}, {204, "No Content"}, {205, "Reset Content"}, {206, "Partial Content"},
    {300, "Multiple Choices"}, {301, "Moved Permanently"}, {302, "Found"}, {303, "See Other"},
    {304, "Not Modified"}, {305, "Use Proxy"}, {307, "Temporary Redirect"}, {308, "Permanent Redirect"},
    {400, "Bad Request"}, {401, "Unauthorized"}, {402, "Payment Required"}, {403, "Forbidden"},
    {404, "Not Found"}, {405, "Method Not Allowed"}, {406, "Not Acceptable"},
    {407, "Proxy Authentication Required"}, {408, "Request Timeout"}, {409, "Conflict"}, {410, "Gone"},
    {411, "Length Required"}, {412, "Precondition Failed"}, {413, "Content Too Large"}, {414, "URI Too Long"},
    {415, "Unsupported Media Type"}, {416, "Range Not Satisfiable"}, {417, "Expectation Failed"},
    {421, "Misdirected Request"}, {422, "Unprocessable Content"}, {423, "Locked"}, {424, "Failed Dependency"},
    {425, "Too Early"}, {426, "Upgrade Required"}, {428, "Precondition Required"}, {429, "Too Many Requests"},
    {431, "Request Header Fields Too Large"}, {451, "Unavailable For Legal Reasons"},
    {500, "Internal Server Error"}, {501, "Not Implemented"}, {502, "Bad Gateway"}, {503, "Service Unavailable"},
    {504, "Gateway Timeout"}, {505, "HTTP Version Not Supported"}, {506, "Variant Also Negotiates"},
    {507, "Insufficient Storage"}, {508, "Loop Detected"}, {510, "Not Extended"},
    {511, "Network Authentication Required"},
};
// A file server status relayed to the web page must be a final one this listener can send;
// anything else becomes RELAY_FALLBACK_STATUS.
inline constexpr int RELAY_MIN_STATUS = 200;
inline constexpr int RELAY_MAX_STATUS = 599;
inline constexpr int RELAY_FALLBACK_STATUS = 502;

// Schemes of a browser origin, each with its default port (which the serialisation leaves out).
inline constexpr std::pair<const char*, int> ORIGIN_SCHEMES[] = {{"https", 443}, {"http", 80}};
// Pages on the configured server (or below it) are trusted over this scheme only.
inline constexpr const char* TRUSTED_SERVER_SCHEME = "https";
// Bounds of a DNS host name in an origin: one label, the whole name.
inline constexpr std::size_t MAX_DNS_LABEL = 63;
inline constexpr std::size_t MAX_DNS_NAME = 253;

// A preflight from a public page to this loopback listener asks with the first header; a
// trusted origin's preflight is answered with the second, set to "true".
inline constexpr const char* PRIVATE_NETWORK_REQUEST_HEADER = "Access-Control-Request-Private-Network";
inline constexpr const char* PRIVATE_NETWORK_ALLOW_HEADER = "Access-Control-Allow-Private-Network";

// The operations below the mount point.
inline constexpr const char* OPERATIONS[] = {"version", "terminate", "oauth", "status", "edit"};

// Allocator thresholds set at start (see bound_allocator_caches; the arenas: ALLOCATOR_ARENAS).
inline constexpr std::size_t MALLOC_MMAP_THRESHOLD_BYTES = 128 * 1024;
inline constexpr std::size_t MALLOC_TRIM_THRESHOLD_BYTES = 128 * 1024;

// A status request may name at most this many tokens; each distinct one is answered once.
inline constexpr std::size_t MAX_STATUS_TOKENS = 1000;
inline constexpr const char* LOG_TOO_MANY_TOKENS = "Refused status request naming more than %s tokens";
inline constexpr const char* LOG_BAD_ACCESS_TOKEN = "Refused an empty access token or one with control characters";
inline constexpr const char* LOG_FORCE_QUIT = "Force quit Tilvo.";
inline constexpr const char* LOG_CONSOLE_STOP = "Stop requested from the console";
inline constexpr const char* LOG_INVALID_JSON = "Invalid json received";
inline constexpr const char* LOG_INVALID_JSON_RAW = "Invalid json received: %r";
inline constexpr const char* LOG_PARAMETER_MISSING = "Required parameter missing in request json";
inline constexpr const char* LOG_COOKIES_MISSING = "Cookies parameter is missing";
inline constexpr const char* LOG_FILE_IN_USE = "File is in use on local machine: %r";
inline constexpr const char* LOG_USER_NOT_FOUND = "User not found in db or token not inserted. user:%s cfs:%r";
inline constexpr const char* LOG_REDIRECTING = "Redirecting to: %r";
inline constexpr const char* LOG_UNTRUSTED_ORIGIN = "Refused request to %s from untrusted origin %r";
inline constexpr const char* LOG_MISSING_ORIGIN = "Refused request to %s without an Origin header";
inline constexpr const char* LOG_CROSS_SITE_TERMINATE = "Refused cross-site terminate request (Sec-Fetch-Site: %s)";
inline constexpr const char* LOG_BAD_REDIRECT = "Refused redirect target %r";
inline constexpr const char* LOG_BODY_TOO_LARGE = "Refused request body over the size limit";
inline constexpr const char* LOG_FOREIGN_HOST = "Refused request naming a host other than the local listener";
inline constexpr const char* LOG_UNHANDLED = "Exception in request handler for %s";
inline constexpr const char* LOG_SWEEP_FAILED = "Quit sweep failed";
inline constexpr const char* LOG_OAUTH_TRACKING_FAILED = "Device tracking after token hand-over failed";
inline constexpr const char* LOG_TASK_FAILED = "Periodic task {0} failed";
inline constexpr const char* LOG_STOP_FAILED = "Stopping {0} failed";

// Edit handler texts.
inline constexpr const char* LOG_TOKEN_NOT_FOUND = "Oauth token for this user was not found: %s";
inline constexpr const char* LOG_TOKEN_UNREADABLE = "Oauth token for this user cannot be read: %s (%s)";
inline constexpr const char* LOG_EDITING = "Editing: %r, %s";
inline constexpr const char* LOG_DOWNLOADING_TO = "Downloading to: %r";
inline constexpr const char* LOG_DOWNLOAD_ERROR = "Error occured while downloading file: %r: %s";
inline constexpr const char* LOG_DELETE_FROM_DB_ERROR = "Error deleting %r from DB: %s";
inline constexpr const char* LOG_UNABLE_TO_DELETE = "Unable to delete: %r, %s";
inline constexpr const char* LOG_TOKEN_INVALID = "Oauth token for this user invalid: %s";
inline constexpr const char* LOG_FILE_NOT_FOUND = "File not found on server: %r";
inline constexpr const char* MSG_FILE_OPEN_ERROR_TITLE = "File open error";
inline constexpr const char* MSG_FILE_OPEN_ERROR = "Could not open file";
inline constexpr const char* LOG_OPEN_FAILED = "Cannot open %s in its application: %s";

// The name a download is written under inside its private folder before it gets the server's
// file name, so the transfer's own suffix never makes a long name too long for the file system.
inline constexpr const char* DOWNLOAD_FNAME = ".download";
inline constexpr const char* README_FNAME = client_const::README_FILENAME;
inline constexpr const char* README_ALT_FNAME = client_const::ALT_README_FILENAME;
inline constexpr const char* README_CONTENT =
    "Use following information to manually upload file to Pelnor in case of any error:\n\n"
    "LOCAL FILE PATH: %(local_path)s\n"
    "PELNOR FILE PATH: %(cfs_path)s\n"
    "USER NAME: %(username)s\n"
    "DOMAIN NAME: %(domain)s\n";

// Start-up banner (CTX_CLIENT).
inline constexpr const char* BANNER_START = "==> Starting Tilvo %s";
inline constexpr const char* BANNER_SERVER = "    Server Version: %s";
inline constexpr const char* BANNER_DB = "    DB Version: %s, %s";
inline constexpr const char* BANNER_DIST = "    Dist: %s";
inline constexpr const char* BANNER_UNAME = "    Uname: %s";
inline constexpr const char* BANNER_PLATFORM = "    Platform: %s";
inline constexpr const char* SERVER_COMPONENT = "tilvo-httpd";
inline constexpr const char* SERVER_COMPONENT_VERSION = "1.0";
inline constexpr const char* LOG_ENGINE_EXCEPTION = "Exception in ";
// Exit statuses of a refused start (the unit names them in RestartPreventExitStatus=, since a
// restart does not mend them).
inline constexpr int EXIT_CONFIG = 78;           // config.txt or a TLS file to fix (EX_CONFIG)
inline constexpr int EXIT_ALREADY_RUNNING = 69;  // another instance answers on the port
inline constexpr int EXIT_PORT_TAKEN = 76;       // another program holds the port
inline constexpr const char* MSG_ALREADY_RUNNING = "Pelnor Tilvo is already running";
inline constexpr const char* MSG_PORT_TAKEN =
    "Cannot listen on %s:%s: %s. Another program holds the port; end it (ss -ltnp 'sport = :%s' "
    "names it) and start the service again.";
inline constexpr const char* MSG_REFUSED_PREFIX = "tilvo: ";
// The running instance is asked for its version, as the web page does.
inline constexpr const char* PROBE_URL_TLS = "https://%s:%s/tilvo/version";
inline constexpr const char* PROBE_URL_PLAIN = "http://%s:%s/tilvo/version";
inline constexpr long PROBE_TIMEOUT_MS = 3000;
inline constexpr std::size_t PROBE_MAX_BODY = 4096;
inline constexpr const char* TLS_HELP =
    "The listener serves HTTPS with cert.txt, pkey.txt and cert_chain.txt from %s; "
    "make a new set with \"/usr/libexec/tilvo/provision-tls.sh --replace\" "
    "(scripts/provision-tls.sh --replace in a source folder), "
    "or put ssl=false in config.txt to serve plain HTTP.";

// Command line: the arguments that answer and exit without starting anything.
inline constexpr const char* ARG_HELP = "--help";
inline constexpr const char* ARG_HELP_SHORT = "-h";
inline constexpr const char* ARG_VERSION = "--version";
inline constexpr const char* ARG_VERSION_SHORT = "-V";
inline constexpr const char* VERSION_TEXT = "Pelnor Tilvo %s (build %s)\n";
inline constexpr const char* HELP_TEXT =
    "Usage: tilvo [-h | --help | -V | --version]\n"
    "\n"
    "Pelnor Tilvo opens files of the Pelnor cloud file service in your desktop applications and\n"
    "saves your edits back. It answers the web interface on https://127.0.0.1:9404/tilvo/ and\n"
    "keeps its files in ~/PelnorTilvo (config.txt, logs/, the TLS files).\n"
    "\n"
    "  -h, --help      show this text and exit\n"
    "  -V, --version   show the version and build number and exit\n"
    "\n"
    "Every other argument is ignored; an installer may pass --done-install once, so that the\n"
    "first start says the service has started.\n"
    "\n"
    "Exit status of a start it refuses: 78 config.txt or a TLS file needs fixing, 76 another\n"
    "program holds port 9404, 69 Pelnor Tilvo is already running.\n";

// Names of the service's threads, as error reports show them (the periodic tasks are named
// after their engine names: "monitor", "notify", "tracking"; the main thread keeps the
// program's name, which is also the process's).
inline constexpr const char* LISTENER_THREAD_NAME = "listener";
inline constexpr const char* REQUEST_THREAD_NAME = "request";
inline constexpr const char* FIRST_TRACKING_THREAD_NAME = "tracking-first";

}  // namespace tilvo::service_const
