#pragma once
// Shared pieces of the database tests: a private temporary folder, a database file in it
// with an injected AES-GCM protector, and the error log of the run.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "db/db.h"
#include "db/secret.h"
#include "log/log.h"

namespace tilvo::db::testing {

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

// A fresh folder, removed with everything in it at the end.
class TempDir {
public:
    TempDir() {
        std::string tmpl = (fs::temp_directory_path() / "tilvo-db-XXXXXX").string();
        if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
        path_ = tmpl;
    }
    ~TempDir() {
        std::error_code ec;
        fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
        fs::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

// A database file in a temporary folder, tables created, logging into that folder.
class DbFixture : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(dir_.path() / "logs");
        log::init(dir_.path() / "logs");
        protector_ = std::make_shared<AesGcmProtector>(std::vector<std::string>{random_bytes(32)});
        db_path_ = dir_.path() / "pelnor_edit.db";
        reset_for_tests(db_path_, protector_);
        create();
        alter();
    }
    void TearDown() override {
        reset_for_tests();
        log::reset_for_tests();
    }

    std::string error_log() const { return read_file(dir_.path() / "logs" / "error.log"); }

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
    fs::path db_path_;
    std::shared_ptr<AesGcmProtector> protector_;
};

}  // namespace tilvo::db::testing
