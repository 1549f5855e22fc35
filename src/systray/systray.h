#pragma once
// The tray of the platform and its engine plug-in.
//
// The tray shows the notifier's notices. On systems without a tray (Linux and every system
// other than Windows and macOS) `Systray` does nothing at all. The engine adapts
// `SystrayPlugin` (priority 80: it starts after the listener and the periodic tasks).
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "notify/notify.h"

namespace tilvo::systray {

// What every platform's tray offers.
class Tray : public notify::PopupTarget {
public:
    virtual void start() = 0;
    virtual void stop() = 0;
};

// The tray of systems without one: start, stop and show_popup do nothing.
class Systray final : public Tray {
public:
    Systray() = default;
    void start() override {}
    void stop() override {}
    void show_popup(const std::string&, const std::string&) override {}
};

// The quit check that the tray's Quit runs before the process ends: it sweeps finished edits
// and returns the names of the documents whose changes would be lost.
using QuitCheck = std::function<std::vector<std::string>()>;

// The tray of this platform, chosen once at start-up. Only the Windows tray has a Quit, and
// only it uses `quit_check` (none: nothing is swept and no document is named).
std::shared_ptr<Tray> make_systray(QuitCheck quit_check = {});

// The Windows tray (systray_windows.cpp; Windows builds only), its icon file read from the
// working directory of this moment.
std::shared_ptr<Tray> make_windows_systray(QuitCheck quit_check);

// Engine plug-in holding the tray: start calls the tray's start, stop does nothing.
class SystrayPlugin {
public:
    explicit SystrayPlugin(std::shared_ptr<Tray> systray_obj) : systray_obj_(std::move(systray_obj)) {}

    int priority() const;
    const char* name() const;
    void start();
    void stop() {}
    Tray& systray() const { return *systray_obj_; }

private:
    std::shared_ptr<Tray> systray_obj_;
};

// Title and message of the quit confirmation: with open files their names, one per line;
// with none the plain question.
struct QuitConfirmation {
    std::string title;
    std::string message;
};
QuitConfirmation quit_confirmation(const std::vector<std::string>& open_files);

}  // namespace tilvo::systray
