#pragma once
// Helpers shared by every test suite that need nothing of the product: a temporary folder,
// whole-file reads and writes, file times, a file held open as an editor holds it, counting a
// text's occurrences, and scoped environment changes.
// The headers beside this one add the pieces of each layer (logging, HOME and clock, database).
#include <stdlib.h>
#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

namespace tilvo::test_support {

namespace fs = std::filesystem;

// A fresh private folder under the system's temporary folder, removed with everything in it.
class TempDir {
public:
    TempDir() {
#ifdef _WIN32
        std::random_device rd;
        do {
            path_ = fs::temp_directory_path() / ("tilvo-test-" + std::to_string(rd()));
        } while (!::CreateDirectoryW(path_.c_str(), nullptr));
#else
        std::string tmpl = (fs::temp_directory_path() / "tilvo-test-XXXXXX").string();
        if (!::mkdtemp(tmpl.data())) throw std::system_error(errno, std::generic_category(), "mkdtemp");
        path_ = tmpl;
#endif
    }
    ~TempDir() {
        std::error_code ec;
        fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);  // a test may have taken them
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

// Replaces the file's content (creating it when missing).
inline void write_file(const fs::path& p, const std::string& content) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << content;
}

// Sets a file's (or folder's) access and modification times, seconds since the epoch and
// nanoseconds (Windows keeps them to 100 ns); false when the system refused.
inline bool set_file_times(const fs::path& p, std::int64_t atime, long atime_ns, std::int64_t mtime, long mtime_ns) {
#ifdef _WIN32
    const auto file_time = [](std::int64_t s, long ns) {
        // 100-ns steps since 1601-01-01.
        const std::uint64_t t = static_cast<std::uint64_t>(s * 10000000 + ns / 100 + 116444736000000000LL);
        return FILETIME{static_cast<DWORD>(t & 0xffffffffu), static_cast<DWORD>(t >> 32)};
    };
    const HANDLE h = ::CreateFileW(p.c_str(), FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                   nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    const FILETIME accessed = file_time(atime, atime_ns), written = file_time(mtime, mtime_ns);
    const bool ok = ::SetFileTime(h, nullptr, &accessed, &written) != 0;
    ::CloseHandle(h);
    return ok;
#else
    const timespec ts[2] = {{static_cast<time_t>(atime), atime_ns}, {static_cast<time_t>(mtime), mtime_ns}};
    return ::utimensat(AT_FDCWD, p.c_str(), ts, 0) == 0;
#endif
}

// Both times to whole seconds.
inline bool set_file_times(const fs::path& p, std::int64_t seconds) { return set_file_times(p, seconds, 0, seconds, 0); }

// A file held open as an editor holds a document: a read-only descriptor on POSIX systems
// (the open-file scan and the open tracker see it); on Windows a handle for reading and
// writing that shares reading only (the folder-entry test sees that), through which the
// editor's saves go, since nobody else may write the file meanwhile.
class HeldOpen {
public:
    explicit HeldOpen(const fs::path& p) : path_(p) {
#ifdef _WIN32
        handle_ = ::CreateFileW(p.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
#else
        fd_ = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
#endif
    }
    ~HeldOpen() {
#ifdef _WIN32
        if (handle_ != INVALID_HANDLE_VALUE) ::CloseHandle(handle_);
#else
        if (fd_ >= 0) ::close(fd_);
#endif
    }
    HeldOpen(const HeldOpen&) = delete;
    HeldOpen& operator=(const HeldOpen&) = delete;

    bool is_open() const {
#ifdef _WIN32
        return handle_ != INVALID_HANDLE_VALUE;
#else
        return fd_ >= 0;
#endif
    }

    // A save of the editor in place: the file's content becomes `content`; false on a failure.
    bool save(const std::string& content) {
#ifdef _WIN32
        DWORD written = 0;
        return ::SetFilePointer(handle_, 0, nullptr, FILE_BEGIN) == 0 &&
               ::WriteFile(handle_, content.data(), static_cast<DWORD>(content.size()), &written, nullptr) &&
               written == content.size() && ::SetEndOfFile(handle_);
#else
        std::ofstream out(path_, std::ios::binary | std::ios::trunc);
        out << content;
        return static_cast<bool>(out.flush());
#endif
    }

private:
    fs::path path_;
#ifdef _WIN32
    HANDLE handle_ = INVALID_HANDLE_VALUE;
#else
    int fd_ = -1;
#endif
};

// Whether this Windows build runs under Wine (which shows Linux files through its own rules,
// such as a name starting with "." being hidden).
inline bool under_wine() {
#ifdef _WIN32
    const HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
    return ntdll && ::GetProcAddress(ntdll, "wine_get_version");
#else
    return false;
#endif
}

// How often `needle` stands in `text`, without overlaps.
inline std::size_t count_of(const std::string& text, const std::string& needle) {
    std::size_t n = 0;
    for (auto pos = text.find(needle); pos != std::string::npos; pos = text.find(needle, pos + needle.size())) ++n;
    return n;
}

// Sets (a value) or unsets (nullopt) environment variables for the life of the guard; at the
// end every variable is put back as it was, the latest change undone first.
class ScopedEnv {
public:
    ScopedEnv() = default;
    ScopedEnv(std::initializer_list<std::pair<std::string, std::optional<std::string>>> vars) {
        for (const auto& [name, value] : vars) set(name, value);
    }
    ~ScopedEnv() {
        for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) apply(it->first, it->second);
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

    void set(const std::string& name, const std::optional<std::string>& value) {
        const char* old = ::getenv(name.c_str());
        saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
        apply(name, value);
    }

private:
    static void apply(const std::string& name, const std::optional<std::string>& value) {
#ifdef _WIN32
        ::_putenv_s(name.c_str(), value ? value->c_str() : "");
#else
        if (value) {
            ::setenv(name.c_str(), value->c_str(), 1);
        } else {
            ::unsetenv(name.c_str());
        }
#endif
    }

    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

}  // namespace tilvo::test_support
