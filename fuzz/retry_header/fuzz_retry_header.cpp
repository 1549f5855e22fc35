// Retry-After values: any text gives a number of seconds and never throws.
//
// Beyond "no crash": the result of a date moves one for one with the clock, a plain number
// does not depend on the clock, and the result agrees with the date parser.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "fuzz_support.h"
#include "http_client/retry.h"

using tilvo::http_client::parse_retry_header;
using tilvo::http_client::parse_rfc2822_as_utc;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    tilvo::fuzz::quiet_std_streams();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string value(tilvo::fuzz::as_text(data, size));
    constexpr double now = 1700000000.0;  // 2023-11-14
    const long at_now = parse_retry_header(value, now);
    const long later = parse_retry_header(value, now + 1000);

    if (const auto when = parse_rfc2822_as_utc(value)) {
        // Dates of this parser stay within years 0..999999999: far inside what a long holds.
        FUZZ_CHECK(at_now == static_cast<long>(static_cast<double>(*when) - now));
        FUZZ_CHECK(later == at_now - 1000);
    } else {
        FUZZ_CHECK(later == at_now);
    }
    FUZZ_CHECK(parse_retry_header(std::nullopt, now) == 0);
    return 0;
}
