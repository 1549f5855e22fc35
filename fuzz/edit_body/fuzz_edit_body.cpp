// The edit endpoint's body: bytes in, through the parse and the checks the handler runs before
// it touches the database (parse_edit_body, then validate_cfs_request), to an edit request or
// a refusal.
//
// Beyond "no crash": an accepted body has type "CFS" and cookies that are a JSON object, that
// the file-server client reads back and turns into a cookie header without throwing; the
// answer does not change with white space around the body; a request that passes the checks
// names a normal server path of a file.
#include <cstddef>
#include <cstdint>
#include <string>

#include "api/cfs.h"
#include "fuzz_support.h"
#include "http_client/http_client.h"
#include "service/client.h"
#include "util/json.h"

using tilvo::service::EditRequest;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    tilvo::fuzz::quiet_std_streams();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto body = tilvo::fuzz::as_text(data, size);
    EditRequest request;
    const int status = tilvo::service::parse_edit_body(body, request);
    FUZZ_CHECK(status == 0 || status == 400);

    EditRequest padded;
    FUZZ_CHECK(tilvo::service::parse_edit_body(tilvo::fuzz::padded_body(body), padded) == status);
    if (status != 0) return 0;
    FUZZ_CHECK(padded.fs_path == request.fs_path && padded.cookies == request.cookies);

    std::string type = request.type;
    for (auto& ch : type) ch = static_cast<char>(ch >= 'a' && ch <= 'z' ? ch - 'a' + 'A' : ch);
    FUZZ_CHECK(type == "CFS");
    if (!request.cookies_given) FUZZ_CHECK(request.cookies == "{}");
    FUZZ_CHECK(tilvo::util::json_parse(request.cookies).is_object());
    // The stored cookie text is what the file-server client reads when it is built.
    const auto cookies = tilvo::api::parse_cookies(request.cookies);
    (void)tilvo::http_client::build_cookie_string(cookies);

    if (tilvo::service::validate_cfs_request(request.fs_path, request.cfs_url, request.user).empty()) {
        FUZZ_CHECK(!request.fs_path.empty() && request.fs_path.back() != '/');
        FUZZ_CHECK(tilvo::service::normalize_path(request.fs_path).size() == request.fs_path.size());
        FUZZ_CHECK(!request.user.empty() && !request.cfs_url.empty());
    }
    return 0;
}
