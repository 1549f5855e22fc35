// The folder calls of a Windows build. Paths cross as UTF-16.
#include <windows.h>
#include <shlobj.h>

#include <system_error>

#include "platform/folders.h"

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
