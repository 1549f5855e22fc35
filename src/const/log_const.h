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

// At most this many bytes of one outside value (a request target, a header, a query parameter, a
// path or a name from a request body) go into a log line; a longer one is cut with EXCERPT_MARKER.
inline constexpr std::size_t OUTSIDE_VALUE_MAX_BYTES = 1024;
// At most this many bytes go to the log files (access and error together) on behalf of one
// request; the access line, written last, always has ACCESS_LINE_RESERVE_BYTES of them.
inline constexpr std::size_t REQUEST_LOG_MAX_BYTES = 4096;
inline constexpr std::size_t ACCESS_LINE_RESERVE_BYTES = 1024;
// Ends a line cut to the request's log budget: {0} is the line's whole length in bytes.
inline constexpr const char* BUDGET_MARKER = "... [cut to the request's log budget, {0} bytes in all]";

// Refusals of one kind are logged one line each up to this many per window; after that one
// summary line per window says how many more there were.
inline constexpr int REFUSAL_LINES_PER_WINDOW = 20;
inline constexpr double REFUSAL_WINDOW_SECONDS = 60.0;
// {0}: how many refusals were not logged in the window, {1}: what was refused.
inline constexpr const char* MSG_REFUSALS_SUMMARY = "{0} more {1} refused in the last minute";
// What MSG_REFUSALS_SUMMARY names for each kind of refusal (log::Refusal, in its order).
inline constexpr const char* REFUSAL_NOUNS[] = {"requests naming a foreign host", "requests from untrusted origins",
                                                "redirect targets", "request bodies"};

// At most this many return addresses are kept with each of the service's own exceptions.
inline constexpr std::size_t TRACED_STACK_MAX_FRAMES = 32;

// Replaces the value of an "access_token" query parameter in the access log.
inline constexpr const char* ACCESS_TOKEN_MASK = "********";
inline constexpr const char* ACCESS_TOKEN_PARAM = "access_token";

}  // namespace tilvo::log_const
