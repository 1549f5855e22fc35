#pragma once
// C++ side of the fake file server (tests/fakes/fake_file_server.py): starts the Python fake
// as a child process on 127.0.0.1 with ephemeral ports, scripts its routes and reads back the
// requests it recorded. See the top of fake_file_server.py for the control API.
//
// A Windows build (run under Wine, whose sockets are the host's) asks the launcher
// (fake_server_launcher.py, on the port in TILVO_FAKE_LAUNCHER) for a fake of its own on the
// Linux side instead, and hands over file paths as the host's paths.
//
//   tilvo::fakes::FakeFileServer server;
//   server.route({.method = "GET", .path = "/file", .status = 200, .body = "hello"});
//   ... client.get(server.url("/file")) ...
//   auto recs = server.requests();   // method, target, headers (original case), body
//
// Also: a self-signed certificate maker for HTTPS tests, and the generated-body rule of the
// fake ("body_size" answers).
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/socket_support.h"

namespace tilvo::fakes {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// One scripted answer; see "Answer fields" in fake_file_server.py.
struct Answer {
    int status = 200;
    std::optional<std::string> reason{};
    HeaderList headers{};
    std::optional<std::string> body;                   // sent as bytes (base64 on the wire)
    std::optional<std::filesystem::path> body_file{};    // streamed from disk
    std::optional<std::uint64_t> body_size{};            // generated from body_pattern
    std::optional<std::string> body_pattern{};
    bool gzip = false;
    bool content_length = true;
    double delay = 0;                                  // seconds before the status line
    int redirects = 0;                                 // 302 chain of this many hops first
    std::optional<std::string> redirect_to{};            // 302 to this Location
    bool drop = false;                                 // close without answering
    std::optional<std::uint64_t> drop_after{};           // close after this many body bytes
};

// A route: method ("*" any) and path, with one answer or a list served in turn (the last
// repeating).
struct Route {
    std::string method = "*";
    std::string path{};
    int status = 200;
    std::optional<std::string> reason{};
    HeaderList headers{};
    std::optional<std::string> body{};
    std::optional<std::filesystem::path> body_file{};
    std::optional<std::uint64_t> body_size{};
    std::optional<std::string> body_pattern{};
    bool gzip = false;
    bool content_length = true;
    double delay = 0;
    int redirects = 0;
    std::optional<std::string> redirect_to{};
    bool drop = false;
    std::optional<std::uint64_t> drop_after{};
    std::vector<Answer> responses{};  // when not empty, replaces the single answer above
    // Matches only requests whose body contains this text (such a route wins over the plain
    // route of the same method and path).
    std::optional<std::string> body_contains{};
};

struct RecordedRequest {
    std::string method{};
    std::string target;  // path with query ("host:port" for CONNECT)
    std::string path{};
    std::string query{};
    std::string version{};
    HeaderList headers{};  // as received: original case and order
    std::uint64_t body_size = 0;
    std::string body_sha224{};          // hex
    std::optional<std::string> body{};  // bytes, when at most 1 MiB
    double time = 0;
    bool tls = false;
    std::string listener{};

    // The first header of that name (compared without letter case).
    std::optional<std::string> header(const std::string& name) const;
    // Every header of that name.
    std::vector<std::string> headers_named(const std::string& name) const;
};

struct ServerOptions {
    std::optional<std::filesystem::path> tls_cert{};  // HTTPS on the main port when both given
    std::optional<std::filesystem::path> tls_key{};
};

using test_support::closed_port;

// The fake's name for a file of this process: on Windows the host's path of it (the fake runs
// on the host), elsewhere the path itself.
std::string server_path(const std::filesystem::path& file);

class FakeFileServer {
public:
    explicit FakeFileServer(ServerOptions options = {});
    ~FakeFileServer();
    FakeFileServer(const FakeFileServer&) = delete;
    FakeFileServer& operator=(const FakeFileServer&) = delete;

    int port() const { return port_; }
    int control_port() const { return control_port_; }
    bool tls() const { return tls_; }
    // "http://127.0.0.1:<port>" (https with TLS) and that followed by `path`.
    std::string base_url() const;
    std::string url(const std::string& path) const;

    void route(const Route& route);
    std::vector<RecordedRequest> requests() const;
    // The recorded requests with that path (query removed).
    std::vector<RecordedRequest> requests_to(const std::string& path) const;
    void clear_requests();
    void reset();

private:
    std::string control(const std::string& method, const std::string& what, const std::string& body) const;

#ifdef _WIN32
    test_support::socket_t launcher_ = test_support::NO_SOCKET;  // the fake lives while it is open
#else
    int pid_ = -1;
#endif
    int port_ = 0;
    int control_port_ = 0;
    bool tls_ = false;
};

// The body of a "body_size" answer: byte i is pattern[i % pattern.size()].
std::string generated_body(std::uint64_t size, const std::string& pattern = "0123456789abcdef");
// SHA-224 of bytes, lower-case hex.
std::string sha224_hex(const std::string& data);

// A self-signed certificate (also its own authority) for "localhost" and 127.0.0.1, written
// as PEM files into `folder`.
struct CertFiles {
    std::filesystem::path cert{};
    std::filesystem::path key{};
};
CertFiles make_self_signed_cert(const std::filesystem::path& folder);

}  // namespace tilvo::fakes
