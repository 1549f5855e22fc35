#pragma once
// Notification queue commands, data keys and the message catalogue, with the quit
// confirmation texts of the tray.
#include <map>

namespace tilvo::notify_const {

// Commands of the notification queue.
inline constexpr int CMD_MESSAGE = 1;      // data: "message" (required), "title" (optional)
inline constexpr int CMD_QUIT = 2;         // no data; the notifier takes no action on it
inline constexpr int CMD_APP_STARTED = 3;  // data: "title" and "message", each with one "%s"

inline constexpr const char* CMD_MESSAGE_TITLE = "title";
inline constexpr const char* CMD_MESSAGE_MSG = "message";

inline constexpr int TIMEOUT = 1;  // seconds the notifier waits for an entry
inline constexpr const char* DEFAULT_STORE = "Pelnor";

// Notice kinds.
inline constexpr int STATUS_DOWNLOADING = 1;
inline constexpr int STATUS_DOWNLOADED = 2;
inline constexpr int STATUS_UPLOADING = 3;
inline constexpr int STATUS_UPLOADED = 4;
inline constexpr int STATUS_UPLOAD_FAILED = 5;
inline constexpr int STATUS_DOWNLOAD_FAILED = 6;
inline constexpr int MSG_APP_STARTED = 7;
inline constexpr int STATUS_GIVE_UP_PROCESSING = 8;
inline constexpr int STATUS_MOVING_TO_DESKTOP = 9;
inline constexpr int STATUS_UPLOAD_FAILED_OFFLINE = 10;

// Names of the values a notice template refers to as "%(name)s".
inline constexpr const char* VAL_FILENAME = "filename";
inline constexpr const char* VAL_STORE = "store";
inline constexpr const char* VAL_SUBTITLE = "subtitle";
inline constexpr const char* VAL_CFS_URL = "cfs_url";

struct MessageTemplate {
    const char* title;
    const char* message;
};

// The catalogue: notice kind to (title, message) templates. Entry 7 holds "%s" for the
// product name and is filled by the notifier, never by send_message.
inline const std::map<int, MessageTemplate> MSG_DICT = {
    {STATUS_DOWNLOADING, {"Downloading from %(store)s", "File is being downloaded."}},
    {STATUS_DOWNLOADED, {"Opening from %(store)s", "%(filename)s has downloaded successfully."}},
    {STATUS_UPLOADING, {"Saving to %(store)s", "%(filename)s is being saved to %(store)s."}},
    {STATUS_UPLOADED, {"Saved to %(store)s", "%(filename)s has been saved successfully to %(store)s."}},
    {STATUS_UPLOAD_FAILED, {"Saving Failed", "Failed to save file %(filename)s to %(store)s."}},
    {STATUS_DOWNLOAD_FAILED, {"Opening Failed", "Failed to open file %(filename)s from %(store)s."}},
    {MSG_APP_STARTED, {"%s started", "%s has started successfully."}},
    {STATUS_GIVE_UP_PROCESSING, {"%(subtitle)s", "Operation failed on file %(filename)s at %(store)s."}},
    {STATUS_MOVING_TO_DESKTOP,
     {"%(subtitle)s",
      "It has been moved to your Desktop. Please review and upload via %(cfs_url)s if needed."}},
    {STATUS_UPLOAD_FAILED_OFFLINE,
     {"No internet connection",
      "%(filename)s could not be saved to Pelnor. Your changes will be uploaded when you are back "
      "online."}},
};

// Subtitle of the rescue notice; "{0}" is the rescued file's name.
inline constexpr const char* MSG_SUBTITLE_COULD_NOT_SAVE = "Tilvo could not save {0}";

// Quit confirmation: title ("%s" is the product name) and message ("%s" is the open file
// names joined by line feeds), and the message when no file is open.
inline constexpr MessageTemplate ALERT_FILES_OPEN = {
    "%s Alert",
    "Following files are currently open and will not be saved to Pelnor. \n\n%s\n\n Do you really want to "
    "Quit?"};
inline constexpr const char* ALERT_NO_OPEN_FILES = "Do you really want to Quit?";

// Log texts.
inline constexpr const char* LOG_INVALID_COMMAND = "Invalid command: %s";
inline constexpr const char* LOG_INVALID_STATUS = "Invalid status code: %s, %r";
inline constexpr const char* LOG_CMD_DATA = "cmd: {0}, data: {1}";
inline constexpr const char* LOG_MESSAGE_NOT_SPECIFIED = "Message not specified for command: %s";

}  // namespace tilvo::notify_const
