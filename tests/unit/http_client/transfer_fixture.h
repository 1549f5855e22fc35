#pragma once
// Test fixture: a fake file server, a temporary HOME (so "config.txt" is the test's own),
// logging into a temporary folder, and a client with an OAuth2 token.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "fakes/fake_server.h"
#include "http_client/body_sink.h"
#include "http_client/curl_adapter.h"
#include "http_client/http_client.h"
#include "log_capture.h"
#include "util/config.h"
#include "util/paths.h"

namespace tilvo::http_client::testing {

inline std::string read_file(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

inline void write_file(const std::filesystem::path& p, const std::string& data) {
    std::ofstream out(p, std::ios::binary);
    out << data;
}

// A 127.0.0.1 port with nobody listening (bound, then released).
inline int closed_port() {
    int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(s);
    return ntohs(addr.sin_port);
}

// The value of a recorded long option.
inline std::optional<long> long_option(const Response& r, CURLoption option) {
    auto v = r.adapter->recorded(option);
    if (!v) return std::nullopt;
    if (auto* l = std::get_if<long>(&*v)) return *l;
    return std::nullopt;
}

class HomeFolder {
public:
    HomeFolder() {
        std::filesystem::create_directories(dir_ / "home");
        ::setenv("HOME", (dir_ / "home").c_str(), 1);
        util::reset_local_config_for_tests();
    }
    ~HomeFolder() { util::reset_local_config_for_tests(); }
    // Writes config.txt with these lines and makes the next read see it.
    void write_config(const std::string& text) {
        util::get_config_dir();  // created when missing
        write_file(util::get_config_file(), text);
        util::reset_local_config_for_tests();
    }
    const fakes::TempDir& dir() const { return dir_; }

private:
    fakes::TempDir dir_;
};

class HttpTransfer : public ::testing::Test {
protected:
    HomeFolder home;
    fakes::TempDir dir;
    LogCapture logs;
    fakes::FakeFileServer server;
    HTTPClient client{OAuth2("tok")};
};

}  // namespace tilvo::http_client::testing
