// The Windows tray under a real window system: its hidden window, icon, menu and the quit
// path, with the notification-area call, the box and the exit seen through the tray's seams,
// and once as a whole process ended from outside.
#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <thread>

#include "const/notify_const.h"
#include "systray/systray_windows.h"
#include "util/clock.h"
#include "platform/windows/os_windows.h"
#include "win_support.h"

using namespace tilvo;
using namespace tilvo::win_test;
using systray::WindowsSystray;
using systray::WindowsSystrayOptions;

namespace {

// What the tray handed to the notification area, call by call.
struct IconCalls {
    struct Call {
        DWORD message;
        NOTIFYICONDATAW data;
    };
    std::mutex mutex;
    std::vector<Call> calls;
    systray::NotifyIconCall seam() {
        return [this](DWORD message, NOTIFYICONDATAW* data) {
            std::lock_guard<std::mutex> lock(mutex);
            calls.push_back({message, *data});
            return TRUE;
        };
    }
    std::vector<Call> of(DWORD message) {
        std::lock_guard<std::mutex> lock(mutex);
        std::vector<Call> out;
        for (const auto& c : calls) {
            if (c.message == message) out.push_back(c);
        }
        return out;
    }
};

// The confirmation box: records what it was asked to show and answers as told. `during`
// runs while the box is up, as a message dispatched by its own loop would.
struct Box {
    int answer = IDNO;
    int shown = 0;
    HWND owner = nullptr;
    std::string text, title;
    UINT type = 0;
    std::function<void()> during;
    systray::MessageBoxCall seam() {
        return [this](HWND o, const std::wstring& t, const std::wstring& ti, UINT ty) {
            ++shown;
            owner = o;
            text = util::narrow(t);
            title = util::narrow(ti);
            type = ty;
            if (during) during();
            return answer;
        };
    }
};

// A tray whose message loop runs on a thread of its own, like the main thread of the service.
class RunningTray {
public:
    explicit RunningTray(systray::QuitCheck check, WindowsSystrayOptions options)
        : tray_(std::move(check), std::move(options)) {
        thread_ = std::thread([this] {
            try {
                tray_.start();
            } catch (...) {
                failed_ = true;
            }
            ended_ = true;
        });
        // Ready once the tray knows its window and others can find it by class and title.
        eventually([this] { return (tray_.hwnd() && (window_ = find_tray_window()) != nullptr) || ended_; });
    }
    ~RunningTray() {
        tray_.stop();
        thread_.join();
    }
    WindowsSystray& tray() { return tray_; }
    HWND window() const { return window_; }
    bool ended() const { return ended_; }
    void stop_and_join() {
        tray_.stop();
        if (thread_.joinable()) thread_.join();
        thread_ = std::thread([] {});
    }

private:
    WindowsSystray tray_;
    std::thread thread_;
    std::atomic<bool> ended_{false};
    std::atomic<bool> failed_{false};
    HWND window_ = nullptr;
};

std::string text_of(const wchar_t* field) { return util::narrow(field); }

}  // namespace

TEST(WindowsTray, HiddenWindowIconMenuAndTooltip) {
    IconCalls icons;
    WindowsSystrayOptions options;
    options.notify_icon = icons.seam();
    {
        RunningTray running(nullptr, options);
        const HWND hwnd = running.window();
        ASSERT_NE(hwnd, nullptr) << "no window of class and title \"Pelnor Tilvo\"";
        EXPECT_FALSE(::IsWindowVisible(hwnd));
        EXPECT_EQ(running.tray().hwnd(), hwnd);

        ASSERT_TRUE(eventually([&] { return icons.of(NIM_ADD).size() == 1; }));
        const NOTIFYICONDATAW add = icons.of(NIM_ADD)[0].data;
        EXPECT_EQ(add.hWnd, hwnd);
        EXPECT_EQ(add.uID, 0u);
        EXPECT_EQ(add.uFlags, static_cast<UINT>(NIF_ICON | NIF_MESSAGE | NIF_TIP));
        EXPECT_EQ(add.uCallbackMessage, static_cast<UINT>(WM_USER + 20));
        EXPECT_EQ(text_of(add.szTip), "Pelnor Tilvo 2.4.2");
        // The executable's own icon, at the system's small-icon size.
        ASSERT_NE(add.hIcon, nullptr);
        ICONINFO info{};
        ASSERT_TRUE(::GetIconInfo(add.hIcon, &info));
        BITMAP bm{};
        ::GetObjectW(info.hbmColor ? info.hbmColor : info.hbmMask, sizeof bm, &bm);
        EXPECT_EQ(bm.bmWidth, ::GetSystemMetrics(SM_CXSMICON));
        if (info.hbmColor) ::DeleteObject(info.hbmColor);
        ::DeleteObject(info.hbmMask);

        // The one-item menu: "Quit", id 1000, its default item.
        HMENU menu = running.tray().hmenu();
        ASSERT_NE(menu, nullptr);
        EXPECT_EQ(::GetMenuItemCount(menu), 1);
        EXPECT_EQ(::GetMenuItemID(menu, 0), 1000u);
        wchar_t item[32] = {};
        ::GetMenuStringW(menu, 0, item, 32, MF_BYPOSITION);
        EXPECT_EQ(text_of(item), "Quit");
        EXPECT_EQ(::GetMenuDefaultItem(menu, FALSE, 0), 1000u);

        // Closing the window runs the destroy entry: the icon goes and the loop of start ends.
        running.stop_and_join();
        ASSERT_EQ(icons.of(NIM_DELETE).size(), 1u);
        EXPECT_EQ(icons.of(NIM_DELETE)[0].data.hWnd, hwnd);
        EXPECT_EQ(icons.of(NIM_DELETE)[0].data.uID, 0u);
        EXPECT_TRUE(running.ended());
    }
}

