#pragma once
// Test fixture of the edit session monitor: the process state in a private HOME (see
// support/private_home.h: a real state database, logging captured, a manual clock), the
// caches of the monitor emptied, and helpers to make users, local copies and rows.
#include <cstdint>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "api/api.h"
#include "db/db.h"
#include "monitor/lock_cache.h"
#include "notify/queue.h"
#include "support/private_home.h"
#include "support/test_support.h"
#include "util/platform.h"

namespace tilvo::test_support {

namespace fs = std::filesystem;

class MonitorTest : public ::testing::Test {
protected:
    void SetUp() override {
        util::reset_platform_for_tests();
        api::reset_cache_for_tests();
        monitor::lock_cache::reset_for_tests();
        notify::queue().clear();
        edits_ = home_.path() / "edits";
        fs::create_directories(edits_);
    }
    void TearDown() override {
        api::reset_cache_for_tests();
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
        write_file(p, content);
        return p;
    }

    // The file row of a pair, asserting that it exists.
    db::FileRow row_of(const std::string& fs_path, std::int64_t uid) {
        auto row = db::get_file(fs_path, uid);
        EXPECT_TRUE(row.has_value()) << fs_path;
        return row.value_or(db::FileRow{});
    }

    PrivateHome home_{std::string(32, 'k')};
    LogCapture& logs = home_.logs;
    ScopedClock& clock_ = home_.clock;
    fs::path edits_;
    int users_ = 0;
};

}  // namespace tilvo::test_support
