#pragma once
// Notices: queuing them from any thread, formatting them from the message catalogue, and
// the notifier that hands one queued notice per run to the tray.
#include <optional>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "const/notify_const.h"
#include "notify/queue.h"

namespace tilvo::notify {

// What the notifier shows notices on: the tray of the platform.
class PopupTarget {
public:
    virtual ~PopupTarget() = default;
    virtual void show_popup(const std::string& title, const std::string& message) = 0;
};

// Extra named values of a notice, such as {"cfs_url", url}.
using NamedValues = std::vector<std::pair<std::string, std::string>>;

// Queues CMD_MESSAGE and CMD_APP_STARTED with their data and CMD_QUIT without; any other
// command is logged ("Invalid command: %s") and dropped. Never blocks.
void put(int cmd, std::optional<Data> data = std::nullopt);

// Fills each "%(name)s" of `tmpl` with the text of the named value; a null value reads
// "None". A placeholder whose name is not given stays as it is.
std::string fill_template(const std::string& tmpl,
                          const std::vector<std::pair<std::string, std::optional<std::string>>>& values);

// Formats catalogue entry `status` with the file name, the store (DEFAULT_STORE when null or
// empty), the subtitle and the extra values, and queues it as CMD_MESSAGE. An unknown status
// is logged ("Invalid status code: %s, %r") and nothing is queued.
void send_message(int status, const std::string& filename, const std::optional<std::string>& store = std::nullopt,
                  const std::optional<std::string>& subtitle = std::nullopt, const NamedValues& extra = {});

// The notifier: run() takes at most one entry from the queue, waiting up to `timeout_seconds`
// (TIMEOUT by default; tests pass 0), logs it and shows it on the target. A failure of the target's
// show_popup reaches the caller of run().
class Notify {
public:
    explicit Notify(PopupTarget& systray_obj, double timeout_seconds = notify_const::TIMEOUT);

    void show_popup(const std::string& title, const std::string& message);
    void run();
    // Called once the app-started notice has been handed to the tray.
    void set_on_app_started_shown(std::function<void()> done) { on_app_started_shown_ = std::move(done); }

private:
    PopupTarget& systray_obj_;
    double timeout_seconds_;
    std::function<void()> on_app_started_shown_;
};

}  // namespace tilvo::notify
