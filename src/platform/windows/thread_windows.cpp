#include <windows.h>

#include <string>

#include "platform/thread.h"

namespace tilvo::platform {

namespace {

std::wstring widen(std::string_view text) {
    if (text.empty()) return {};
    const int n = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring out(static_cast<std::size_t>(n > 0 ? n : 0), L'\0');
    if (n > 0) MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n);
    return out;
}

std::string narrow(const wchar_t* text) {
    const int n = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
    if (n <= 1) return {};
    std::string out(static_cast<std::size_t>(n - 1), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), n, nullptr, nullptr);
    return out;
}

// SetThreadDescription and GetThreadDescription exist from Windows 10 1607 on: looked up at run
// time, so that older systems simply keep their threads unnamed.
using SetDescription = HRESULT(WINAPI*)(HANDLE, PCWSTR);
using GetDescription = HRESULT(WINAPI*)(HANDLE, PWSTR*);

constexpr const wchar_t* KERNEL_MODULE = L"kernel32.dll";
constexpr const char* SET_DESCRIPTION = "SetThreadDescription";
constexpr const char* GET_DESCRIPTION = "GetThreadDescription";

template <class F>
F kernel_function(const char* name) {
    HMODULE kernel = GetModuleHandleW(KERNEL_MODULE);
    return kernel ? reinterpret_cast<F>(reinterpret_cast<void*>(GetProcAddress(kernel, name))) : nullptr;
}

}  // namespace

void set_thread_name(std::string_view name) {
    if (auto set = kernel_function<SetDescription>(SET_DESCRIPTION)) {
        set(GetCurrentThread(), widen(name).c_str());
    }
}

std::string thread_name() {
    auto get = kernel_function<GetDescription>(GET_DESCRIPTION);
    if (!get) return {};
    PWSTR text = nullptr;
    if (FAILED(get(GetCurrentThread(), &text)) || !text) return {};
    std::string out = narrow(text);
    LocalFree(text);
    return out;
}

std::vector<void*> stack_addresses(std::size_t max) {
    std::vector<void*> frames(max);
    // Frame 0 would be this function: skipped.
    const USHORT n = CaptureStackBackTrace(1, static_cast<DWORD>(max), frames.data(), nullptr);
    frames.resize(n);
    return frames;
}

AddressInfo describe_address(const void* address) {
    AddressInfo out;
    const auto pc = reinterpret_cast<std::uintptr_t>(address);
    HMODULE module = nullptr;
    if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                            static_cast<LPCWSTR>(address), &module) ||
        !module) {
        out.offset = pc;
        return out;
    }
    wchar_t path[MAX_PATH] = {0};
    if (GetModuleFileNameW(module, path, MAX_PATH) > 0) {
        std::string full = narrow(path);
        const auto slash = full.find_last_of("\\/");
        out.module = slash == std::string::npos ? full : full.substr(slash + 1);
    }
    out.offset = pc - reinterpret_cast<std::uintptr_t>(module);
    return out;
}

}  // namespace tilvo::platform
