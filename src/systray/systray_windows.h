#pragma once
// The Windows tray: a hidden window of class and title "Pelnor Tilvo" with a notification-area
// icon, its one-item menu, balloon notices and the quit confirmation. Built for Windows only.
//
// The window, the menu and the message loop belong to the thread that calls start();
// show_popup runs on the notifier's thread and only updates the notification-area icon.
#include <windows.h>
#include <shellapi.h>

#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>

#include "const/systray_const.h"
#include "systray/systray.h"

namespace tilvo::systray {

// The notification-area call (Shell_NotifyIconW); the system offers no way to read back what
// it was given, so tests look at it here.
using NotifyIconCall = std::function<BOOL(DWORD message, NOTIFYICONDATAW* data)>;
// The confirmation box (MessageBoxW); returns the button pressed.
using MessageBoxCall = std::function<int(HWND owner, const std::wstring& text, const std::wstring& title, UINT type)>;
// Ends the process at once with the given status.
using ExitCall = std::function<void(int status)>;

struct WindowsSystrayOptions {
    std::filesystem::path icon_path;  // empty: the icon embedded in the executable
    NotifyIconCall notify_icon;       // empty: Shell_NotifyIconW
    MessageBoxCall message_box;       // empty: MessageBoxW
    ExitCall exit;                    // empty: ExitProcess
    double startup_wait = systray_const::STARTUP_WAIT;  // seconds a notice waits for start
};

// The callback message of the notification-area icon.
inline constexpr UINT WM_TASKBAR_NOTIFY = WM_USER + systray_const::TASKBAR_NOTIFY_OFFSET;

class WindowsSystray final : public Tray {
public:
    explicit WindowsSystray(QuitCheck quit_check, WindowsSystrayOptions options = {});
    ~WindowsSystray() override;
    WindowsSystray(const WindowsSystray&) = delete;
    WindowsSystray& operator=(const WindowsSystray&) = delete;

    // Creates the window, icon and menu, adds the notification-area icon and runs this
    // thread's message loop; returns when the loop ends. Throws std::system_error when a step
    // fails (a missing icon file among them).
    void start() override;
    // Closes the window, which ends the loop of start(). The service never calls it: its tray
    // lives until the process ends.
    void stop() override;
    // A balloon notice on the icon. Before start, waits up to `startup_wait` seconds for it,
    // then drops the notice with a warning. Throws std::system_error when the call fails.
    void show_popup(const std::string& title, const std::string& message) override;

    // The confirmation box, owned by the tray window; returns the button pressed.
    int show_message_box(const std::string& title, const std::string& message);
    // The pop-up menu: "Quit" (id 1000) at position 0, the default item.
    void create_menu();

    // Window-procedure entries.
    LRESULT on_destroy(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam);
    LRESULT on_command(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam);
    LRESULT on_taskbar_notify(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam);

    HWND hwnd() const;
    HICON hicon() const;
    HMENU hmenu() const { return hmenu_; }
    bool message_is_displayed() const { return message_is_displayed_; }
    const std::filesystem::path& icon_path() const { return options_.icon_path; }

private:
    static LRESULT CALLBACK window_proc(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam);
    LRESULT dispatch(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam);
    NOTIFYICONDATAW icon_data(UINT flags) const;
    void release();

    QuitCheck quit_check_;
    WindowsSystrayOptions options_;
    bool message_is_displayed_ = false;
    HMENU hmenu_ = nullptr;

    mutable std::mutex mutex_;  // guards hwnd_, hicon_ and started_ against the notifier's thread
    std::condition_variable started_cv_;
    bool started_ = false;
    HWND hwnd_ = nullptr;
    HICON hicon_ = nullptr;
};

}  // namespace tilvo::systray