TEST(WindowsTray, TheTrayShowsTheExecutablesOwnIconWhateverFolderItStartsIn) {
    auto tray = systray::make_systray();
    auto* windows = dynamic_cast<WindowsSystray*>(tray.get());
    ASSERT_NE(windows, nullptr);
    EXPECT_TRUE(windows->icon_path().empty()) << "no icon file: the one embedded in the executable";

    // Started in a folder that holds no icon file.
    TempDir dir;
    const fs::path before = fs::current_path();
    fs::current_path(dir.path());
    IconCalls icons;
    WindowsSystrayOptions options;
    options.notify_icon = icons.seam();
    {
        RunningTray running(nullptr, options);
        EXPECT_FALSE(running.ended()) << "the start failed";
        ASSERT_TRUE(eventually([&] { return icons.of(NIM_ADD).size() == 1; }));
        const HICON icon = icons.of(NIM_ADD)[0].data.hIcon;
        ASSERT_NE(icon, nullptr);
        ICONINFO info{};
        ASSERT_TRUE(::GetIconInfo(icon, &info));
        BITMAP bm{};
        ::GetObjectW(info.hbmColor ? info.hbmColor : info.hbmMask, sizeof bm, &bm);
        EXPECT_EQ(bm.bmWidth, ::GetSystemMetrics(SM_CXSMICON));
        if (info.hbmColor) ::DeleteObject(info.hbmColor);
        ::DeleteObject(info.hbmMask);
    }
    fs::current_path(before);
}

TEST(WindowsTray, AMissingIconFileFailsStartAndLeavesNoWindow) {
    TempDir dir;
    IconCalls icons;
    WindowsSystrayOptions options;
    options.notify_icon = icons.seam();
    options.icon_path = dir / "missing.ico";
    WindowsSystray tray(nullptr, options);
    EXPECT_THROW(tray.start(), std::system_error);
    EXPECT_EQ(find_tray_window(), nullptr);
    EXPECT_TRUE(icons.of(NIM_ADD).empty());
    EXPECT_EQ(tray.hwnd(), nullptr);
}

