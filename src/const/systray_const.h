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

}  // namespace tilvo::systray_const
