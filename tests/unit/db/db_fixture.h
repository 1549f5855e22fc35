#pragma once
// Shared pieces of the database tests: a private temporary folder, a database file in it
// with an injected AES-GCM protector, and the error log of the run.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "const/db_const.h"
#include "db/db.h"
#include "db/secret.h"
#include "support/log_capture.h"
#include "support/scoped_database.h"
#include "support/test_support.h"

namespace tilvo::db::testing {

namespace fs = std::filesystem;
using test_support::count_of;
using test_support::LogCapture;
using test_support::read_file;
using test_support::ScopedEnv;
using test_support::TempDir;
using test_support::write_file;

// No session bus in the environment, so no Secret Service is asked, for the guard's life.
inline ScopedEnv without_session_bus() {
    return ScopedEnv{{db_const::ENV_DBUS_SESSION, std::nullopt}, {db_const::ENV_XDG_RUNTIME_DIR, std::nullopt}};
}

// A database file in a temporary folder, tables created and altered, logging into that folder.
class DbFixture : public ::testing::Test {
protected:
    void SetUp() override { alter(); }

    std::string error_log() const { return logs_.error_log(); }

    // One raw value, straight from the file through the process connection.
    Value raw(const std::string& sql, const std::vector<Value>& params = {}) {
        std::lock_guard lk(conn_lock());
        auto rows = get_conn().query(sql, params);
        if (rows.empty()) return nullptr;
        return rows.front().at(0);
    }
    void exec(const std::string& sql, const std::vector<Value>& params = {}) {
        std::lock_guard lk(conn_lock());
        get_conn().execute(sql, params);
    }

    TempDir dir_;
    LogCapture logs_{dir_ / "logs"};
    test_support::ScopedDatabase db_{dir_ / "pelnor_edit.db"};
    fs::path db_path_ = db_.path();
    std::shared_ptr<AesGcmProtector> protector_ = db_.protector();
};

}  // namespace tilvo::db::testing
