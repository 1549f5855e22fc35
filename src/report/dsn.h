#pragma once
// DSNs of the published store protocol: "<scheme>://<public key>[:<secret key>]@<host>[:<port>]
// [/<path>]/<project id>", the store URL and the "X-Sentry-Auth" header derived from them.
#include <optional>
#include <string>
#include <string_view>

namespace tilvo::report {

struct Dsn {
    std::string scheme;      // "http" or "https"
    std::string public_key;
    std::optional<std::string> secret_key;
    std::string host;        // with ":port" when the DSN gives one
    std::string path;        // "" or "/prefix" (no trailing "/")
    std::string project_id;  // digits

    // "<scheme>://<host><path>/api/<project id>/store/"
    std::string store_url() const;
    // "Sentry sentry_version=7, sentry_client=<client>, sentry_key=<key>[, sentry_secret=<secret>]"
    std::string auth_header(std::string_view client_name, std::string_view client_version) const;
};

// Parses a DSN; throws std::invalid_argument (without the DSN's text, which holds a key) when
// it is not of the form above: scheme http or https, a non-empty key, a host, a numeric project.
Dsn parse_dsn(std::string_view text);

}  // namespace tilvo::report
