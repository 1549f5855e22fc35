#pragma once
// Logging of one test into a folder of its own: "error.log" read back whole, and every
// error-channel record kept in memory. Logging is reset when the capture goes away.
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "log/log.h"
#include "support/test_support.h"

namespace tilvo::test_support {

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

    // Logs into a temporary folder of its own.
    LogCapture() : own_(std::in_place), folder_(own_->path()) { start(); }
    // Logs into `folder` (created when missing), which the caller cleans up.
    explicit LogCapture(fs::path folder) : folder_(std::move(folder)) {
        fs::create_directories(folder_);
        start();
    }
    ~LogCapture() { log::reset_for_tests(); }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    const fs::path& folder() const { return folder_; }
    // What "error.log" holds now.
    std::string error_log() const { return read_file(folder_ / log::LOG_ERROR_FNAME); }

    std::vector<log::Record> records() const {
        std::lock_guard<std::mutex> lock(recorder_->mutex);
        return recorder_->records;
    }
    std::vector<std::string> messages() const {
        std::vector<std::string> out;
        for (const auto& r : records()) out.push_back(r.message);
        return out;
    }
    // How many records have exactly this message.
    int count(const std::string& message) const {
        int n = 0;
        for (const auto& r : records()) n += r.message == message;
        return n;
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
    // Forgets the records kept so far ("error.log" stays as it is).
    void clear() {
        std::lock_guard<std::mutex> lock(recorder_->mutex);
        recorder_->records.clear();
    }

private:
    void start() {
        log::init(folder_);
        log::add_error_sink(recorder_);
    }

    std::optional<TempDir> own_;
    fs::path folder_;
    std::shared_ptr<Recorder> recorder_ = std::make_shared<Recorder>();
};

}  // namespace tilvo::test_support
