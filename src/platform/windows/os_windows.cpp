// The Win32 calls of the platform seam. Built for Windows only.
#include "platform/windows/os_windows.h"

#include <windows.h>
#include <shellapi.h>

#include <cstdint>
#include <system_error>

#include "const/path_const.h"
#include "const/util_const.h"
#include "util/host.h"
#include "platform/windows/windows_version.h"

namespace tilvo::util {

namespace pc = path_const;
namespace uc = util_const;

namespace {

// 100-nanosecond steps from 1601-01-01 to 1970-01-01, and steps per second.
constexpr std::int64_t FILETIME_UNIX_EPOCH = 116444736000000000LL;
constexpr std::int64_t FILETIME_PER_SECOND = 10000000LL;

// The permission bits that the C run-time reports for Windows files.
constexpr std::uint64_t MODE_DIR = 0040000;
constexpr std::uint64_t MODE_REG = 0100000;
constexpr std::uint64_t MODE_READ = 0444;
constexpr std::uint64_t MODE_WRITE = 0222;
constexpr std::uint64_t MODE_EXEC = 0111;

[[noreturn]] void throw_last_error(const char* what, const fs::path& p) {
    const DWORD err = ::GetLastError();
    throw fs::filesystem_error(what, p, std::error_code(static_cast<int>(err), std::system_category()));
}

// Whole seconds since the epoch, rounded down.
std::int64_t unix_seconds(const FILETIME& ft) {
    const std::int64_t ticks =
        static_cast<std::int64_t>((static_cast<std::uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime);
    const std::int64_t since = ticks - FILETIME_UNIX_EPOCH;
    std::int64_t s = since / FILETIME_PER_SECOND;
    if (since % FILETIME_PER_SECOND < 0) --s;
    return s;
}

// Nanoseconds since the epoch (the file time counts 100 ns units).
std::int64_t unix_nanoseconds(const FILETIME& ft) {
    const std::int64_t ticks =
        static_cast<std::int64_t>((static_cast<std::uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime);
    return (ticks - FILETIME_UNIX_EPOCH) * 100;
}

FILETIME file_time(std::int64_t seconds) {
    const auto ticks = static_cast<std::uint64_t>(seconds * FILETIME_PER_SECOND + FILETIME_UNIX_EPOCH);
    FILETIME ft;
    ft.dwLowDateTime = static_cast<DWORD>(ticks & 0xFFFFFFFFu);
    ft.dwHighDateTime = static_cast<DWORD>(ticks >> 32);
    return ft;
}

class Handle {
public:
    explicit Handle(HANDLE h) : h_(h) {}
    ~Handle() {
        if (ok()) ::CloseHandle(h_);
    }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    bool ok() const { return h_ != INVALID_HANDLE_VALUE; }
    HANDLE get() const { return h_; }

private:
    HANDLE h_;
};

bool is_executable_name(const fs::path& p) {
    std::wstring ext = p.extension().wstring();
    for (auto& c : ext) c = static_cast<wchar_t>(::towlower(c));
    return ext == L".exe" || ext == L".bat" || ext == L".cmd" || ext == L".com";
}

std::string locale_part(LCTYPE what) {
    wchar_t buf[LOCALE_NAME_MAX_LENGTH] = {};
    if (::GetLocaleInfoW(LOCALE_USER_DEFAULT, what, buf, LOCALE_NAME_MAX_LENGTH) <= 0) return {};
    return narrow(buf);
}

using RtlGetVersionFn = LONG(WINAPI*)(OSVERSIONINFOEXW*);

// The version as the kernel reports it: RtlGetVersion, which, unlike GetVersionEx, does not
// depend on the program's manifest.
OSVERSIONINFOEXW os_version() {
    OSVERSIONINFOEXW info{};
    info.dwOSVersionInfoSize = sizeof info;
    if (HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll")) {
        auto fn = reinterpret_cast<RtlGetVersionFn>(reinterpret_cast<void*>(::GetProcAddress(ntdll, "RtlGetVersion")));
        if (fn && fn(&info) == 0) return info;
    }
    info = OSVERSIONINFOEXW{};
    info.dwOSVersionInfoSize = sizeof info;
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    ::GetVersionExW(reinterpret_cast<OSVERSIONINFOW*>(&info));
#pragma GCC diagnostic pop
    return info;
}

}  // namespace

std::wstring widen(const std::string& utf8) {
    if (utf8.empty()) return {};
    const int n = ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
    std::wstring out(static_cast<std::size_t>(n > 0 ? n : 0), L'\0');
    if (n > 0) ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
    return out;
}

std::string narrow(const std::wstring& wide) {
    if (wide.empty()) return {};
    const int n = ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), nullptr, 0, nullptr,
                                        nullptr);
    std::string out(static_cast<std::size_t>(n > 0 ? n : 0), '\0');
    if (n > 0) {
        ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), out.data(), n, nullptr, nullptr);
    }
    return out;
}

// ---- OsInterface defaults of Windows ------------------------------------------------------------

