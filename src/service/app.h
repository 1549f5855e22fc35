#pragma once
// Start-up: the frame that builds, wires and runs every long-lived component.
#include <optional>
#include <stdexcept>
#include <string>

namespace tilvo::service {

// Paths of the listener's certificate, private key and chain, or three absent values.
struct SslFiles {
    std::optional<std::string> certificate;
    std::optional<std::string> private_key;
    std::optional<std::string> chain;
};

struct ServerConfig {
    std::string host;
    int port = 0;
    bool cors = true;
    std::string encoding = "utf8";
    bool autoreload = false;
    bool log_screen = false;
    // TLS only when both a certificate and a key path are given; the chain goes along as is.
    std::optional<std::string> ssl_certificate;
    std::optional<std::string> ssl_private_key;
    std::optional<std::string> ssl_certificate_chain;
    bool tls() const { return ssl_certificate && ssl_private_key; }
};

// A start-up failure that the user must act on; main prints it and exits non-zero.
struct StartupError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

void setup_env();
void post_install();
SslFiles get_ssl_cert_and_key();
ServerConfig get_server_config(const std::optional<std::string>& ssl_certificate,
                               const std::optional<std::string>& ssl_private_key,
                               const std::optional<std::string>& ssl_certificate_chain);

// What the command line asks to be told instead of starting the service: the help text for
// "--help", the version line for "--version" (the first of them wins), else nothing.
std::optional<std::string> command_line_answer(int argc, const char* const* argv);

// The whole start-up sequence; returns when the engine stops.
int run(int argc, char** argv);

}  // namespace tilvo::service
