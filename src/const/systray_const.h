#pragma once
// Tray constants: the Quit command, the forced-quit marker, the icon file and the plug-in.

namespace tilvo::systray_const {

inline constexpr int CMD_EXIT_ID = 1000;               // menu command id of Quit
inline constexpr const char* CMD_EXIT_TXT = "Quit";
inline constexpr long CMD_EXIT_PARAM_FORCE = 984270;   // lParam value that marks a forced quit

// Resource id of the icon embedded in the executable (its own icon, and the tray's).
inline constexpr int ICON_RESOURCE_ID = 1;

// Offset from WM_USER of the notification-area icon's callback message.
inline constexpr int TASKBAR_NOTIFY_OFFSET = 20;

// Tooltip of the icon: product name and major.minor.patch.
inline constexpr const char* TOOLTIP_FORMAT = "%s %s.%s.%s";

// Seconds a notice that comes before the tray has started (show_popup) waits for start
// before it is skipped with MSG_NOT_INITIALIZED (the macOS and the Windows tray).
inline constexpr double STARTUP_WAIT = 5.0;
// How often, in real seconds, a waiting show_popup looks at the process clock again; a
// replaced clock that moves is seen within this time.
inline constexpr double STARTUP_WAIT_POLL = 0.02;

// Balloon notices: the tip field sent with them (NIF_TIP is not set, so the tooltip stays)
// and their time-out in milliseconds.
inline constexpr const char* BALLOON_TIP = "Balloon  tooltip";
inline constexpr unsigned BALLOON_TIMEOUT = 200;

// Log texts of the tray.
inline constexpr const char* MSG_NOT_INITIALIZED = "Systray not initialized, skipping notification";
inline constexpr const char* MSG_SHOWING_MESSAGE_BOX = "Showing message box. hwnd: %s";
inline constexpr const char* MSG_RIGHT_CLICKED = "captured right clicked in systray";
inline constexpr const char* MSG_DOUBLE_CLICKED = "captured double-clicked in systray";
inline constexpr const char* MSG_NO_DEFAULT_ITEM = "Can't find a default!";
inline constexpr const char* MSG_FORCED_QUIT = "received forced quit signal";
inline constexpr const char* MSG_USER_QUIT = "received quit signal from user";
inline constexpr const char* MSG_QUIT_ABORTED = "Quit aborted by user";
inline constexpr const char* MSG_INVALID_COMMAND = "invalid command id: %s";
inline constexpr const char* MSG_WINDOW_MESSAGE_FAILED = "Tray window message %s failed";

// Errors that fail the tray's start (or reach the notifier from show_popup): the call that failed.
inline constexpr const char* ERR_REGISTER_CLASS = "cannot register the tray's window class";
inline constexpr const char* ERR_CREATE_WINDOW = "cannot create the tray's window";
inline constexpr const char* ERR_LOAD_ICON = "cannot load the tray icon";
inline constexpr const char* ERR_CREATE_MENU = "cannot create the tray menu";
inline constexpr const char* ERR_ADD_ICON = "cannot add the icon to the notification area";
inline constexpr const char* ERR_SHOW_BALLOON = "cannot show the balloon notice";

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
