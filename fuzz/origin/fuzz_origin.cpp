// A browser's Origin header: bytes in, to a parsed origin or a refusal (parse_origin), and to
// the trust decision (is_trusted_origin) under the default server and one listed origin.
//
// Beyond "no crash": a parsed origin is written back and parses to itself, its host holds only
// letters, digits, dots and hyphens (or is a bracketed IPv6 literal), and an origin that does
// not parse is never trusted.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "service/client.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    tilvo::fuzz::quiet_std_streams();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace tilvo::service;
    const std::string text(tilvo::fuzz::as_text(data, size));
    const std::vector<std::string> listed = {"http://intranet.local:8080"};
    const auto parsed = parse_origin(text);
    const bool trusted = is_trusted_origin(text, "pelnor.com", listed);
    if (!parsed) {
        FUZZ_CHECK(!trusted);
        return 0;
    }
    const std::string written =
        parsed->scheme + "://" + parsed->host + (parsed->port ? ":" + std::to_string(*parsed->port) : "");
    FUZZ_CHECK(parse_origin(written) == parsed);
    FUZZ_CHECK(is_trusted_origin(written, "pelnor.com", listed) == trusted);
    const std::string& host = parsed->host;
    if (host.front() == '[') {
        FUZZ_CHECK(host.back() == ']');
    } else {
        for (char c : host) FUZZ_CHECK((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-');
    }
    if (trusted && parsed->scheme == "https") {
        FUZZ_CHECK(host == "pelnor.com" || (host.size() > 11 && host.ends_with(".pelnor.com")));
    }
    return 0;
}
