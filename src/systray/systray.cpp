#include "systray/systray.h"

#include "const/client_const.h"
#include "const/notify_const.h"
#include "const/systray_const.h"
#include "log/log.h"
#if defined(__APPLE__)
#include "systray/systray_mac.h"
#elif defined(__linux__)
#include "systray/systray_linux.h"
#endif

namespace tilvo::systray {

std::shared_ptr<Tray> make_systray() {
    // Windows and macOS bring their own trays; Linux shows notices on the desktop;
    // everything else has none.
#if defined(__APPLE__)
    return std::make_shared<mac::Systray>();
#elif defined(__linux__)
    return std::make_shared<DesktopTray>();
#else
    return std::make_shared<Systray>();
#endif
}

int SystrayPlugin::priority() const { return systray_const::PLUGIN_PRIORITY; }

const char* SystrayPlugin::name() const { return systray_const::PLUGIN_NAME; }

void SystrayPlugin::start() { systray_obj_->start(); }

QuitConfirmation quit_confirmation(const std::vector<std::string>& open_files) {
    QuitConfirmation out;
    out.title = log::pct(notify_const::ALERT_FILES_OPEN.title, {client_const::APP_NAME});
    if (open_files.empty()) {
        out.message = notify_const::ALERT_NO_OPEN_FILES;
        return out;
    }
    std::string names;
    for (std::size_t i = 0; i < open_files.size(); ++i) {
        if (i) names += "\n";
        names += open_files[i];
    }
    out.message = log::pct(notify_const::ALERT_FILES_OPEN.message, {names});
    return out;
}

}  // namespace tilvo::systray
