#pragma once
// Where a response body goes while it is transferred, and how it is read back.
#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "const/http_client_const.h"

namespace tilvo::http_client {

class BodySink {
public:
    virtual ~BodySink() = default;
    // Appends bytes; throws std::system_error when they cannot be stored.
    virtual void write(std::string_view data) = 0;
    // Goes back to the start for reading.
    virtual void rewind() = 0;
    // Reads up to `size` bytes into `out` (replacing its contents); an empty result means the
    // end. Throws std::system_error.
    virtual void read(std::size_t size, std::string& out) = 0;
    // Releases the storage (flushing a file first); throws std::system_error when a buffered
    // write fails. Idempotent.
    virtual void close() = 0;
    virtual bool closed() const = 0;
};

// A file opened for writing bytes, created or truncated; writes are buffered in one
// page-aligned block of SINK_BUFFER_SIZE bytes, taken at the first buffered write and kept until
// the sink is closed (a fresh block per flush can land at an offset from libcurl's receive
// buffer where copying into it is many times slower).
class FileBodySink : public BodySink {
public:
    explicit FileBodySink(const std::filesystem::path& path);
    // Takes ownership of an open descriptor (read and write).
    explicit FileBodySink(int fd) : fd_(fd) {}
    ~FileBodySink() override;
    FileBodySink(const FileBodySink&) = delete;
    FileBodySink& operator=(const FileBodySink&) = delete;
    void write(std::string_view data) override;
    void rewind() override;
    void read(std::size_t size, std::string& out) override;
    void close() override;
    bool closed() const override { return fd_ < 0; }

    // The write buffer's address, null before the first buffered write and after close.
    const char* buffer_address() const { return buffer_.get(); }

private:
    struct FreeBuffer {
        void operator()(char* p) const;
    };
    void flush();
    int fd_ = -1;
    std::unique_ptr<char, FreeBuffer> buffer_;
    std::size_t used_ = 0;
};

// Holds the body in memory while it is at most `max_size` bytes long and moves it to an
// anonymous temporary file (removed when closed) as soon as a write takes it beyond.
class SpooledBodySink : public BodySink {
public:
    explicit SpooledBodySink(std::size_t max_size = http_client_const::MEGABYTE);
    ~SpooledBodySink() override;
    void write(std::string_view data) override;
    void rewind() override;
    void read(std::size_t size, std::string& out) override;
    void close() override;
    bool closed() const override { return closed_; }
    bool spilled() const { return file_ != nullptr; }

private:
    std::size_t max_size_;
    std::string memory_;
    std::size_t read_pos_ = 0;
    std::unique_ptr<FileBodySink> file_;
    bool closed_ = false;
};

// An anonymous temporary file in TMPDIR (or /tmp), already unlinked; returns its descriptor.
int open_anonymous_file();

}  // namespace tilvo::http_client
