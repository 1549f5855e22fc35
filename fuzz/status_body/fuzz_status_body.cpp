// The status endpoint's body: bytes in, to the list of tokens asked about or a refusal
// (parse_status_body).
//
// Beyond "no crash": the answer does not change with white space around the body, a refused
// body gives no tokens, and every token is written in the body.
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
    const auto body = tilvo::fuzz::as_text(data, size);
    std::vector<std::uint32_t> tokens;
    const int status = tilvo::service::parse_status_body(body, tokens);
    FUZZ_CHECK(status == 0 || status == 400);

    std::vector<std::uint32_t> padded;
    FUZZ_CHECK(tilvo::service::parse_status_body(tilvo::fuzz::padded_body(body), padded) == status);
    FUZZ_CHECK(padded == tokens);
    if (status != 0) {
        FUZZ_CHECK(tokens.empty());
        return 0;
    }
    // A token is a JSON integer, and JSON writes an integer only in decimal digits.
    for (const std::uint32_t token : tokens) FUZZ_CHECK(body.find(std::to_string(token)) != std::string_view::npos);
    return 0;
}
