#pragma once
// Service-wide constants: product name, listener, periods, TLS file names, log context tags.

namespace tilvo::client_const {

inline constexpr const char* APP_NAME = "Pelnor Tilvo";
inline constexpr const char* HOST = "127.0.0.1";
inline constexpr int PORT = 9404;
inline constexpr const char* MOUNT_POINT = "/tilvo";

inline constexpr int MONITOR_FREQUENCY = 1;               // seconds
inline constexpr int DEVICE_TRACKING_FREQUENCY = 21600;   // seconds
inline constexpr int INITIAL_DEVICE_TRACKING_DELAY = 5;   // seconds

// The readme of an edit folder, and its name beside a document called "README.txt".
inline constexpr const char* README_FILENAME = "README.txt";
inline constexpr const char* ALT_README_FILENAME = "README_PELNOR.txt";

// The rescue folder of files that could not be uploaded: the home folder, then these two.
inline constexpr const char* MOVE_FAILED_UPLOADS_DESKTOP = "Desktop";
inline constexpr const char* MOVE_FAILED_UPLOADS_FOLDER = "Pelnor Tilvo Failed Uploads";

inline constexpr const char* CERT_FNAME = "cert.txt";
inline constexpr const char* PRIVATE_KEY_FNAME = "pkey.txt";
inline constexpr const char* CERT_CHAIN_FNAME = "cert_chain.txt";

// Log context tags: stored as written (trailing blanks included), written upper-cased.
inline constexpr const char* CTX_CLIENT = "CLIENT  ";
inline constexpr const char* CTX_NOTIFY = "NOTIFY  ";
inline constexpr const char* CTX_MONITOR = "MONITOR ";
inline constexpr const char* CTX_PROC = "PROC ";
inline constexpr const char* CTX_MAIN = "MAIN ";
inline constexpr const char* CTX_SYSTRAY = "SYSTRAY ";
inline constexpr const char* CTX_UTIL = "UTIL ";
inline constexpr const char* CTX_DB = "DB ";
inline constexpr const char* CTX_TRACKING = "TRACKING ";
inline constexpr const char* CTX_SERVER_SETTINGS = "SERVER_SETTINGS";
inline constexpr const char* CTX_API_CFS = "API.CFS ";
inline constexpr const char* CTX_HTTP_CLIENT = "HTTP ";

}  // namespace tilvo::client_const
