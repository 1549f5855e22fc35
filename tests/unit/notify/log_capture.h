#pragma once
// Test helper: a temporary folder with logging initialised into it and every error-channel
// record kept in memory. Cleans up (logging reset, folder removed) when it goes away.
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "log/log.h"

namespace tilvo::test_support {

class TempDir {
public:
    TempDir() {
        static std::atomic<int> counter{0};
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        std::string name = info ? std::string(info->test_suite_name()) + "." + info->name() : "tilvo";
        for (char& c : name) {
            if (c == '/') c = '_';
        }
        path_ = std::filesystem::temp_directory_path() /
                ("tilvo-" + name + "-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
        std::filesystem::remove_all(path_);
        std::filesystem::create_directories(path_);
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

class LogCapture {
public:
    struct Recorder : log::Sink {
        std::mutex mutex;
        std::vector<log::Record> records;
        void emit(const log::Record& r) override {
            std::lock_guard<std::mutex> lock(mutex);
            records.push_back(r);
        }
    };

    LogCapture() : recorder_(std::make_shared<Recorder>()) {
        log::init(dir_.path());
        log::add_error_sink(recorder_);
    }
    ~LogCapture() { log::reset_for_tests(); }

    std::vector<log::Record> records() const {
        std::lock_guard<std::mutex> lock(recorder_->mutex);
        return recorder_->records;
    }
    std::vector<std::string> messages() const {
        std::vector<std::string> out;
        for (const auto& r : records()) out.push_back(r.message);
        return out;
    }
    // Whether some record has exactly this message.
    bool has(const std::string& message) const {
        for (const auto& r : records()) {
            if (r.message == message) return true;
        }
        return false;
    }
    // Index of the first record with this message at or after `from`, or -1.
    int index_of(const std::string& message, int from = 0) const {
        const auto recs = records();
        for (int i = from; i < static_cast<int>(recs.size()); ++i) {
            if (recs[i].message == message) return i;
        }
        return -1;
    }
    // Index of the first record whose message starts with this prefix, or -1.
    int index_of_prefix(const std::string& prefix, int from = 0) const {
        const auto recs = records();
        for (int i = from; i < static_cast<int>(recs.size()); ++i) {
            if (recs[i].message.rfind(prefix, 0) == 0) return i;
        }
        return -1;
    }
    void clear() {
        std::lock_guard<std::mutex> lock(recorder_->mutex);
        recorder_->records.clear();
    }

private:
    TempDir dir_;
    std::shared_ptr<Recorder> recorder_;
};

}  // namespace tilvo::test_support
