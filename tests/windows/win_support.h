#pragma once
// Helpers of the Windows tests: the shared temporary folder and log capture, waiting for
// something another thread or process does, and this executable's own path.
#include <windows.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include "log/log.h"
#include "support/log_capture.h"
#include "support/test_support.h"

namespace tilvo::win_test {

namespace fs = std::filesystem;

// The shared test helpers, which build for Windows too.
using test_support::read_file;
using test_support::TempDir;
using test_support::write_file;
// Every error-channel record of one test, logging into a temporary folder.
using LogRecords = test_support::LogCapture;

// Polls `done` until it holds or `limit` has passed; true when it held. For what another
// thread or process does on its own time (a window appearing, a program writing a file).
inline bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

inline fs::path own_executable() {
    wchar_t buf[MAX_PATH * 4];
    const DWORD n = ::GetModuleFileNameW(nullptr, buf, sizeof buf / sizeof buf[0]);
    return fs::path(std::wstring(buf, n));
}

// The tray window of the product, found as other programs find it: by class and title.
inline HWND find_tray_window() { return ::FindWindowW(L"Pelnor Tilvo", L"Pelnor Tilvo"); }

}  // namespace tilvo::win_test
