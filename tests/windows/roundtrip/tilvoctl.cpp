// The round trip's outside hand on tilvo.exe, as other programs on the desktop would reach it:
//
//     tilvoctl.exe find        prints the Windows process id that owns the tray window
//     tilvoctl.exe quit        posts the forced quit (WM_COMMAND 1000 / 984270) to the tray window
//     tilvoctl.exe kill        ends the tray window's process at once (TerminateProcess)
//     tilvoctl.exe open PATH   opens PATH with its registered application (ShellExecuteW "open")
//
// The tray window is found by its class and title, "Pelnor Tilvo". Prints what it did on
// standard output; exit status 0 on success, 3 when the window is not there, 1 on other errors.
#include <windows.h>
#include <shellapi.h>

#include <cstdio>
#include <string>

namespace {

constexpr wchar_t kTrayName[] = L"Pelnor Tilvo";
constexpr WPARAM kQuitCommand = 1000;
constexpr LPARAM kForcedQuit = 984270;

HWND tray_window() { return FindWindowW(kTrayName, kTrayName); }

}  // namespace

int wmain(int argc, wchar_t** argv) {
    const std::wstring what = argc > 1 ? argv[1] : L"";
    if (what == L"open" && argc > 2) {
        auto result = reinterpret_cast<INT_PTR>(ShellExecuteW(nullptr, L"open", argv[2], nullptr, nullptr, SW_SHOWNORMAL));
        std::printf("open: %lld\n", static_cast<long long>(result));
        return result > 32 ? 0 : 1;
    }
    HWND hwnd = tray_window();
    if (!hwnd) {
        std::printf("no tray window\n");
        return 3;
    }
    if (what == L"find") {
        DWORD pid = 0;
        GetWindowThreadProcessId(hwnd, &pid);
        std::printf("%lu\n", pid);
        return 0;
    }
    if (what == L"quit") {
        if (!PostMessageW(hwnd, WM_COMMAND, kQuitCommand, kForcedQuit)) return 1;
        std::printf("quit posted\n");
        return 0;
    }
    if (what == L"kill") {
        DWORD pid = 0;
        GetWindowThreadProcessId(hwnd, &pid);
        HANDLE process = OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, pid);
        if (!process) return 1;
        const bool ok = TerminateProcess(process, 1) && WaitForSingleObject(process, 10000) == WAIT_OBJECT_0;
        CloseHandle(process);
        std::printf("killed %lu: %s\n", pid, ok ? "ended" : "failed");
        return ok ? 0 : 1;
    }
    std::printf("usage: tilvoctl.exe find|quit|kill|open PATH\n");
    return 1;
}
