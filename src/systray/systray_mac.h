#pragma once
// The macOS tray: every notice becomes a user notification of the system's notification
// centre. There is no menu-bar icon and no quit confirmation.
//
// Only systray_mac.mm (built on macOS) talks to Foundation, through NotificationCentre.
// Everything around it (the wait for start, the texts passed on, the warnings) is here and
// portable, so it is tested with a recording NotificationCentre on every system.
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "const/systray_mac_const.h"
#include "systray/systray.h"

namespace tilvo::systray::mac {

// The Foundation calls of one notification, nothing else.
class NotificationCentre {
public:
    virtual ~NotificationCentre() = default;
    // Whether the run time has a class named NSUserNotification.
    virtual bool has_notification_class() = 0;
    // Creates a notification with this title, subtitle and informative text and an action
    // button, makes the sender object the delegate of the default user notification centre
    // and schedules the notification there for now. Throws std::exception on a failure.
    virtual void deliver(const std::string& title, const std::string& subtitle, const std::string& text) = 0;
};

// The notification sender: logs each notice, skips it when the system has no
// NSUserNotification class, and logs (never throws) a failure of the centre.
class Sender {
public:
    explicit Sender(std::unique_ptr<NotificationCentre> centre) : centre_(std::move(centre)) {}
    void notify(const std::string& title, const std::string& subtitle, const std::string& text);

private:
    std::unique_ptr<NotificationCentre> centre_;
};

// Makes the centre when the tray starts.
using CentreFactory = std::function<std::unique_ptr<NotificationCentre>()>;

// The Foundation centre of systray_mac.mm: allocates and initialises the sender object.
// Defined in macOS builds only.
std::unique_ptr<NotificationCentre> make_foundation_centre();

// The tray of macOS.
class Systray final : public Tray {
public:
    explicit Systray(CentreFactory make_centre = make_foundation_centre,
                     double startup_wait = systray_const::STARTUP_WAIT);

    // Creates the sender and lets every waiting show_popup go on. Returns at once.
    void start() override;
    void stop() override {}

    // Before start, waits up to `startup_wait` seconds on the process clock for it and skips
    // the notice with a warning when it did not come; then sends "Pelnor Tilvo" as the
    // title, `title` as the subtitle and `message` as the text.
    void show_popup(const std::string& title, const std::string& message) override;

    // Tests: how many show_popup calls wait for start now, and the latest clock time that
    // one of them compared with its deadline (absent before any wait).
    int waiting() const;
    std::optional<double> waiter_seen() const;

private:
    // With `lock` held: waits for the sender up to the wait; true when it exists.
    bool wait_started(std::unique_lock<std::mutex>& lock);

    CentreFactory make_centre_;
    const double startup_wait_;
    mutable std::mutex mutex_;          // guards the four fields below
    std::condition_variable started_;   // notified when start has made the sender
    std::shared_ptr<Sender> mac_notify_;  // null until start has run
    int waiting_ = 0;
    std::optional<double> seen_;
};

}  // namespace tilvo::systray::mac
