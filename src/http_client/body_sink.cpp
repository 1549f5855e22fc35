#include "http_client/body_sink.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/files.h"
#include "util/path_text.h"

namespace tilvo::http_client {

namespace {

constexpr std::size_t WRITE_BUFFER_SIZE = http_client_const::SINK_BUFFER_SIZE;
// The write buffer starts on a page of its own.
constexpr std::size_t BUFFER_ALIGNMENT = 4096;

[[noreturn]] void throw_errno(const std::string& what) {
    throw std::system_error(errno, std::generic_category(), what);
}

void write_all(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw_errno("write");
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
}

}  // namespace

int open_anonymous_file() { return platform::open_anonymous_file(); }

FileBodySink::FileBodySink(const std::filesystem::path& path) {
    fd_ = platform::open_file(path, O_RDWR | O_CREAT | O_TRUNC);
    if (fd_ < 0) throw_errno("open " + util::utf8_text(path));
}

FileBodySink::~FileBodySink() {
    if (fd_ >= 0) {
        try {
            flush();
        } catch (...) {
        }
        ::close(fd_);
    }
}

void FileBodySink::FreeBuffer::operator()(char* p) const { ::operator delete(p, std::align_val_t(BUFFER_ALIGNMENT)); }

void FileBodySink::flush() {
    if (used_ == 0 || fd_ < 0) return;
    const std::size_t pending = used_;
    used_ = 0;  // a failed write drops the pending bytes, as the caller sees the failure
    write_all(fd_, buffer_.get(), pending);
}

void FileBodySink::write(std::string_view data) {
    if (fd_ < 0) throw std::system_error(EBADF, std::generic_category(), "write to a closed body");
    while (!data.empty()) {
        if (used_ == 0 && data.size() >= WRITE_BUFFER_SIZE) {
            write_all(fd_, data.data(), data.size());
            return;
        }
        if (!buffer_) {
            buffer_.reset(static_cast<char*>(::operator new(WRITE_BUFFER_SIZE, std::align_val_t(BUFFER_ALIGNMENT))));
        }
        const std::size_t n = std::min(WRITE_BUFFER_SIZE - used_, data.size());
        std::memcpy(buffer_.get() + used_, data.data(), n);
        used_ += n;
        data.remove_prefix(n);
        if (used_ == WRITE_BUFFER_SIZE) flush();
    }
}

void FileBodySink::rewind() {
    if (fd_ < 0) throw std::system_error(EBADF, std::generic_category(), "rewind a closed body");
    flush();
    if (::lseek(fd_, 0, SEEK_SET) < 0) throw_errno("lseek");
}

void FileBodySink::read(std::size_t size, std::string& out) {
    out.clear();
    if (fd_ < 0) throw std::system_error(EBADF, std::generic_category(), "read a closed body");
    flush();
    out.resize(size);
    while (true) {
        ssize_t n = ::read(fd_, out.data(), size);
        if (n < 0) {
            if (errno == EINTR) continue;
            out.clear();
            throw_errno("read");
        }
        out.resize(static_cast<std::size_t>(n));
        return;
    }
}

void FileBodySink::close() {
    if (fd_ < 0) return;
    int fd = fd_;
    try {
        flush();
    } catch (...) {
        fd_ = -1;
        buffer_.reset();
        ::close(fd);
        throw;
    }
    fd_ = -1;
    buffer_.reset();
    if (::close(fd) != 0 && errno != EINTR) throw_errno("close");
}

SpooledBodySink::SpooledBodySink(std::size_t max_size) : max_size_(max_size) {}

SpooledBodySink::~SpooledBodySink() = default;

void SpooledBodySink::write(std::string_view data) {
    if (closed_) throw std::system_error(EBADF, std::generic_category(), "write to a closed body");
    if (file_) {
        file_->write(data);
        return;
    }
    if (memory_.size() + data.size() <= max_size_) {
        memory_.append(data);
        return;
    }
    file_ = std::make_unique<FileBodySink>(open_anonymous_file());
    file_->write(memory_);
    file_->write(data);
    std::string().swap(memory_);
}

void SpooledBodySink::rewind() {
    if (closed_) throw std::system_error(EBADF, std::generic_category(), "rewind a closed body");
    if (file_) {
        file_->rewind();
    } else {
        read_pos_ = 0;
    }
}

void SpooledBodySink::read(std::size_t size, std::string& out) {
    if (closed_) throw std::system_error(EBADF, std::generic_category(), "read a closed body");
    if (file_) {
        file_->read(size, out);
        return;
    }
    std::size_t n = std::min(size, memory_.size() - std::min(read_pos_, memory_.size()));
    out.assign(memory_, read_pos_, n);
    read_pos_ += n;
}

void SpooledBodySink::close() {
    if (closed_) return;
    closed_ = true;
    std::string().swap(memory_);
    if (file_) {
        auto f = std::move(file_);
        f->close();
    }
}

}  // namespace tilvo::http_client
