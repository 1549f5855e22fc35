// The folder calls of a Windows build. Paths cross as UTF-16.
#include <windows.h>
#include <shlobj.h>

#include <optional>
#include <string>
#include <system_error>

#include "platform/folders.h"
#include "platform/windows/os_windows.h"
#include "util/paths.h"

namespace tilvo::util {

// The process's own (wide) environment, so that a value outside the ANSI code page arrives
// whole, as UTF-8.
std::optional<std::string> read_env(const std::string& name) {
    const std::wstring wide_name = widen(name);
    std::wstring value(256, L'\0');
    for (int attempt = 0; attempt < 4; ++attempt) {
        ::SetLastError(ERROR_SUCCESS);
        const DWORD n = ::GetEnvironmentVariableW(wide_name.c_str(), value.data(), static_cast<DWORD>(value.size()));
        if (n == 0) {
            if (::GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
            return std::string();
        }
        if (n < value.size()) {
            value.resize(n);
            return narrow(value);
        }
        value.resize(n);  // the size it needs, its terminating NUL included
    }
    return std::nullopt;
}

}  // namespace tilvo::util

namespace tilvo::platform {

fs::path system_home() {
    PWSTR path = nullptr;
    fs::path out;
    if (SUCCEEDED(::SHGetKnownFolderPath(FOLDERID_Profile, KF_FLAG_DEFAULT, nullptr, &path)) && path) {
        out = fs::path(path);
    }
    ::CoTaskMemFree(path);
    return out;
}

bool make_private_folder(const fs::path& p) {
    if (::CreateDirectoryW(p.c_str(), nullptr)) return true;
    const DWORD err = ::GetLastError();
    if (err == ERROR_ALREADY_EXISTS) return false;
    throw fs::filesystem_error("cannot create folder", p, std::error_code(static_cast<int>(err), std::system_category()));
}

void remove_file(const fs::path& p) noexcept { (void)::DeleteFileW(p.c_str()); }

}  // namespace tilvo::platform