TEST(WindowsTray, BalloonNoticesBeforeAndAfterStart) {
    LogRecords logs;
    IconCalls icons;
    WindowsSystrayOptions options;
    options.notify_icon = icons.seam();

    // Never started: the notice waits its 5 s, read on the process clock, and is dropped
    // with a warning.
    {
        auto clock = std::make_shared<util::ManualClock>(1700000000.0);
        util::set_clock_for_tests(clock);
        WindowsSystray tray(nullptr, options);
        std::atomic<bool> done{false};
        std::thread notifier([&] {
            tray.show_popup("Saved", "a.docx has been saved");
            done = true;
        });
        // The clock moves on in steps until the wait gives up; it is never left standing.
        int steps = 0;
        while (!done && steps < 100000) {
            clock->advance(0.5);
            ++steps;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        notifier.join();
        util::set_clock_for_tests(nullptr);
        EXPECT_GE(steps, 10);  // not before 5 s had passed on the clock
        EXPECT_EQ(logs.count("Systray not initialized, skipping notification"), 1);
        EXPECT_TRUE(icons.of(NIM_MODIFY).empty());
    }

    // After start, notices from the notifier's thread become balloons on the icon.
    std::optional<RunningTray> running;
    running.emplace(nullptr, options);
    ASSERT_NE(running->window(), nullptr);
    std::thread notifier([&] { running->tray().show_popup("Downloading", "report.docx"); });
    notifier.join();
    running->tray().show_popup("Saved to Pelnor", "r\xC3\xA9sum\xC3\xA9.docx has been saved");
    const auto shown = icons.of(NIM_MODIFY);
    ASSERT_EQ(shown.size(), 2u);
    for (const auto& c : shown) {
        EXPECT_EQ(c.data.hWnd, running->window());
        EXPECT_EQ(c.data.uID, 0u);
        EXPECT_EQ(c.data.uFlags, static_cast<UINT>(NIF_INFO));
        EXPECT_EQ(c.data.uCallbackMessage, static_cast<UINT>(WM_USER + 20));
        EXPECT_EQ(text_of(c.data.szTip), "Balloon  tooltip");
        EXPECT_EQ(c.data.uTimeout, 200u);
        EXPECT_EQ(c.data.dwInfoFlags, 0u);
        EXPECT_NE(c.data.hIcon, nullptr);
    }
    EXPECT_EQ(text_of(shown[0].data.szInfoTitle), "Downloading");
    EXPECT_EQ(text_of(shown[0].data.szInfo), "report.docx");
    EXPECT_EQ(text_of(shown[1].data.szInfo), "r\xC3\xA9sum\xC3\xA9.docx has been saved");
    EXPECT_EQ(logs.count("Systray not initialized, skipping notification"), 1);
}

TEST(WindowsTray, ANoticeQueuedBeforeStartIsShownOnceStartHasRun) {
    IconCalls icons;
    WindowsSystrayOptions options;
    options.notify_icon = icons.seam();
    WindowsSystray tray(nullptr, options);
    std::atomic<bool> shown{false};
    std::thread notifier([&] {
        tray.show_popup("Downloading", "early.docx");
        shown = true;
    });
    // The notifier is blocked until the icon exists: nothing reached the notification area.
    EXPECT_TRUE(icons.of(NIM_MODIFY).empty());
    std::thread loop([&] { tray.start(); });
    notifier.join();
    EXPECT_TRUE(shown);
    ASSERT_EQ(icons.of(NIM_ADD).size(), 1u);
    ASSERT_EQ(icons.of(NIM_MODIFY).size(), 1u);
    EXPECT_EQ(text_of(icons.of(NIM_MODIFY)[0].data.szInfo), "early.docx");
    {
        std::lock_guard<std::mutex> lock(icons.mutex);
        EXPECT_EQ(icons.calls[0].message, static_cast<DWORD>(NIM_ADD));  // the add came first
    }
    tray.stop();
    loop.join();
}

TEST(WindowsTray, ACommandWithAnotherIdOnlyLogs) {
    LogRecords logs;
    IconCalls icons;
    int checks = 0;
    int exits = 0;
    Box box;
    WindowsSystrayOptions options;
    options.notify_icon = icons.seam();
    options.message_box = box.seam();
    options.exit = [&](int) { ++exits; };
    RunningTray running([&] { ++checks; return std::vector<std::string>{}; }, options);
    ASSERT_NE(running.window(), nullptr);
    for (WPARAM id : {WPARAM(7), WPARAM(999), WPARAM(1001)}) {
        ::SendMessageW(running.window(), WM_COMMAND, id, systray_const::CMD_EXIT_PARAM_FORCE);
    }
    EXPECT_EQ(logs.count("invalid command id: 7"), 1);
    EXPECT_EQ(logs.count("invalid command id: 999"), 1);
    EXPECT_EQ(logs.count("invalid command id: 1001"), 1);
    EXPECT_EQ(checks, 0);
    EXPECT_EQ(exits, 0);
    EXPECT_EQ(box.shown, 0);
}

TEST(WindowsTray, QuitRunsTheCheckThenAsksAndOnlyYesExits) {
    struct Case {
        const char* how;
        UINT msg;
        WPARAM wparam;
        LPARAM lparam;
    };
    const Case cases[] = {
        {"menu Quit", WM_COMMAND, 1000, 0},
        {"double click", WM_USER + 20, 0, WM_LBUTTONDBLCLK},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.how);
        LogRecords logs;
        IconCalls icons;
        Box box;
        std::vector<int> exits;
        std::vector<std::string> open_files = {"a.docx", "b.xlsx"};
        int checks = 0;
        WindowsSystrayOptions options;
        options.notify_icon = icons.seam();
        options.message_box = box.seam();
        options.exit = [&](int status) { exits.push_back(status); };
        RunningTray running([&] { ++checks; return open_files; }, options);
        ASSERT_NE(running.window(), nullptr);

        // No: the service keeps running, its icon in place.
        box.answer = IDNO;
        ::SendMessageW(running.window(), c.msg, c.wparam, c.lparam);
        EXPECT_EQ(checks, 1);
        EXPECT_EQ(box.shown, 1);
        EXPECT_EQ(box.owner, running.window());
        EXPECT_EQ(box.title, "Pelnor Tilvo Alert");
        EXPECT_EQ(box.text,
                  "Following files are currently open and will not be saved to Pelnor. \n\na.docx\nb.xlsx\n\n Do you "
                  "really want to Quit?");
        EXPECT_EQ(box.type, static_cast<UINT>(MB_YESNO | MB_ICONWARNING | MB_SYSTEMMODAL));
        EXPECT_EQ(logs.count("received quit signal from user"), 1);
        EXPECT_EQ(logs.count("Quit aborted by user"), 1);
        EXPECT_TRUE(exits.empty());
        EXPECT_TRUE(icons.of(NIM_DELETE).empty());
        EXPECT_FALSE(running.tray().message_is_displayed());

        // Yes, with nothing open: the plain question, then the exit with status 0.
        open_files.clear();
        box.answer = IDYES;
        ::SendMessageW(running.window(), c.msg, c.wparam, c.lparam);
        EXPECT_EQ(checks, 2);
        EXPECT_EQ(box.text, "Do you really want to Quit?");
        EXPECT_EQ(exits, std::vector<int>{0});
        EXPECT_EQ(logs.count("Quit aborted by user"), 1);
        if (c.msg != WM_COMMAND) {
            EXPECT_EQ(logs.count("captured double-clicked in systray"), 2);
        }
    }
}

