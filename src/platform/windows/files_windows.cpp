// Files of a Windows build: CreateFileW with the share modes the service needs, handed to the
// C run-time as descriptors.
#include <windows.h>
#include <fcntl.h>
#include <io.h>

#include <cerrno>
#include <string>
#include <system_error>

#include "const/path_const.h"
#include "platform/files.h"
#include "util/path_text.h"

namespace tilvo::platform {

namespace {

constexpr DWORD SHARE_ALL = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

int errno_of(DWORD err) {
    switch (err) {
        case ERROR_FILE_NOT_FOUND:
        case ERROR_PATH_NOT_FOUND: return ENOENT;
        case ERROR_FILE_EXISTS:
        case ERROR_ALREADY_EXISTS: return EEXIST;
        case ERROR_ACCESS_DENIED:
        case ERROR_SHARING_VIOLATION:
        case ERROR_LOCK_VIOLATION: return EACCES;
        case ERROR_DISK_FULL:
        case ERROR_HANDLE_DISK_FULL: return ENOSPC;
        default: return EIO;
    }
}

int to_descriptor(HANDLE h, int flags) {
    if (h == INVALID_HANDLE_VALUE) {
        errno = errno_of(::GetLastError());
        return -1;
    }
    const int fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(h), (flags & (_O_RDONLY | _O_WRONLY | _O_RDWR | _O_APPEND)) | _O_BINARY);
    if (fd < 0) ::CloseHandle(h);
    return fd;
}

}  // namespace

int open_file(const fs::path& path, int flags, unsigned /*mode*/) {
    DWORD access = GENERIC_READ;
    if ((flags & O_ACCMODE) == O_WRONLY) access = GENERIC_WRITE;
    if ((flags & O_ACCMODE) == O_RDWR) access = GENERIC_READ | GENERIC_WRITE;
    if (flags & O_APPEND) access = (access & ~GENERIC_WRITE) | FILE_APPEND_DATA;
    DWORD disposition = OPEN_EXISTING;
    if ((flags & O_CREAT) && (flags & O_EXCL)) disposition = CREATE_NEW;
    else if ((flags & O_CREAT) && (flags & O_TRUNC)) disposition = CREATE_ALWAYS;
    else if (flags & O_CREAT) disposition = OPEN_ALWAYS;
    else if (flags & O_TRUNC) disposition = TRUNCATE_EXISTING;
    HANDLE h = ::CreateFileW(path.c_str(), access, SHARE_ALL, nullptr, disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
    return to_descriptor(h, flags);
}

int create_private_file(const fs::path& path) { return open_file(path, O_WRONLY | O_CREAT | O_EXCL); }

void write_all(int fd, std::string_view data) {
    while (!data.empty()) {
        const unsigned part = static_cast<unsigned>(std::min<std::size_t>(data.size(), 1u << 30));
        const int n = ::_write(fd, data.data(), part);
        if (n < 0) throw std::system_error(errno, std::generic_category(), "write");
        data.remove_prefix(static_cast<std::size_t>(n));
    }
}

bool sync_file(int fd) { return ::_commit(fd) == 0; }

bool publish_new_file(const fs::path& temp, const fs::path& target) {
    // A move that does not replace: it fails when the target exists.
    if (::MoveFileExW(temp.c_str(), target.c_str(), MOVEFILE_WRITE_THROUGH)) return true;
    const DWORD err = ::GetLastError();
    ::DeleteFileW(temp.c_str());
    if (err == ERROR_ALREADY_EXISTS || err == ERROR_FILE_EXISTS) return false;
    throw std::system_error(static_cast<int>(err), std::system_category(), "move to " + util::utf8_text(target));
}

void replace_file(const fs::path& source, const fs::path& target) {
    // ReplaceFileW resolves relative names wrongly under Wine: it is given full ones.
    std::error_code ec;
    fs::path from = fs::absolute(source, ec);
    if (ec) from = source;
    fs::path to = fs::absolute(target, ec);
    if (ec) to = target;
    if (::ReplaceFileW(to.c_str(), from.c_str(), nullptr, REPLACEFILE_IGNORE_MERGE_ERRORS, nullptr, nullptr)) return;
    DWORD err = ::GetLastError();
    // No target yet, or the target went away but the source could not take its name: a move,
    // which never deletes the source's data.
    if (err == ERROR_FILE_NOT_FOUND || err == ERROR_UNABLE_TO_MOVE_REPLACEMENT) {
        if (::MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) return;
        err = ::GetLastError();
    }
    throw fs::filesystem_error(path_const::ERR_RENAME, source, target,
                               std::error_code(static_cast<int>(err), std::system_category()));
}

bool move_no_replace(const fs::path& source, const fs::path& target, std::error_code& ec) {
    ec.clear();
    if (::MoveFileExW(source.c_str(), target.c_str(), MOVEFILE_WRITE_THROUGH)) return true;
    const DWORD err = ::GetLastError();
    if (err == ERROR_ALREADY_EXISTS || err == ERROR_FILE_EXISTS) return false;
    if (err == ERROR_NOT_SAME_DEVICE) {
        ec = std::make_error_code(std::errc::cross_device_link);
    } else if (err == ERROR_SHARING_VIOLATION || err == ERROR_LOCK_VIOLATION) {
        ec = std::make_error_code(std::errc::device_or_resource_busy);  // held open by a program
    } else {
        ec = std::error_code(static_cast<int>(err), std::system_category());
    }
    return false;
}

int open_anonymous_file() {
    wchar_t dir[MAX_PATH + 1];
    const DWORD len = ::GetTempPathW(MAX_PATH + 1, dir);
    if (len == 0 || len > MAX_PATH) throw std::system_error(static_cast<int>(::GetLastError()), std::system_category(), "temporary folder");
    wchar_t name[MAX_PATH + 1];
    if (::GetTempFileNameW(dir, L"tlv", 0, name) == 0) {
        throw std::system_error(static_cast<int>(::GetLastError()), std::system_category(), "temporary file");
    }
    HANDLE h = ::CreateFileW(name, GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                             FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
    const int fd = to_descriptor(h, O_RDWR);
    if (fd < 0) {
        ::DeleteFileW(name);
        throw std::system_error(errno, std::generic_category(), "temporary file");
    }
    return fd;
}

}  // namespace tilvo::platform
