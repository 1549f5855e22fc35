#pragma once
// Texts and bounds of the log module.
#include <cstddef>

namespace tilvo::log_const {

// Records made before the log files exist are held in memory, at most this many.
inline constexpr std::size_t START_BUFFER_MAX_RECORDS = 200;
// Written (CTX_MAIN warning) after the held records when later ones did not fit: {0} is their number.
inline constexpr const char* MSG_START_RECORDS_DROPPED = "{0} log records made before the log files were opened were dropped";

// At most this many bytes of an outside body go into a log record.
inline constexpr std::size_t EXCERPT_MAX_BYTES = 1024;
// At most this many bytes of a record's message reach a log file, whatever values went into it
// (a huge server path or user name from a request), so no one request can rotate the logs away.
inline constexpr std::size_t RECORD_MAX_BYTES = 8192;
// Follows a cut body: {0} is the body's whole length in bytes.
inline constexpr const char* EXCERPT_MARKER = "... [cut, {0} bytes in all]";

// Replaces the value of an "access_token" query parameter in the access log.
inline constexpr const char* ACCESS_TOKEN_MASK = "********";
inline constexpr const char* ACCESS_TOKEN_PARAM = "access_token";

}  // namespace tilvo::log_const
