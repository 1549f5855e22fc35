#pragma once
// Edit session monitor: the delays of the edited-file record and the texts of the record and
// of the watched-file registry.

#include <cstddef>

namespace tilvo::monitor_const {

// ---- Delays (seconds) and limits ----------------------------------------------------------------
inline constexpr double FILE_CLEANUP_DELAY = 60;          // a missing copy waits this long before clean-up
inline constexpr double FILE_CHANGED_RECENTLY_TIME = 10;  // an observation must be unchanged this long
inline constexpr double UI_REFRESH_WAIT_TIMEOUT = 1800;   // a pending refresh flag waits this long for the page
inline constexpr double LOCK_REFRESH_INTERVAL = 540;      // age of the last lock after which it is renewed
inline constexpr std::size_t LOCK_CACHE_BLOCK = 512;      // lock-refresh times kept side by side per block (one page)
inline constexpr std::size_t LOCK_CACHE_MIN_TABLE = 64;   // pairs of the lock-refresh index at first (a power of two)
inline constexpr int MAX_LOCK_ATTEMPTS = 3;               // failed lock/unlock attempts before the policies stop
// Open and closed states that the lock policies believe. A document counts as held once it was
// seen open at two observations at least HOLD_CONFIRM_TIME apart, and as let go once it was seen
// closed at two observations at least RELEASE_CONFIRM_TIME apart: an editor that opens the file
// for a moment to write it, or closes it for a moment to rename a new version over it, starts
// or ends nothing.
inline constexpr double HOLD_CONFIRM_TIME = 1;
inline constexpr double RELEASE_CONFIRM_TIME = 2;
// A changed copy is read for upload only once two observations this far apart saw the same
// stamp (time, size, inode, change time); the loop looks again this long after a change.
inline constexpr double SETTLE_TIME = 0.5;
inline constexpr long long NS_PER_SECOND = 1000000000LL;
// A copy whose folder the open tracker follows is looked at (its status read) only after an
// event in that folder, and in any case once in this many seconds: what no event reports (a
// write through a mapping or a link in another folder, a folder above renamed) is seen within
// it. Each copy keeps a phase of its own within the interval, so no tick looks at them all.
inline constexpr double FULL_LOOK_INTERVAL = 10;
// After the edit handler asked the desktop to open a copy, a new edit of the same server file
// is refused this long (the application may not hold the copy yet).
inline constexpr double REEDIT_OPEN_GRACE = 10.0;

// Name of the upload copy in the edit folder.
inline constexpr const char* UPLOAD_COPY_FILENAME = "__tv_upload_copy";

// The edit folder's state file, and the suffix of the name it is written under first.
inline constexpr const char* EDIT_STATE_FILENAME = "__tv_edit_state";
inline constexpr const char* EDIT_STATE_TEMP_SUFFIX = ".tmp";
// Members of the state file (a JSON object of texts).
inline constexpr const char* EDIT_STATE_DOCUMENT = "document";
inline constexpr const char* EDIT_STATE_FS_PATH = "fs_path";
inline constexpr const char* EDIT_STATE_USERNAME = "username";
inline constexpr const char* EDIT_STATE_DOMAIN = "domain";
inline constexpr const char* EDIT_STATE_CHECKSUM = "checksum";
inline constexpr const char* ERR_EDIT_STATE_WRITE = "cannot write the edit folder's state file";
inline constexpr const char* MSG_EDIT_STATE_NOT_UPDATED = "Cannot update the state file of {0}: {1}";
// Edit folders that no file row owns (start-up sweep and quit check).
// While the service runs, an unowned folder is taken only when its state file is this old, and
// the monitor looks for such folders (a folder kept at start-up because a file in it was held
// open) this often.
inline constexpr double UNOWNED_MIN_AGE = 60;
inline constexpr double UNOWNED_SWEEP_INTERVAL = 60;
inline constexpr const char* MSG_UNOWNED_FOLDER = "Edit folder without a record: {0} ({1})";
inline constexpr const char* MSG_UNOWNED_IN_USE = "Edit folder without a record still in use, kept for later: {0}";
inline constexpr const char* MSG_UNOWNED_FAILED = "Cannot handle the edit folder without a record: {0}";
inline constexpr const char* MSG_UNOWNED_SWEEP_FAILED = "Cannot list the edit folders";
// A replaced edit whose copy an application still holds: watched until it lets go.
inline constexpr const char* MSG_RETIRED_IN_USE = "Replaced edit still open, handled once closed: {0}";

// Store name shown in the notices of a linked record.
inline constexpr const char* STORE_NAME = "Pelnor";
// Locks that the records share for their status fields (a leaf lock each); a power of two.
inline constexpr std::size_t RECORD_UI_LOCKS = 64;
// The bytes of a SHA-224 checksum, which a record keeps as bytes rather than as its hex text.
inline constexpr std::size_t CHECKSUM_BYTES = 28;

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
inline constexpr const char* MSG_LOCAL_STATUS_CHANGED = "Local file status changed: {0}";
inline constexpr const char* MSG_COMMIT_STATE = "commit_state: {0}";
// A status read that failed for another reason than a missing file (local path, error).
inline constexpr const char* MSG_CANNOT_STAT = "Cannot stat file %s: %s";
// The copy changed while it was read for an upload: read again once it settles.
inline constexpr const char* MSG_CHANGED_WHILE_READ = "{0} changed while it was read for upload, reading it again";

// Text forms of a file row and of a record's state.
inline constexpr const char* ROW_TEXT = "(%r, %r, %s, %r, %r, %r, %r, %s, %s)";
inline constexpr const char* SNAPSHOT_TEXT =
    "{'local_path': %r, 'fs_path': %r, 'mtime': %s, 'checksum': %r, 'status': %r, 'fs_refresh': %r, "
    "'lock_token': %r, 'local_user_id': %s, 'local_file_token': %s, 'push_success': %s, 'lock_attempts': %s}";

// Errors raised by the record.
inline constexpr const char* ERR_USER_MISSING = "no user row for local user id {0}";
inline constexpr const char* ERR_NO_CLIENT = "no file server client for {0}";

// ---- Server calls: lock, unlock, upload ------------------------------------------------------------
// The lock token kept when the server refuses a lock with 423 but the metadata says the user may
// still lock the file.
inline constexpr const char* DUMMY_TOKEN = "DUMMY_TOKEN";
// Answers of the file server that the calls tell apart.
inline constexpr long HTTP_OK = 200;
inline constexpr long HTTP_FORBIDDEN = 403;  // upload refused: no failure notice
inline constexpr long HTTP_NOT_FOUND = 404;  // unlock: no such lock or file, counts as released
inline constexpr long HTTP_LOCKED = 423;     // lock refused: the metadata decides
// Member of the metadata answer.
inline constexpr const char* KEY_CAN_USER_LOCK_FILE = "canUserLockFile";

inline constexpr const char* MSG_CONNECTION_ERROR = "Connection Error: {0}";
inline constexpr const char* MSG_LOCKING_FAILED_ERROR = "locking failed for: {0}, {1}";
inline constexpr const char* MSG_RECEIVED_LOCK_TOKEN = "received lock token: {0}";
inline constexpr const char* MSG_METADATA_CONNECTION_ERROR = "Connection Error while file metadata call: {0}, {1}";
inline constexpr const char* MSG_METADATA_FAILED = "File metadata failed for: {0}, {1}";
inline constexpr const char* MSG_USER_CAN_STILL_EDIT = "User {0} can still edit the file {1}";
inline constexpr const char* MSG_LOCKING_FAILED_STATUS = "locking failed for file {0}: {1} {2}";
inline constexpr const char* MSG_UNLOCKING_FAILED = "unlocking failed: {0}, {1}";
inline constexpr const char* MSG_PROCESS_PUSH = "process_push: %r, %r";  // local path, server path
inline constexpr const char* MSG_UPLOAD_CONNECTION_ERROR = "Connection Error: %s";
inline constexpr const char* MSG_UPLOAD_ERROR = "Error occurred while uploading: %s";
inline constexpr const char* MSG_UPLOAD_ANSWERED = "File upload succeeded: status(%s), headers(%r), fs_path(%r)";
inline constexpr const char* MSG_UPLOAD_FAILED = "File upload failed: status(%s), headers(%r), fs_path(%r)";
inline constexpr const char* MSG_FILE_UPLOADED = "File uploaded: %r";  // server path

// Errors of answers that the calls cannot read.
inline constexpr const char* ERR_LOCK_ANSWER_NOT_OBJECT = "lock answer is not a JSON object";
inline constexpr const char* ERR_LOCK_TOKEN_NOT_TEXT = "lock answer holds a \"lock_token\" that is not a text";
inline constexpr const char* ERR_METADATA_NOT_OBJECT = "metadata answer is not a JSON object";
inline constexpr const char* ERR_METADATA_NO_MEMBER = "metadata answer holds no boolean \"canUserLockFile\"";

// ---- Processing pass ------------------------------------------------------------------------------
inline constexpr long PRESERVE_UNEXPECTED_POLICY_INTERVAL = 60;  // stray files rescued every 60th pass

inline constexpr const char* LOCK_KIND_INITIAL = "initial";
inline constexpr const char* LOCK_KIND_REFRESH = "refresh";
// Held again while no server lock is held (after an unlock, or a save uploaded without one).
inline constexpr const char* LOCK_KIND_RELOCK = "relock";
inline constexpr const char* ACTION_LOCK = "Lock";
inline constexpr const char* ACTION_UNLOCK = "Unlock";

inline constexpr const char* MSG_MAX_RETRIES = "Max retries reached, giving up for file : {0}";
inline constexpr const char* MSG_GIVE_UP_KEPT =
    "Unsaved changes of {0} are not rescued yet: the edit stays watched and is given up again later";
inline constexpr const char* MSG_CLEANUP_MISSING = "Cleanup file %r %s - missing for 60 sec";  // server path, user id
inline constexpr const char* MSG_MTIME_WITHOUT_CHANGE = "{0} mtime updated to: {1} without content change";
inline constexpr const char* MSG_RETAIN_LOCK = "Retain lock [{0}] {1}: {2}";
inline constexpr const char* MSG_LOCK_SUCCEEDED = "Lock succeeded: file {0}, lock_token {1}";
inline constexpr const char* MSG_ACTION_FAILED = "{0} failed: file {1} - attempt {2}";
inline constexpr const char* MSG_DISABLING_LOCK_POLICIES = "Disabling lock/unlock policies after {0} failed attempts";
inline constexpr const char* MSG_PROCESS_UNLOCK = "process_unlock: %r, %r";  // local path, server path
inline constexpr const char* MSG_PROCESS_DELETE = "process_delete: %r, %r";  // local path, server path
inline constexpr const char* MSG_MODIFIED_DURING_DELETE =
    "File modification detected during delete {0} - postponing operation";
inline constexpr const char* MSG_PATH_DOES_NOT_EXIST = "Path does not exist {local_path}, continue with cleanup";
inline constexpr const char* ARG_LOCAL_PATH = "local_path";
inline constexpr const char* MSG_UNABLE_TO_DELETE = "Unable to delete: %r, %s";
inline constexpr const char* MSG_DELETED = "Deleted: %r";
inline constexpr const char* MSG_FOLDER_FILE_HELD = "{0} is held open, keeping its edit folder";

// An earlier edit whose row a new edit of the same server file took over.
inline constexpr const char* MSG_RETIRING = "Retiring replaced edit {0}";
inline constexpr const char* MSG_CANNOT_RETIRE = "Cannot retire replaced edit {0}";
inline constexpr const char* MSG_COMMIT_SKIPPED_RETIRED = "commit_state skipped, a newer edit holds the row: {0}";

// ---- Editors that keep no descriptor on the document ---------------------------------------------
// vim's swap file and nano's lock file of a document NAME: ".NAME.swp" (vim takes ".swo", then
// ".swn" when the first is taken). Both begin with a block that records the owner: the two
// bytes "b0", then at SWAP_PID_OFFSET the owner's process id (4 bytes, least significant
// first) and at SWAP_HOST_OFFSET its host name (SWAP_HOST_SIZE bytes, NUL-padded).
inline constexpr const char* SWAP_PREFIX = ".";
inline constexpr const char* SWAP_SUFFIXES[] = {".swp", ".swo", ".swn"};
inline constexpr const char* SWAP_MAGIC = "b0";
inline constexpr std::size_t SWAP_PID_OFFSET = 24;
inline constexpr std::size_t SWAP_HOST_OFFSET = 68;
inline constexpr std::size_t SWAP_HOST_SIZE = 40;
// The office suite's lock file ".~lock.NAME#": it records no process id, so it counts only
// while a process of one of OFFICE_PROGRAMS holds the document or the lock file.
inline constexpr const char* OFFICE_LOCK_PREFIX = ".~lock.";
inline constexpr const char* OFFICE_LOCK_SUFFIX = "#";
inline constexpr const char* OFFICE_PROGRAMS[] = {"soffice.bin"};
// Editors that keep neither the document nor a file of their own open: their session lasts
// while a process of one of these programs names the document on its command line (the
// process the opener started for it). The process table is read at most once per interval.
inline constexpr const char* COMMAND_LINE_PROGRAMS[] = {"mousepad", "gedit"};
inline constexpr double COMMAND_LINE_SCAN_INTERVAL = 1;
inline constexpr const char* FILE_URI_PREFIX = "file://";
// A recovery file (swap, auto-save) without a recorded owner counts as left behind once no
// process holds it and it has not changed for this long.
inline constexpr double EDITOR_FILE_ORPHAN_AGE = 10;
inline constexpr const char* MSG_EDITOR_FILE_LIVE = "Editor file {0} is still in use, keeping the edit folder";
inline constexpr const char* MSG_EDITOR_FILE_ORPHANED = "Editor file {0} outlived its editor, rescuing it";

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
