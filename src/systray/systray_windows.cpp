// The Windows tray. Built for Windows only.
#include "systray/systray_windows.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <system_error>
#include <utility>
#include <vector>

#include "const/client_const.h"
#include "const/const.h"
#include "log/log.h"
#include "util/clock.h"
#include "platform/windows/os_windows.h"

namespace tilvo::systray {

namespace sc = systray_const;
using client_const::CTX_SYSTRAY;
using util::widen;

namespace {

[[noreturn]] void throw_last_error(const char* what) {
    throw std::system_error(static_cast<int>(::GetLastError()), std::system_category(), what);
}

// Copies as much of `text` as fits, with its terminating NUL, never splitting a surrogate pair.
template <std::size_t N>
void copy_text(wchar_t (&field)[N], const std::wstring& text) {
    std::size_t n = text.size() < N - 1 ? text.size() : N - 1;
    if (n < text.size() && n > 0 && text[n - 1] >= 0xD800 && text[n - 1] <= 0xDBFF) --n;
    text.copy(field, n);
    field[n] = L'\0';
}

// The small icon: from `file`, or, when that is empty, the one embedded in the executable, so
// the tray shows it whatever folder the process started in.
HICON load_small_icon(const std::filesystem::path& file) {
    const int cx = ::GetSystemMetrics(SM_CXSMICON);
    const int cy = ::GetSystemMetrics(SM_CYSMICON);
    if (file.empty()) {
        return static_cast<HICON>(::LoadImageW(::GetModuleHandleW(nullptr), MAKEINTRESOURCEW(sc::ICON_RESOURCE_ID),
                                               IMAGE_ICON, cx, cy, LR_DEFAULTCOLOR));
    }
    return static_cast<HICON>(::LoadImageW(nullptr, file.c_str(), IMAGE_ICON, cx, cy, LR_LOADFROMFILE));
}

std::string handle_text(const void* h) { return std::to_string(reinterpret_cast<std::uintptr_t>(h)); }

}  // namespace

WindowsSystray::WindowsSystray(QuitCheck quit_check, WindowsSystrayOptions options)
    : quit_check_(std::move(quit_check)), options_(std::move(options)) {
    if (!options_.notify_icon) {
        options_.notify_icon = [](DWORD message, NOTIFYICONDATAW* data) { return ::Shell_NotifyIconW(message, data); };
    }
    if (!options_.message_box) {
        options_.message_box = [](HWND owner, const std::wstring& text, const std::wstring& title, UINT type) {
            return ::MessageBoxW(owner, text.c_str(), title.c_str(), type);
        };
    }
    if (!options_.exit) options_.exit = [](int status) { ::ExitProcess(static_cast<UINT>(status)); };
}

WindowsSystray::~WindowsSystray() { release(); }

HWND WindowsSystray::hwnd() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return hwnd_;
}

HICON WindowsSystray::hicon() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return hicon_;
}

NOTIFYICONDATAW WindowsSystray::icon_data(UINT flags) const {
    NOTIFYICONDATAW d{};
    d.cbSize = sizeof d;
    d.hWnd = hwnd_;
    d.uID = 0;
    d.uFlags = flags;
    d.uCallbackMessage = WM_TASKBAR_NOTIFY;
    d.hIcon = hicon_;
    return d;
}

