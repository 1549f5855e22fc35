// Routing of a request: bytes in, through the request parser (parse_request), to the operation
// its path names (operation_of) and the target's authority.
//
// Beyond "no crash": an operation is found only for exactly two segments below the mount point;
// no decoded segment of a routed request holds a "/" (a "%2F" never acts as a separator); and an
// absolute-form target's authority holds no "@", "/", "?" or "#".
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_support.h"
#include "service/client.h"
#include "service/http_server.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    tilvo::fuzz::quiet_std_streams();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace tilvo::service;
    const auto text = tilvo::fuzz::as_text(data, size);
    HttpRequest req;
    std::size_t consumed = 0;
    const int status = parse_request(text, req, consumed);
    if (status != 0) return 0;
    FUZZ_CHECK(consumed <= text.size());
    if (req.authority) {
        FUZZ_CHECK(!req.authority->empty());
        FUZZ_CHECK(req.authority->find_first_of("@/?#") == std::string::npos);
    }
    FUZZ_CHECK(req.path == "*" || req.path.starts_with("/"));
    const auto op = operation_of(req.segments);
    if (op) {
        FUZZ_CHECK(req.segments.size() == 2 && req.segments[0] == "tilvo" && req.segments[1] == *op);
        // The raw path has exactly the two separators; the decoded segments came from them.
        std::size_t slashes = 0;
        for (char c : req.path) slashes += c == '/';
        FUZZ_CHECK(slashes == 2);
    }
    return 0;
}
