// The listener's request parser: the bytes received so far in, one whole request, "more bytes
// needed" or a refusal status out (parse_request).
//
// Beyond "no crash": the status is one of those the listener answers; whatever was parsed,
// also from a refused request, carries no CR, LF or NUL into the access line; an accepted
// request parses the same from exactly its own bytes, its body is the bytes after its head,
// and every shorter prefix of it asks for more bytes.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "service/http_server.h"

namespace {

using tilvo::service::HttpRequest;
using tilvo::service::HttpResponse;
using tilvo::service::HttpServer;

bool line_safe(std::string_view s) { return s.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos; }

bool same(const HttpRequest& a, const HttpRequest& b) {
    return a.method == b.method && a.target == b.target && a.path == b.path && a.version == b.version &&
           a.query == b.query && a.headers == b.headers && a.body == b.body;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto bytes = tilvo::fuzz::as_text(data, size);
    HttpRequest req;
    req.remote_addr = "127.0.0.1";
    std::size_t consumed = 12345;
    const int status = tilvo::service::parse_request(bytes, req, consumed);
    FUZZ_CHECK(status == 0 || status == -1 || status == 400 || status == 411 || status == 413 || status == 431);
    FUZZ_CHECK(req.remote_addr == "127.0.0.1");

    HttpResponse res;
    res.status = status > 0 ? status : 200;
    FUZZ_CHECK(line_safe(tilvo::service::access_line(req, res)));
    for (const auto& [name, value] : req.headers) FUZZ_CHECK(line_safe(name) && line_safe(value));

    if (status != 0) {
        FUZZ_CHECK(consumed == 0);
        return 0;
    }
    FUZZ_CHECK(consumed > 0 && consumed <= bytes.size());
    FUZZ_CHECK(req.body.size() <= HttpServer::MAX_BODY_BYTES);
    FUZZ_CHECK(bytes.substr(consumed - req.body.size(), req.body.size()) == req.body);
    FUZZ_CHECK(bytes.substr(consumed - req.body.size() - 4, 4) == "\r\n\r\n");

    const std::string_view own = bytes.substr(0, consumed);
    HttpRequest again;
    std::size_t again_consumed = 0;
    FUZZ_CHECK(tilvo::service::parse_request(own, again, again_consumed) == 0);
    FUZZ_CHECK(again_consumed == consumed && same(again, req));

    // Bytes arriving one piece at a time: a request is never taken before its last byte.
    for (const std::size_t cut : {consumed - 1, consumed - req.body.size() - 1, consumed / 2, std::size_t{0}}) {
        HttpRequest partial;
        std::size_t partial_consumed = 0;
        FUZZ_CHECK(tilvo::service::parse_request(own.substr(0, cut), partial, partial_consumed) == -1);
    }
    return 0;
}
