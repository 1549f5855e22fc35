#include "report/dsn.h"

#include <stdexcept>

#include <fmt/format.h>

#include "const/report_const.h"

namespace tilvo::report {

namespace rc = report_const;

namespace {

bool all_digits(std::string_view s) {
    if (s.empty()) return false;
    for (char c : s) {
        if (c < '0' || c > '9') return false;
    }
    return true;
}

// Printable ASCII without blanks: nothing of a DSN may carry a control character into a header.
bool clean(std::string_view s) {
    for (char c : s) {
        if (c <= ' ' || c >= 0x7f) return false;
    }
    return true;
}

[[noreturn]] void bad() { throw std::invalid_argument(rc::ERR_BAD_DSN); }

}  // namespace

std::string Dsn::store_url() const { return fmt::format(rc::STORE_PATH_FORMAT, scheme, host, path, project_id); }

std::string Dsn::auth_header(std::string_view client_name, std::string_view client_version) const {
    std::string out =
        fmt::format(rc::AUTH_HEADER_FORMAT, rc::SENTRY_PROTOCOL_VERSION, client_name, client_version, public_key);
    if (secret_key) out += fmt::format(rc::AUTH_SECRET_FORMAT, *secret_key);
    return out;
}

Dsn parse_dsn(std::string_view text) {
    if (!clean(text)) bad();
    Dsn dsn;
    const auto scheme_end = text.find("://");
    if (scheme_end == std::string_view::npos) bad();
    dsn.scheme = std::string(text.substr(0, scheme_end));
    if (dsn.scheme != "http" && dsn.scheme != "https") bad();
    std::string_view rest = text.substr(scheme_end + 3);

    const auto at = rest.find('@');
    const auto slash = rest.find('/');
    if (at == std::string_view::npos || (slash != std::string_view::npos && slash < at)) bad();
    std::string_view userinfo = rest.substr(0, at);
    rest = rest.substr(at + 1);
    const auto colon = userinfo.find(':');
    dsn.public_key = std::string(userinfo.substr(0, colon));
    if (colon != std::string_view::npos) {
        std::string_view secret = userinfo.substr(colon + 1);
        if (!secret.empty()) dsn.secret_key = std::string(secret);
    }
    if (dsn.public_key.empty()) bad();

    // Query and fragment are not part of the store address.
    rest = rest.substr(0, rest.find_first_of("?#"));
    const auto host_end = rest.find('/');
    if (host_end == std::string_view::npos) bad();
    dsn.host = std::string(rest.substr(0, host_end));
    if (dsn.host.empty() || dsn.host.front() == ':') bad();
    std::string_view path = rest.substr(host_end);  // "/.../<project>"
    while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
    const auto last = path.rfind('/');
    dsn.project_id = std::string(path.substr(last + 1));
    if (!all_digits(dsn.project_id)) bad();
    dsn.path = std::string(path.substr(0, last));
    return dsn;
}

}  // namespace tilvo::report
