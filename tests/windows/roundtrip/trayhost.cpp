// A stand-in for the desktop's notification area, so the round trip can see the notices the
// service hands to Shell_NotifyIconW:
//
//     trayhost.exe <record file>
//
// Wine's shell passes each Shell_NotifyIconW call to the window of class "Shell_TrayWnd" as a
// WM_COPYDATA message whose dwData is the call's message (NIM_ADD, NIM_MODIFY, NIM_DELETE) and
// whose data holds the icon's fields, the texts among them as UTF-16 arrays. This window sits
// above the desktop's own (topmost, made later) and appends one line per call to the record
// file: the message number, then each text found in the data, separated by tabs. It answers
// TRUE, as the notification area does. The line "ready" comes first.
#include <windows.h>

#include <cstdio>
#include <string>

#include "utf8.h"

namespace {

FILE* g_record = nullptr;

// The runs of at least two printable UTF-16 units at even offsets: the texts of the fields.
std::string texts_of(const BYTE* data, DWORD size) {
    std::string out;
    std::wstring run;
    auto flush = [&] {
        if (run.size() >= 2) out += "\t" + narrow(run);
        run.clear();
    };
    for (DWORD i = 0; i + 1 < size; i += 2) {
        wchar_t c = static_cast<wchar_t>(data[i] | (data[i + 1] << 8));
        if (c >= 0x20 && c != 0x7F && c < 0xFFFE) {
            run += c;
        } else {
            flush();
        }
    }
    flush();
    return out;
}

LRESULT CALLBACK window_proc(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam) {
    if (msg == WM_COPYDATA) {
        const auto* cds = reinterpret_cast<const COPYDATASTRUCT*>(lparam);
        std::fprintf(g_record, "%lu%s\n", static_cast<unsigned long>(cds->dwData),
                     texts_of(static_cast<const BYTE*>(cds->lpData), cds->cbData).c_str());
        std::fflush(g_record);
        return TRUE;
    }
    return DefWindowProcW(hwnd, msg, wparam, lparam);
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    if (argc < 2) return 2;
    g_record = _wfopen(argv[1], L"ab");
    if (!g_record) return 1;
    WNDCLASSW wc{};
    wc.lpfnWndProc = window_proc;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.lpszClassName = L"Shell_TrayWnd";
    RegisterClassW(&wc);
    HWND hwnd = CreateWindowExW(WS_EX_TOPMOST | WS_EX_TOOLWINDOW, L"Shell_TrayWnd", L"", WS_POPUP, 0, 0, 1, 1, nullptr,
                                nullptr, wc.hInstance, nullptr);
    if (!hwnd) return 1;
    std::fprintf(g_record, "ready\n");
    std::fflush(g_record);
    MSG msg;
    while (GetMessageW(&msg, nullptr, 0, 0) > 0) DispatchMessageW(&msg);
    return 0;
}
