#pragma once
// The process database connection on a file of the test's own, with an injected AES-GCM
// protector (so no keyring and no key file are touched) and the tables created. The
// connection is closed and forgotten when the guard goes away.
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "db/db.h"
#include "db/secret.h"
#include "support/test_support.h"

namespace tilvo::test_support {

class ScopedDatabase {
public:
    // `key`: the 32-byte key of the protector (a random one by default).
    explicit ScopedDatabase(fs::path file, std::string key = db::random_bytes(32))
        : path_(std::move(file)),
          protector_(std::make_shared<db::AesGcmProtector>(std::vector<std::string>{std::move(key)})) {
        db::reset_for_tests(path_, protector_);
        db::create();
    }
    ~ScopedDatabase() { db::reset_for_tests(); }
    ScopedDatabase(const ScopedDatabase&) = delete;
    ScopedDatabase& operator=(const ScopedDatabase&) = delete;

    const fs::path& path() const { return path_; }
    const std::shared_ptr<db::AesGcmProtector>& protector() const { return protector_; }

private:
    fs::path path_;
    std::shared_ptr<db::AesGcmProtector> protector_;
};

}  // namespace tilvo::test_support
