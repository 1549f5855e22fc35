#pragma once
// Shared pieces of the file server client tests: the process state in a private HOME (see
// support/private_home.h: the test's own "config.txt", a real state database with an injected
// protector, a manual clock, logging into the folder) and an empty client cache.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>

#include "api/api.h"
#include "db/db.h"
#include "support/private_home.h"
#include "support/scoped_clock.h"
#include "support/test_support.h"

namespace tilvo::api::testing {

namespace fs = std::filesystem;

class ApiFixture : public ::testing::Test {
protected:
    void SetUp() override { reset_cache_for_tests(); }
    void TearDown() override { reset_cache_for_tests(); }

    // Writes "config.txt" of the test's configuration folder; call before the first client.
    void write_config(const std::string& text) { state_.home.write_config(text); }

    // A user row with a device id, an OAuth token and, when given, stored cookies.
    std::int64_t add_user(const std::string& user, const std::string& cfs_url, const std::string& device_id,
                          const std::optional<std::string>& token = "tok-" + std::string("secret"),
                          const std::optional<std::string>& cookies = std::nullopt) {
        auto id = db::add_cfs_user(user, cfs_url, device_id);
        if (!id) throw std::runtime_error("user row not added");
        if (token) db::update_user_with_device_id(*token, device_id);
        if (cookies) db::set_cookies(*id, *cookies);
        return *id;
    }

    std::string error_log() const { return state_.logs.error_log(); }

    test_support::PrivateHome state_;
    const fs::path& dir_ = state_.path();
    test_support::ScopedClock& clock_ = state_.clock;
};

}  // namespace tilvo::api::testing
