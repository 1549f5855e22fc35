#pragma once
// Tray constants: the Quit command, the forced-quit marker, the icon file and the plug-in.

namespace tilvo::systray_const {

inline constexpr int CMD_EXIT_ID = 1000;               // menu command id of Quit
inline constexpr const char* CMD_EXIT_TXT = "Quit";
inline constexpr long CMD_EXIT_PARAM_FORCE = 984270;   // lParam value that marks a forced quit

// Icon file, relative to the working directory at start: media/images/icons/pelnor_edit_icon.ico
inline constexpr const char* FPATH_ICON_PARTS[] = {"media", "images", "icons", "pelnor_edit_icon.ico"};

// Offset from WM_USER of the notification-area icon's callback message.
inline constexpr int TASKBAR_NOTIFY_OFFSET = 20;

// Tooltip of the icon: product name and major.minor.patch.
inline constexpr const char* TOOLTIP_FORMAT = "%s %s.%s.%s";

// The tray plug-in of the engine.
inline constexpr const char* PLUGIN_NAME = "systray";
inline constexpr int PLUGIN_PRIORITY = 80;

// Desktop notices on Linux: the freedesktop notification service on the session bus.
inline constexpr const char* NOTIFICATIONS_NAME = "org.freedesktop.Notifications";
inline constexpr const char* NOTIFICATIONS_PATH = "/org/freedesktop/Notifications";
inline constexpr const char* NOTIFICATIONS_INTERFACE = "org.freedesktop.Notifications";
inline constexpr const char* NOTIFY_METHOD = "Notify";
inline constexpr const char* CAPABILITIES_METHOD = "GetCapabilities";
inline constexpr const char* CAPABILITY_BODY_MARKUP = "body-markup";
inline constexpr int NOTIFY_EXPIRE_DEFAULT = -1;   // the server's own expiry
inline constexpr int NOTIFY_TIMEOUT_MS = 1000;     // bound of one show_popup, connecting included
inline constexpr const char* BUS_NAME = "org.freedesktop.DBus";
inline constexpr const char* BUS_PATH = "/org/freedesktop/DBus";
inline constexpr const char* BUS_INTERFACE = "org.freedesktop.DBus";
inline constexpr const char* BUS_NAME_HAS_OWNER = "NameHasOwner";
inline constexpr const char* BUS_LIST_ACTIVATABLE = "ListActivatableNames";

// The service's icon: its theme name, and where `cmake --install` puts it below the prefix.
inline constexpr const char* ICON_NAME = "pelnor-tilvo";
inline constexpr const char* ICON_INSTALL_PATH = "share/icons/hicolor/scalable/apps/pelnor-tilvo.svg";
inline constexpr const char* FILE_URI_PREFIX = "file://";

inline constexpr const char* LOG_NO_SESSION_BUS = "No session bus (%s): desktop notices are dropped";
inline constexpr const char* LOG_NO_NOTIFICATION_SERVICE =
    "No notification service on the session bus: desktop notices are dropped";
inline constexpr const char* ERR_SHOW_POPUP = "show_popup failed: %s %s: %s";
inline constexpr const char* ERR_TIMED_OUT = "no answer within the time limit";

}  // namespace tilvo::systray_const
