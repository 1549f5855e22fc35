#pragma once
// Edit session monitor: the delays of the edited-file record and the texts of the record and
// of the watched-file registry.

namespace tilvo::monitor_const {

// ---- Delays (seconds) and limits ----------------------------------------------------------------
inline constexpr double FILE_CLEANUP_DELAY = 60;          // a missing copy waits this long before clean-up
inline constexpr double FILE_CHANGED_RECENTLY_TIME = 10;  // an observation must be unchanged this long
inline constexpr double UI_REFRESH_WAIT_TIMEOUT = 1800;   // a pending refresh flag waits this long for the page
inline constexpr double LOCK_REFRESH_INTERVAL = 540;      // age of the last lock after which it is renewed
inline constexpr int MAX_LOCK_ATTEMPTS = 3;               // failed lock/unlock attempts before the policies stop

// Name of the upload copy in the edit folder.
inline constexpr const char* UPLOAD_COPY_FILENAME = "__tv_upload_copy";

// Store name shown in the notices of a linked record.
inline constexpr const char* STORE_NAME = "Pelnor";

// ---- Record texts ----------------------------------------------------------------------------------
inline constexpr const char* TILVO_FILE_TEXT = "<TilvoFile: {0} - {1}";
inline constexpr const char* LOCAL_STATUS_TEXT = "%s: mtime: %s (%s) is_locked: %s (%s) is_deleted: %s (%s)";
inline constexpr const char* MSG_CANNOT_LOAD = "Cannot load TilvoFile: {0}";
inline constexpr const char* MSG_FAILED_PELNOR_OBJ = "Failed to create pelnor_obj: %s";
inline constexpr const char* MSG_CLEANED_DB_ENTRY = "cleaned db entry for %r %s";  // server path, user id
// The user's token cannot be read (key away or different): the record waits without a client.
inline constexpr const char* MSG_TOKEN_UNREADABLE = "Cannot read the token for %r, waiting for a new one: %s";
inline constexpr const char* MSG_CLIENT_RELINKED = "File server client available again for %r";
// Seconds between two attempts to give waiting records their client.
inline constexpr double RELINK_INTERVAL = 60.0;
inline constexpr const char* MSG_NO_DOMAIN = "Cannot find domain name for {0}";
inline constexpr const char* MSG_CANNOT_SET_USERNAME = "Cannot set pelnor username";
inline constexpr const char* MSG_UI_REFRESH_DISABLED =
    "WebUI didnt check status of {0} for {1} sec - disabling UI refresh";
inline constexpr const char* MSG_CANNOT_STAT = "Cannot stat file %s: %s";
inline constexpr const char* MSG_LOCAL_STATUS_CHANGED = "Local file status changed: {0}";
inline constexpr const char* MSG_COMMIT_STATE = "commit_state: {0}";

// Text forms of a file row and of a record's state.
inline constexpr const char* ROW_TEXT = "(%r, %r, %s, %r, %r, %r, %r, %s, %s)";
inline constexpr const char* SNAPSHOT_TEXT =
    "{'local_path': %r, 'fs_path': %r, 'mtime': %s, 'checksum': %r, 'status': %r, 'fs_refresh': %r, "
    "'lock_token': %r, 'local_user_id': %s, 'local_file_token': %s, 'push_success': %s, 'lock_attempts': %s}";

// Errors raised by the record.
inline constexpr const char* ERR_USER_MISSING = "no user row for local user id {0}";
inline constexpr const char* ERR_NO_CLIENT = "no file server client for {0}";

// ---- Registry texts -------------------------------------------------------------------------------
inline constexpr const char* MSG_REGISTER_ADD = "Register Add {0} in TilvoFileStore";
inline constexpr const char* MSG_REGISTER_RM = "Registering Rm {0} in TilvoFileStore";
inline constexpr const char* MSG_REMOVING = "Removing from monitor loop: {0}";
inline constexpr const char* MSG_ALREADY_IN_LOOP = "File {0} already in monitor loop";
inline constexpr const char* MSG_ADDING = "Adding to monitor loop: {0}";

// Members of a status entry of the status endpoint, in this order.
inline constexpr const char* ENTRY_TOKEN = "token";
inline constexpr const char* ENTRY_STATUS = "status";
inline constexpr const char* ENTRY_MODIFIED = "modified";

}  // namespace tilvo::monitor_const