bool OsInterface::can_open_read_write(const fs::path& entry) {
    // An ordinary open for reading and writing that lets others read and write: it fails only
    // while another handle denies that sharing (or for what never opens so, like a folder).
    Handle h(::CreateFileW(entry.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    return h.ok();
}

sanitized_stat_tuple OsInterface::read_status(const fs::path& path) {
    // No access rights asked for: only the attributes are read, whatever sharing others allow.
    Handle h(::CreateFileW(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (!h.ok()) throw_last_error(pc::MSG_CANNOT_READ_STATUS, path);
    BY_HANDLE_FILE_INFORMATION info{};
    if (!::GetFileInformationByHandle(h.get(), &info)) throw_last_error(pc::MSG_CANNOT_READ_STATUS, path);
    sanitized_stat_tuple r;
    const bool dir = (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    r.mode = (dir ? MODE_DIR | MODE_EXEC : MODE_REG) | MODE_READ;
    if (!(info.dwFileAttributes & FILE_ATTRIBUTE_READONLY)) r.mode |= MODE_WRITE;
    if (!dir && is_executable_name(path)) r.mode |= MODE_EXEC;
    r.ino = (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
    r.dev = info.dwVolumeSerialNumber;
    r.nlink = info.nNumberOfLinks;
    r.size = static_cast<std::int64_t>((static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow);
    r.atime = unix_seconds(info.ftLastAccessTime);
    r.mtime = unix_seconds(info.ftLastWriteTime);
    r.ctime = unix_seconds(info.ftCreationTime);
    r.mtime_ns = unix_nanoseconds(info.ftLastWriteTime);
    r.ctime_ns = unix_nanoseconds(info.ftCreationTime);
    // The change time moves with every write, also one that keeps the size and the write time.
    FILE_BASIC_INFO basic{};
    if (::GetFileInformationByHandleEx(h.get(), FileBasicInfo, &basic, sizeof basic)) {
        FILETIME changed{};
        changed.dwLowDateTime = static_cast<DWORD>(basic.ChangeTime.QuadPart & 0xffffffffu);
        changed.dwHighDateTime = static_cast<DWORD>(static_cast<std::uint64_t>(basic.ChangeTime.QuadPart) >> 32);
        r.change_ns = unix_nanoseconds(changed);
    }
    return r;
}

void OsInterface::write_times(const fs::path& path, const sanitized_stat_tuple& times) {
    const FILETIME created = file_time(times.ctime);
    const FILETIME accessed = file_time(times.atime);
    const FILETIME written = file_time(times.mtime);
    const DWORD attrs = ::GetFileAttributesW(path.c_str());
    if (attrs == INVALID_FILE_ATTRIBUTES) throw_last_error(pc::MSG_CANNOT_SET_TIMES, path);
    if (attrs & FILE_ATTRIBUTE_DIRECTORY) {
        Handle h(::CreateFileW(path.c_str(), FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                               nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
        if (!h.ok()) throw_last_error(pc::MSG_CANNOT_SET_TIMES, path);
        if (!::SetFileTime(h.get(), nullptr, &accessed, &written)) throw_last_error(pc::MSG_CANNOT_SET_TIMES, path);
        return;
    }
    // A regular file: opened for writing with no sharing, so this fails while another program
    // holds it; it must exist.
    Handle h(::CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!h.ok()) throw_last_error(pc::MSG_CANNOT_OPEN_EXCLUSIVE, path);
    if (!::SetFileTime(h.get(), &created, &accessed, &written)) throw_last_error(pc::MSG_CANNOT_SET_TIMES, path);
}

FileAttributes OsInterface::file_attributes(const fs::path& path) {
    FileAttributes out;
    const DWORD attrs = ::GetFileAttributesW(path.c_str());
    if (attrs == INVALID_FILE_ATTRIBUTES) {
        out.error = std::system_category().message(static_cast<int>(::GetLastError()));
    } else {
        out.value = static_cast<std::uint32_t>(attrs);
    }
    return out;
}

// ---- WindowsOs ------------------------------------------------------------------------------------

void WindowsOs::open_document(const fs::path& path) {
    // The path is the file argument of the shell's "open" verb; no command line is built.
    const auto result = reinterpret_cast<INT_PTR>(
        ::ShellExecuteW(nullptr, L"open", path.c_str(), nullptr, nullptr, SW_SHOWNORMAL));
    if (result <= 32) {
        DWORD err = ::GetLastError();
        if (err == 0) err = static_cast<DWORD>(result);
        throw std::system_error(static_cast<int>(err), std::system_category(),
                                std::string(pc::MSG_CANNOT_OPEN_DOCUMENT) + " " + narrow(path.wstring()));
    }
}

HostFacts WindowsOs::host_facts() const {
    HostFacts f;
    f.system = System::windows;
    wchar_t name[256] = {};
    DWORD size = sizeof name / sizeof name[0];
    if (::GetComputerNameExW(ComputerNameDnsHostname, name, &size)) f.host_name = narrow(name);
    const OSVERSIONINFOEXW info = os_version();
    WindowsVersion v;
    v.major = info.dwMajorVersion;
    v.minor = info.dwMinorVersion;
    v.build = info.dwBuildNumber;
    v.workstation = info.wProductType == VER_NT_WORKSTATION || info.wProductType == 0;
    v.csd = narrow(info.szCSDVersion);
    f.windows_release = windows_release_name(v);
    f.windows_version = windows_version_text(v);
    f.windows_service_pack = windows_service_pack(v.csd);
    f.system_name = uc::WINDOWS_SYSTEM_NAME;
    f.kernel_release = f.windows_release;
    const std::string language = locale_part(LOCALE_SISO639LANGNAME);
    const std::string territory = locale_part(LOCALE_SISO3166CTRYNAME);
    if (!language.empty() && !territory.empty()) f.locale = language + uc::WINDOWS_LOCALE_SEPARATOR + territory;
    f.is_64bits = is_64bits();
    return f;
}

std::shared_ptr<OsInterface> make_windows_os() { return std::make_shared<WindowsOs>(); }

}  // namespace tilvo::util