void WindowsSystray::start() {
    const HINSTANCE instance = ::GetModuleHandleW(nullptr);
    const std::wstring name = widen(client_const::APP_NAME);

    WNDCLASSW wc{};
    wc.lpfnWndProc = &WindowsSystray::window_proc;
    wc.hInstance = instance;
    wc.lpszClassName = name.c_str();
    // One class serves every tray of the process: its procedure finds the tray of each window.
    if (!::RegisterClassW(&wc) && ::GetLastError() != ERROR_CLASS_ALREADY_EXISTS) throw_last_error(sc::ERR_REGISTER_CLASS);

    HWND hwnd = ::CreateWindowW(name.c_str(), name.c_str(), WS_OVERLAPPED | WS_SYSMENU, 0, 0, CW_USEDEFAULT,
                                CW_USEDEFAULT, nullptr, nullptr, instance, this);
    if (!hwnd) throw_last_error(sc::ERR_CREATE_WINDOW);
    ::UpdateWindow(hwnd);  // never shown
    {
        std::lock_guard<std::mutex> lock(mutex_);
        hwnd_ = hwnd;
    }
    try {
        HICON icon = load_small_icon(options_.icon_path);
        if (!icon) throw_last_error(sc::ERR_LOAD_ICON);
        {
            std::lock_guard<std::mutex> lock(mutex_);
            hicon_ = icon;
        }
        create_menu();
        NOTIFYICONDATAW d = icon_data(NIF_ICON | NIF_MESSAGE | NIF_TIP);
        copy_text(d.szTip, widen(log::pct(sc::TOOLTIP_FORMAT, {client_const::APP_NAME, std::to_string(consts::MAJOR),
                                                                std::to_string(consts::MINOR),
                                                                std::to_string(consts::PATCH)})));
        if (!options_.notify_icon(NIM_ADD, &d)) throw_last_error(sc::ERR_ADD_ICON);
    } catch (...) {
        // The window goes without its destroy entry, so no quit message is left behind.
        ::SetWindowLongPtrW(hwnd, GWLP_USERDATA, 0);
        ::DestroyWindow(hwnd);
        release();
        throw;
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        started_ = true;
    }
    started_cv_.notify_all();

    MSG msg;
    while (::GetMessageW(&msg, nullptr, 0, 0) > 0) {
        ::TranslateMessage(&msg);
        ::DispatchMessageW(&msg);
    }
    release();
}

void WindowsSystray::release() {
    std::lock_guard<std::mutex> lock(mutex_);
    started_ = false;
    hwnd_ = nullptr;
    if (hicon_) ::DestroyIcon(hicon_);
    hicon_ = nullptr;
    if (hmenu_) ::DestroyMenu(hmenu_);
    hmenu_ = nullptr;
}

void WindowsSystray::stop() {
    if (HWND h = hwnd()) ::PostMessageW(h, WM_CLOSE, 0, 0);
}

void WindowsSystray::create_menu() {
    HMENU menu = ::CreatePopupMenu();
    if (!menu) throw_last_error(sc::ERR_CREATE_MENU);
    std::wstring text = widen(sc::CMD_EXIT_TXT);
    MENUITEMINFOW item{};
    item.cbSize = sizeof item;
    item.fMask = MIIM_ID | MIIM_STRING | MIIM_FTYPE;
    item.fType = MFT_STRING;
    item.wID = sc::CMD_EXIT_ID;
    item.dwTypeData = text.data();
    if (!::InsertMenuItemW(menu, 0, TRUE, &item) || !::SetMenuDefaultItem(menu, sc::CMD_EXIT_ID, FALSE)) {
        const DWORD err = ::GetLastError();
        ::DestroyMenu(menu);
        throw std::system_error(static_cast<int>(err), std::system_category(), sc::ERR_CREATE_MENU);
    }
    if (hmenu_) ::DestroyMenu(hmenu_);
    hmenu_ = menu;
}

void WindowsSystray::show_popup(const std::string& title, const std::string& message) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!started_) {
        // The deadline is read on the process clock; the condition variable only paces how
        // often the clock is read again, so a test clock that moves ends the wait as time would.
        const double deadline = util::clock().now() + options_.startup_wait;
        for (double now = util::clock().now(); !started_ && now < deadline; now = util::clock().now()) {
            started_cv_.wait_for(lock, std::chrono::duration<double>(std::min(deadline - now, sc::STARTUP_WAIT_POLL)));
        }
        if (!started_) {
            lock.unlock();
            log::warn(sc::MSG_NOT_INITIALIZED, CTX_SYSTRAY);
            return;
        }
    }
    NOTIFYICONDATAW d = icon_data(NIF_INFO);
    lock.unlock();
    copy_text(d.szTip, widen(sc::BALLOON_TIP));
    copy_text(d.szInfo, widen(message));
    d.uTimeout = sc::BALLOON_TIMEOUT;
    copy_text(d.szInfoTitle, widen(title));
    d.dwInfoFlags = NIIF_NONE;
    if (!options_.notify_icon(NIM_MODIFY, &d)) throw_last_error(sc::ERR_SHOW_BALLOON);
}

int WindowsSystray::show_message_box(const std::string& title, const std::string& message) {
    HWND owner = hwnd();
    log::info(log::pct(sc::MSG_SHOWING_MESSAGE_BOX, {handle_text(owner)}), CTX_SYSTRAY);
    struct Displayed {
        bool& flag;
        explicit Displayed(bool& f) : flag(f) { flag = true; }
        ~Displayed() { flag = false; }
    } displayed(message_is_displayed_);
    return options_.message_box(owner, widen(message), widen(title), MB_YESNO | MB_ICONWARNING | MB_SYSTEMMODAL);
}

