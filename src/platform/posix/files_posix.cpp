#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <system_error>

#include "const/path_const.h"
#include "platform/files.h"

namespace tilvo::platform {

int open_file(const fs::path& path, int flags, unsigned mode) {
    return ::open(path.c_str(), flags | O_CLOEXEC, static_cast<mode_t>(mode));
}

int create_private_file(const fs::path& path) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, path_const::PRIVATE_FILE_MODE);
    if (fd < 0) return -1;
    if (::fchmod(fd, path_const::PRIVATE_FILE_MODE) != 0) {
        const int err = errno;
        ::close(fd);
        ::unlink(path.c_str());
        errno = err;
        return -1;
    }
    return fd;
}

void write_all(int fd, std::string_view data) {
    while (!data.empty()) {
        const ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            throw std::system_error(errno, std::generic_category(), "write");
        }
        data.remove_prefix(static_cast<std::size_t>(n));
    }
}

bool sync_file(int fd) { return ::fsync(fd) == 0; }

bool publish_new_file(const fs::path& temp, const fs::path& target) {
    const int rc = ::link(temp.c_str(), target.c_str());
    const int err = errno;
    ::unlink(temp.c_str());
    if (rc == 0) return true;
    if (err == EEXIST) return false;
    throw std::system_error(err, std::generic_category(), "link " + target.string());
}

void replace_file(const fs::path& source, const fs::path& target) {
    if (::rename(source.c_str(), target.c_str()) != 0) {
        throw fs::filesystem_error(path_const::ERR_RENAME, source, target, std::error_code(errno, std::generic_category()));
    }
}

bool move_no_replace(const fs::path& source, const fs::path& target, std::error_code& ec) {
    ec.clear();
#if defined(__linux__) && defined(RENAME_NOREPLACE)
    if (::renameat2(AT_FDCWD, source.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) return true;
    const int err = errno;
    if (err == EEXIST) return false;
    if (err == EINVAL || err == ENOSYS) ec = std::make_error_code(std::errc::not_supported);
    else ec = std::error_code(err, std::generic_category());
#else
    // No exclusive rename here: the caller renames under its own test for an existing target.
    (void)source;
    (void)target;
    ec = std::make_error_code(std::errc::not_supported);
#endif
    return false;
}

int open_anonymous_file() {
    const char* tmp = std::getenv("TMPDIR");
    std::string dir = tmp && *tmp ? tmp : "/tmp";
    int fd = -1;
#ifdef O_TMPFILE
    fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd >= 0) return fd;
#endif
    std::string name = dir + "/tilvo-body-XXXXXX";
    fd = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0) throw std::system_error(errno, std::generic_category(), "mkostemp " + name);
    ::unlink(name.c_str());
    return fd;
}

}  // namespace tilvo::platform
