#pragma once
// A private HOME: a fresh temporary folder set as HOME (and USERPROFILE) for the life of the guard, so the
// configuration folder and "config.txt" are the test's own. The configuration map is read
// again at the start and at the end, and HOME is put back before the folder is removed.
#include <string>

#include "support/test_support.h"
#include "util/config.h"
#include "util/paths.h"

namespace tilvo::test_support {

class TempHome {
public:
    TempHome() {
        env_.set("HOME", dir_.path().string());
        env_.set("USERPROFILE", dir_.path().string());  // the home of a Windows build
        util::reset_local_config_for_tests();
    }
    ~TempHome() { util::reset_local_config_for_tests(); }
    TempHome(const TempHome&) = delete;
    TempHome& operator=(const TempHome&) = delete;

    const fs::path& path() const { return dir_.path(); }
    fs::path operator/(const fs::path& p) const { return dir_ / p; }

    // Writes "config.txt" of the configuration folder (created when missing) and makes the
    // next read of the configuration see it.
    void write_config(const std::string& text) {
        util::get_config_dir();
        write_file(util::get_config_file(), text);
        util::reset_local_config_for_tests();
    }

private:
    TempDir dir_;
    ScopedEnv env_;
};

}  // namespace tilvo::test_support
