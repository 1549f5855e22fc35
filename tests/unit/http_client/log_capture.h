#pragma once
// Test helper: routes logging into a temporary folder and reads back "error.log".
#include <fstream>
#include <sstream>
#include <string>

#include "fakes/fake_server.h"
#include "log/log.h"

namespace tilvo::http_client::testing {

class LogCapture {
public:
    LogCapture() { log::init(dir_.path()); }
    ~LogCapture() { log::reset_for_tests(); }
    std::string text() const {
        std::ifstream in(dir_.path() / log::LOG_ERROR_FNAME);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }

private:
    fakes::TempDir dir_;
};

}  // namespace tilvo::http_client::testing