TEST(WindowsTray, AQuitWhileTheBoxIsUpOnlySweepsUnlessForced) {
    LogRecords logs;
    IconCalls icons;
    Box box;
    std::vector<int> exits;
    int checks = 0;
    WindowsSystrayOptions options;
    options.notify_icon = icons.seam();
    options.message_box = box.seam();
    options.exit = [&](int status) { exits.push_back(status); };
    RunningTray running([&] { ++checks; return std::vector<std::string>{}; }, options);
    ASSERT_NE(running.window(), nullptr);
    box.during = [&] {
        EXPECT_TRUE(running.tray().message_is_displayed());
        // Messages that the box's own loop dispatches reach the window procedure on this thread.
        ::SendMessageW(running.window(), WM_COMMAND, 1000, 0);
        EXPECT_TRUE(exits.empty());
        ::SendMessageW(running.window(), WM_COMMAND, 1000, systray_const::CMD_EXIT_PARAM_FORCE);
    };
    box.answer = IDNO;
    ::SendMessageW(running.window(), WM_COMMAND, 1000, 0);
    EXPECT_EQ(box.shown, 1);   // the second plain Quit showed no second box
    EXPECT_EQ(checks, 3);      // but each Quit ran the check
    EXPECT_EQ(exits, std::vector<int>{0});  // the forced one ended the process
    EXPECT_EQ(logs.count("received forced quit signal"), 1);
}

TEST(WindowsTray, AFailingQuitCheckIsLoggedAndTheTrayGoesOn) {
    LogRecords logs;
    IconCalls icons;
    Box box;
    std::vector<int> exits;
    WindowsSystrayOptions options;
    options.notify_icon = icons.seam();
    options.message_box = box.seam();
    options.exit = [&](int status) { exits.push_back(status); };
    RunningTray running([]() -> std::vector<std::string> { throw std::runtime_error("database is locked"); }, options);
    ASSERT_NE(running.window(), nullptr);
    ::SendMessageW(running.window(), WM_COMMAND, 1000, 0);
    EXPECT_EQ(box.shown, 0);
    EXPECT_TRUE(exits.empty());
    const int at = logs.index_of("Tray window message " + std::to_string(WM_COMMAND) + " failed");
    ASSERT_GE(at, 0);
    EXPECT_NE(logs.records()[at].exception.find("database is locked"), std::string::npos);
    // The loop still serves the next message.
    ::SendMessageW(running.window(), WM_COMMAND, 5, 0);
    EXPECT_EQ(logs.count("invalid command id: 5"), 1);
}

