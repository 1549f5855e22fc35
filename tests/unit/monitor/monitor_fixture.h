#pragma once
// Test fixture of the edit session monitor: a temporary HOME with a real state database,
// logging captured, a manual clock, and helpers to make users, local copies and rows.
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "api/api.h"
#include "db/db.h"
#include "db/secret.h"
#include "monitor/lock_cache.h"
#include "notify/queue.h"
#include "unit/notify/log_capture.h"
#include "util/clock.h"
#include "util/config.h"
#include "util/platform.h"

namespace tilvo::test_support {

namespace fs = std::filesystem;

class MonitorTest : public ::testing::Test {
protected:
    void SetUp() override {
        ::setenv("HOME", home_.path().c_str(), 1);
        util::reset_local_config_for_tests();
        util::reset_platform_for_tests();
        api::reset_cache_for_tests();
        monitor::lock_cache::reset_for_tests();
        notify::queue().clear();
        clock_ = std::make_shared<util::ManualClock>(1700000000.0);
        util::set_clock_for_tests(clock_);
        db::reset_for_tests(home_.path() / "pelnor_edit.db",
                            std::make_shared<db::AesGcmProtector>(std::vector<std::string>{std::string(32, 'k')}));
        db::create();
        edits_ = home_.path() / "edits";
        fs::create_directories(edits_);
    }
    void TearDown() override {
        api::reset_cache_for_tests();
        db::reset_for_tests();
        util::set_clock_for_tests(nullptr);
        util::reset_local_config_for_tests();
        util::reset_platform_for_tests();
        monitor::lock_cache::reset_for_tests();
        notify::queue().clear();
    }

    // A user row with an access token; returns its local user id.
    std::int64_t make_user(const std::string& name = "alice", const std::string& url = "https://acme.example.test",
                           bool with_token = true) {
        const std::string device = "device-" + name + "-" + std::to_string(++users_);
        const auto id = db::add_cfs_user(name, url, device);
        if (with_token) db::update_user_with_device_id("token-" + name, device);
        return id.value();
    }

    // A local copy in its own edit folder: <home>/edits/<folder>/<name>.
    fs::path make_copy(const std::string& folder, const std::string& name = "report.docx",
                       const std::string& content = "first draft") {
        const fs::path dir = edits_ / folder;
        fs::create_directories(dir);
        const fs::path p = dir / name;
        write(p, content);
        return p;
    }

    static void write(const fs::path& p, const std::string& content) {
        std::ofstream out(p, std::ios::binary | std::ios::trunc);
        out << content;
    }

    // The file row of a pair, asserting that it exists.
    db::FileRow row_of(const std::string& fs_path, std::int64_t uid) {
        auto row = db::get_file(fs_path, uid);
        EXPECT_TRUE(row.has_value()) << fs_path;
        return row.value_or(db::FileRow{});
    }

    TempDir home_;
    LogCapture logs;
    std::shared_ptr<util::ManualClock> clock_;
    fs::path edits_;
    int users_ = 0;
};

}  // namespace tilvo::test_support
