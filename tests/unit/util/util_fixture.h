#pragma once
// Helpers of the util tests: the shared test helpers of tests/support/ (temporary folders,
// files, environment guards, a private HOME, the clock, log capture) under one roof, and an
// environment reader over a fixed map.
#include <map>
#include <optional>
#include <string>

#include "support/log_capture.h"
#include "support/scoped_clock.h"
#include "support/temp_home.h"
#include "support/test_support.h"
#include "util/paths.h"

namespace tilvo::util::testing {

using test_support::count_of;
using test_support::LogCapture;
using test_support::read_file;
using test_support::ScopedClock;
using test_support::ScopedEnv;
using test_support::TempDir;
using test_support::TempHome;
using test_support::write_file;

// An environment in which exactly these variables are set.
inline EnvReader env_of(std::map<std::string, std::string> values) {
    return [values](const std::string& name) -> std::optional<std::string> {
        auto it = values.find(name);
        if (it == values.end()) return std::nullopt;
        return it->second;
    };
}

}  // namespace tilvo::util::testing
