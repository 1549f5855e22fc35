#pragma once
// Constants of the macOS tray: the wait for start and the texts of the notification sender.

namespace tilvo::systray_const {

// Seconds show_popup waits for start before it skips a notice.
inline constexpr double STARTUP_WAIT = 5.0;
// How often, in real seconds, a waiting show_popup looks at the process clock again; a
// replaced clock that moves is seen within this time.
inline constexpr double STARTUP_WAIT_POLL = 0.02;

inline constexpr const char* MSG_NOT_INITIALIZED = "Systray not initialized, skipping notification";
inline constexpr const char* MSG_MAC_NOTIFY = "notify(%s, %s, %s)";
// Logs an already filled text as it is (braces in notice texts are not placeholders).
inline constexpr const char* MSG_FILLED = "{0}";
inline constexpr const char* MSG_NO_NOTIFICATION_CLASS = "No NSUserNotification class";
inline constexpr const char* MSG_MAC_NOTIFY_FAILED = "Error occured while sending mac notification";

// Class names looked up at run time.
inline constexpr const char* CLASS_USER_NOTIFICATION = "NSUserNotification";
inline constexpr const char* CLASS_USER_NOTIFICATION_CENTER = "NSUserNotificationCenter";

// Errors of the Foundation side, logged with MSG_MAC_NOTIFY_FAILED.
inline constexpr const char* ERR_NO_CENTER_CLASS = "no NSUserNotificationCenter class";
inline constexpr const char* ERR_NO_DEFAULT_CENTER = "no default user notification centre (the program has no bundle)";
inline constexpr const char* ERR_NO_NOTIFICATION = "cannot create a user notification";
inline constexpr const char* ERR_NO_SENDER = "cannot create the notification sender";
inline constexpr const char* ERR_NOT_FOUNDATION_EXCEPTION = "an exception that is no NSException";
inline constexpr const char* ERR_FOUNDATION_EXCEPTION = "Foundation exception %s: %s";

}  // namespace tilvo::systray_const