LRESULT WindowsSystray::on_destroy(HWND, UINT, WPARAM, LPARAM) {
    NOTIFYICONDATAW d;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        d = icon_data(0);
    }
    options_.notify_icon(NIM_DELETE, &d);
    ::PostQuitMessage(0);
    return 0;
}

LRESULT WindowsSystray::on_command(HWND, UINT, WPARAM wparam, LPARAM lparam) {
    const unsigned id = LOWORD(wparam);
    if (id != static_cast<unsigned>(sc::CMD_EXIT_ID)) {
        log::info(log::pct(sc::MSG_INVALID_COMMAND, {std::to_string(id)}), CTX_SYSTRAY);
        return 0;
    }
    const bool forced = lparam == static_cast<LPARAM>(sc::CMD_EXIT_PARAM_FORCE);
    log::info(forced ? sc::MSG_FORCED_QUIT : sc::MSG_USER_QUIT, CTX_SYSTRAY);
    // The sweep runs for every Quit, also one that then returns because a box is up.
    const std::vector<std::string> open_files = quit_check_ ? quit_check_() : std::vector<std::string>{};
    if (!forced) {
        if (message_is_displayed_) return 0;
        const QuitConfirmation box = quit_confirmation(open_files);
        // Only a Yes quits; No, or a box that could not be shown, keeps the service running.
        if (show_message_box(box.title, box.message) != IDYES) {
            log::info(sc::MSG_QUIT_ABORTED, CTX_SYSTRAY);
            return 0;
        }
    }
    options_.exit(0);
    return 0;
}

LRESULT WindowsSystray::on_taskbar_notify(HWND, UINT, WPARAM, LPARAM lparam) {
    switch (static_cast<UINT>(lparam)) {
        case WM_RBUTTONUP: {
            log::info(sc::MSG_RIGHT_CLICKED, CTX_SYSTRAY);
            POINT pos{};
            ::GetCursorPos(&pos);
            HWND owner = hwnd();
            ::SetForegroundWindow(owner);
            ::TrackPopupMenu(hmenu_, TPM_LEFTALIGN, pos.x, pos.y, 0, owner, nullptr);
            ::PostMessageW(owner, WM_NULL, 0, 0);
            break;
        }
        case WM_LBUTTONDBLCLK: {
            log::info(sc::MSG_DOUBLE_CLICKED, CTX_SYSTRAY);
            const UINT id = ::GetMenuDefaultItem(hmenu_, FALSE, 0);
            if (id == static_cast<UINT>(-1)) log::info(sc::MSG_NO_DEFAULT_ITEM, CTX_SYSTRAY);
            on_command(hwnd(), WM_COMMAND, static_cast<WPARAM>(id), 0);
            break;
        }
        default: break;
    }
    return 1;
}

LRESULT CALLBACK WindowsSystray::window_proc(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam) {
    if (msg == WM_NCCREATE) {
        const auto* create = reinterpret_cast<const CREATESTRUCTW*>(lparam);
        ::SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
    }
    auto* tray = reinterpret_cast<WindowsSystray*>(::GetWindowLongPtrW(hwnd, GWLP_USERDATA));
    if (!tray) return ::DefWindowProcW(hwnd, msg, wparam, lparam);
    return tray->dispatch(hwnd, msg, wparam, lparam);
}

LRESULT WindowsSystray::dispatch(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam) {
    // No exception may cross the system's call into the window procedure: each message is
    // one item of the loop, logged and left behind when it fails.
    try {
        switch (msg) {
            case WM_DESTROY: return on_destroy(hwnd, msg, wparam, lparam);
            case WM_COMMAND: return on_command(hwnd, msg, wparam, lparam);
            case WM_TASKBAR_NOTIFY: return on_taskbar_notify(hwnd, msg, wparam, lparam);
            default: break;
        }
    } catch (...) {
        log::exception(log::pct(sc::MSG_WINDOW_MESSAGE_FAILED, {std::to_string(msg)}), CTX_SYSTRAY);
        return 0;
    }
    return ::DefWindowProcW(hwnd, msg, wparam, lparam);
}

std::shared_ptr<Tray> make_windows_systray(QuitCheck quit_check) {
    return std::make_shared<WindowsSystray>(std::move(quit_check));
}

}  // namespace tilvo::systray
