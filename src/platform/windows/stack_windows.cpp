// Stack frames and thread names of a Windows build: CaptureStackBackTrace, the module that
// holds an address and its offset there (no symbols: the executable is reported by offsets).
#include <windows.h>

#include <filesystem>

#include "platform/stack.h"
#include "platform/windows/os_windows.h"

namespace tilvo::platform {

[[gnu::noinline]] std::vector<void*> return_addresses(int max) {
    std::vector<void*> frames(static_cast<std::size_t>(max));
    const USHORT n = ::RtlCaptureStackBackTrace(1, static_cast<DWORD>(max), frames.data(), nullptr);
    frames.resize(n);
    return frames;
}

CodeLocation locate_code(const void* address) {
    CodeLocation out;
    HMODULE module = nullptr;
    if (!::GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                              static_cast<LPCWSTR>(address), &module)) {
        return out;
    }
    wchar_t path[MAX_PATH];
    const DWORD len = ::GetModuleFileNameW(module, path, MAX_PATH);
    out.found = true;
    if (len > 0) out.module = std::filesystem::path(std::wstring(path, len)).filename().string();
    out.module_base = reinterpret_cast<std::uintptr_t>(module);
    return out;
}

std::string current_thread_name() {
    // GetThreadDescription exists from Windows 10 1607 on; looked up, so older systems start.
    using GetDescription = HRESULT(WINAPI*)(HANDLE, PWSTR*);
    static const auto get = reinterpret_cast<GetDescription>(
        reinterpret_cast<void*>(::GetProcAddress(::GetModuleHandleW(L"kernel32.dll"), "GetThreadDescription")));
    if (!get) return {};
    PWSTR text = nullptr;
    std::string out;
    if (SUCCEEDED(get(::GetCurrentThread(), &text)) && text) out = util::narrow(text);
    ::LocalFree(text);
    return out;
}

}  // namespace tilvo::platform
