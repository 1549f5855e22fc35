#pragma once
// The process state of one test, all in a private HOME: HOME set to a fresh temporary folder
// (configuration map re-read), logging into <home>/logs, a manual clock, and the process
// database on <home>/pelnor_edit.db with an injected protector, tables created. Set up in
// that order and put back in the reverse one; HOME is restored and the folder removed last.
#include <string>
#include <utility>

#include "support/log_capture.h"
#include "support/scoped_clock.h"
#include "support/scoped_database.h"
#include "support/temp_home.h"

namespace tilvo::test_support {

class PrivateHome {
public:
    // The manual clock starts here.
    static constexpr double START_TIME = 1700000000.0;

    // `key`: the 32-byte key of the database protector (a random one by default).
    explicit PrivateHome(std::string key = db::random_bytes(32))
        : database(home.path() / "pelnor_edit.db", std::move(key)) {}

    const fs::path& path() const { return home.path(); }

    TempHome home;
    LogCapture logs{home.path() / "logs"};
    ScopedClock clock{START_TIME};
    ScopedDatabase database;
};

}  // namespace tilvo::test_support
