#pragma once
// Helpers of the Windows tests: a temporary folder, log records kept in memory, waiting for
// something another thread or process does, and this executable's own path.
#include <windows.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "log/log.h"

namespace tilvo::win_test {

namespace fs = std::filesystem;

// A fresh folder under the system's temporary folder, removed with everything in it.
class TempDir {
public:
    TempDir() {
        std::random_device rd;
        for (;;) {
            path_ = fs::temp_directory_path() / ("tilvo-test-" + std::to_string(rd()));
            if (::CreateDirectoryW(path_.c_str(), nullptr)) break;
        }
    }
    ~TempDir() {
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const fs::path& path() const { return path_; }
    fs::path operator/(const fs::path& p) const { return path_ / p; }

private:
    fs::path path_;
};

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

// Every error-channel record of one test, logging into a temporary folder.
class LogRecords {
public:
    struct Recorder : log::Sink {
        std::mutex mutex;
        std::vector<log::Record> records;
        void emit(const log::Record& r) override {
            std::lock_guard<std::mutex> lock(mutex);
            records.push_back(r);
        }
    };
    LogRecords() {
        log::init(dir_.path());
        log::add_error_sink(recorder_);
    }
    ~LogRecords() { log::reset_for_tests(); }
    std::vector<log::Record> records() const {
        std::lock_guard<std::mutex> lock(recorder_->mutex);
        return recorder_->records;
    }
    int count(const std::string& message) const {
        int n = 0;
        for (const auto& r : records()) n += r.message == message;
        return n;
    }
    int index_of(const std::string& message) const {
        const auto recs = records();
        for (std::size_t i = 0; i < recs.size(); ++i) {
            if (recs[i].message == message) return static_cast<int>(i);
        }
        return -1;
    }

private:
    TempDir dir_;
    std::shared_ptr<Recorder> recorder_ = std::make_shared<Recorder>();
};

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
