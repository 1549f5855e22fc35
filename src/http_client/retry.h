#pragma once
// Retry-After values.
#include <optional>
#include <string>
#include <string_view>

namespace tilvo::http_client {

// Whole seconds to wait for a Retry-After value: an RFC 2822 date (taken as UTC whatever zone
// it names) gives the seconds from `now` to it, fraction dropped toward zero, negative when it
// has passed; otherwise a signed base-10 whole number with optional surrounding white space;
// otherwise 0 with a warning on the general log channel. Absent or empty: 0, no log line.
// Never throws. `now` is wall-clock seconds; the first form reads util::clock().
long parse_retry_header(const std::optional<std::string>& value);
long parse_retry_header(const std::optional<std::string>& value, double now);

// Seconds since the epoch of an RFC 2822 date ("[Day,] DD Mon YYYY HH:MM[:SS] [zone]"), the
// date and time taken as UTC; absent when the text is not such a date.
std::optional<long long> parse_rfc2822_as_utc(std::string_view text);

}  // namespace tilvo::http_client