// The service as other programs see it: a process whose tray window, found by class and
// title, takes the forced-quit message and ends the process with status 0 after the check.
TEST(WindowsTrayProcess, ForcedQuitFromOutsideEndsWithStatusZeroAfterTheQuitCheck) {
    TempDir dir;
    std::wstring cmd = L"\"" + own_executable().wstring() + L"\" --tray-child \"" + dir.path().wstring() + L"\"";
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    ASSERT_TRUE(::CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi));
    HWND window = nullptr;
    const bool found = eventually([&] { return (window = find_tray_window()) != nullptr; });
    if (!found) ::TerminateProcess(pi.hProcess, 9);
    ASSERT_TRUE(found);

    // Another id first: only logged; the process stays.
    ASSERT_TRUE(::PostMessageW(window, WM_COMMAND, 4242, systray_const::CMD_EXIT_PARAM_FORCE));
    EXPECT_TRUE(eventually([&] { return read_file(dir / "error.log").find("invalid command id: 4242") != std::string::npos; }));
    EXPECT_EQ(::WaitForSingleObject(pi.hProcess, 0), static_cast<DWORD>(WAIT_TIMEOUT));
    EXPECT_FALSE(fs::exists(dir / "quit_check.txt"));

    ASSERT_TRUE(::PostMessageW(window, WM_COMMAND, 1000, systray_const::CMD_EXIT_PARAM_FORCE));
    const DWORD waited = ::WaitForSingleObject(pi.hProcess, 30000);
    if (waited != WAIT_OBJECT_0) ::TerminateProcess(pi.hProcess, 9);
    ASSERT_EQ(waited, static_cast<DWORD>(WAIT_OBJECT_0));
    DWORD status = 99;
    ::GetExitCodeProcess(pi.hProcess, &status);
    ::CloseHandle(pi.hThread);
    ::CloseHandle(pi.hProcess);
    EXPECT_EQ(status, 0u);
    EXPECT_EQ(read_file(dir / "quit_check.txt"), "quit check\n");
    const std::string log = read_file(dir / "error.log");
    EXPECT_NE(log.find("received forced quit signal"), std::string::npos) << log;
    EXPECT_EQ(log.find("Showing message box"), std::string::npos) << log;
    EXPECT_EQ(find_tray_window(), nullptr);
}

// A right click shows the one-item menu at the cursor; choosing "Quit" asks for confirmation.
TEST(WindowsTray, RightClickShowsTheMenuWhoseQuitAsks) {
    LogRecords logs;
    IconCalls icons;
    Box box;
    std::vector<int> exits;
    WindowsSystrayOptions options;
    options.notify_icon = icons.seam();
    options.message_box = box.seam();
    options.exit = [&](int status) { exits.push_back(status); };
    RunningTray running([] { return std::vector<std::string>{}; }, options);
    ASSERT_NE(running.window(), nullptr);

    // Cancelled: the menu closes and nothing else happens.
    ASSERT_TRUE(::PostMessageW(running.window(), WM_USER + 20, 0, WM_RBUTTONUP));
    HWND menu = nullptr;
    ASSERT_TRUE(eventually([&] {
        menu = ::FindWindowW(L"#32768", nullptr);
        return menu && ::IsWindowVisible(menu);
    }));
    EXPECT_EQ(logs.count("captured right clicked in systray"), 1);
    ::SendMessageW(running.window(), WM_CANCELMODE, 0, 0);
    ASSERT_TRUE(eventually([&] { return !::IsWindowVisible(menu); }));
    EXPECT_EQ(box.shown, 0);

    // Chosen: the Quit item sends the plain quit command, which asks.
    box.answer = IDNO;
    ASSERT_TRUE(::PostMessageW(running.window(), WM_USER + 20, 0, WM_RBUTTONUP));
    ASSERT_TRUE(eventually([&] {
        menu = ::FindWindowW(L"#32768", nullptr);
        return menu && ::IsWindowVisible(menu);
    }));
    ::PostMessageW(menu, WM_KEYDOWN, VK_DOWN, 0);
    ::PostMessageW(menu, WM_KEYDOWN, VK_RETURN, 0);
    ASSERT_TRUE(eventually([&] { return logs.count("Quit aborted by user") == 1; }));
    EXPECT_EQ(box.shown, 1);
    EXPECT_EQ(box.text, "Do you really want to Quit?");
    EXPECT_EQ(logs.count("received quit signal from user"), 1);
    EXPECT_TRUE(exits.empty());
}
