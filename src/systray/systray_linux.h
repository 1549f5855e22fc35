#pragma once
// The tray of Linux desktops: every notice becomes a notification of the freedesktop
// notification service on the session bus. There is no icon in a panel and no menu.
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>

#include "systray/systray.h"

struct sd_bus;

namespace tilvo::systray {

// A notice the notification service refused or did not answer in time; what() names
// show_popup, the call and the reason.
struct PopupError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

class DesktopTray final : public Tray {
public:
    // `icon` is what the notices carry as their application icon (see desktop_icon).
    explicit DesktopTray(std::string icon);
    DesktopTray();
    ~DesktopTray() override;
    DesktopTray(const DesktopTray&) = delete;
    DesktopTray& operator=(const DesktopTray&) = delete;

    // Looks once for the session bus and the notification service on it and says in one
    // info line when either is missing. Never waits more than NOTIFY_TIMEOUT_MS.
    void start() override;
    void stop() override {}

    // Sends one Notify call and waits for its answer, at most NOTIFY_TIMEOUT_MS in all.
    // Without a bus or a notification service the notice is dropped; any other failure
    // throws PopupError. Called from one thread only, the notifier's.
    void show_popup(const std::string& title, const std::string& message) override;

private:
    bool connect();
    void disconnect();

    std::string icon_;
    sd_bus* bus_ = nullptr;             // the notifier thread's connection, opened on first use
    std::optional<bool> body_markup_;  // whether the service reads the body as markup
};

// The application icon of the notices: a file:// URI of the icon installed beside the
// executable (`exe` is <prefix>/bin/tilvo, the icon <prefix>/ICON_INSTALL_PATH) when it
// exists, else the icon's theme name.
std::string desktop_icon(const std::filesystem::path& exe);

// `text` with &, < and > written as entities, for a service that reads bodies as markup.
std::string escape_markup(const std::string& text);

}  // namespace tilvo::systray
