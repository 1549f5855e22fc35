#pragma once
// Test fixture: a fake file server, a temporary HOME (so "config.txt" is the test's own),
// logging into a temporary folder, and a client with an OAuth2 token.
#include <optional>
#include <variant>

#include <gtest/gtest.h>

#include "fakes/fake_server.h"
#include "http_client/body_sink.h"
#include "http_client/curl_adapter.h"
#include "http_client/http_client.h"
#include "support/log_capture.h"
#include "support/temp_home.h"
#include "support/test_support.h"

namespace tilvo::http_client::testing {

using fakes::closed_port;

// The value of a recorded long option.
inline std::optional<long> long_option(const Response& r, CURLoption option) {
    auto v = r.adapter->recorded(option);
    if (!v) return std::nullopt;
    if (auto* l = std::get_if<long>(&*v)) return *l;
    return std::nullopt;
}

class HttpTransfer : public ::testing::Test {
protected:
    test_support::TempHome home;
    test_support::TempDir dir;
    test_support::LogCapture logs;
    fakes::FakeFileServer server;
    HTTPClient client{OAuth2("tok")};
};

}  // namespace tilvo::http_client::testing
