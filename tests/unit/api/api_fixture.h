#pragma once
// Shared pieces of the file server client tests: a private HOME in a temporary folder (so the
// configuration folder and "config.txt" are the test's own), a real state database with an
// injected protector, a manual clock, logging into the folder, and an empty client cache.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>

#include "api/api.h"
#include "db/db.h"
#include "db/secret.h"
#include "log/log.h"
#include "util/clock.h"
#include "util/config.h"
#include "util/paths.h"

namespace tilvo::api::testing {

namespace fs = std::filesystem;

inline std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

inline void write_file(const fs::path& p, const std::string& content) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << content;
}

class ApiFixture : public ::testing::Test {
protected:
    void SetUp() override {
        std::string tmpl = (fs::temp_directory_path() / "tilvo-api-XXXXXX").string();
        if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
        dir_ = tmpl;
        if (const char* home = std::getenv("HOME")) old_home_ = home;
        ::setenv("HOME", dir_.c_str(), 1);
        util::reset_local_config_for_tests();

        fs::create_directories(dir_ / "logs");
        log::init(dir_ / "logs");
        clock_ = std::make_shared<util::ManualClock>(1700000000.0);
        util::set_clock_for_tests(clock_);
        db::reset_for_tests(dir_ / "pelnor_edit.db", std::make_shared<db::AesGcmProtector>(
                                                           std::vector<std::string>{db::random_bytes(32)}));
        db::create();
        reset_cache_for_tests();
    }

    void TearDown() override {
        reset_cache_for_tests();
        db::reset_for_tests();
        util::set_clock_for_tests(nullptr);
        log::reset_for_tests();
        util::reset_local_config_for_tests();
        if (old_home_) {
            ::setenv("HOME", old_home_->c_str(), 1);
        } else {
            ::unsetenv("HOME");
        }
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }

    // Writes "config.txt" of the test's configuration folder; call before the first client.
    void write_config(const std::string& text) {
        write_file(util::get_config_dir() / path_const::CONFIG_FNAME, text);
        util::reset_local_config_for_tests();
    }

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

    std::string error_log() const { return read_file(dir_ / "logs" / "error.log"); }

    fs::path dir_;
    std::optional<std::string> old_home_;
    std::shared_ptr<util::ManualClock> clock_;
};

}  // namespace tilvo::api::testing
