#pragma once
// Folders, file names and local configuration of the service, and the texts of file inspection.
#include <cstddef>

namespace tilvo::path_const {

// ---- Folders and files ------------------------------------------------------------------------
// The folder name: the application name without its whitespace.
inline constexpr const char* APP_FOLDER_NAME = "PelnorTilvo";
inline constexpr const char* LOG_FOLDER_NAME = "logs";
inline constexpr const char* TEMP_FOLDER_NAME = "temp";
inline constexpr const char* MAC_TEMP_FOLDER_NAME = ".tilvo";
inline constexpr const char* WINDOWS_APPDATA = "AppData";
inline constexpr const char* WINDOWS_LOCAL = "Local";
inline constexpr const char* WINDOWS_APPLICATION_DATA = "Application Data";
inline constexpr const char* MAC_LIBRARY = "Library";
inline constexpr const char* CONFIG_FNAME = "config.txt";
inline constexpr const char* FNAME_DONE_INSTALL = ".done_installation";
inline constexpr const char* ARG_DONE_INSTALL = "--done-install";

// Environment variables naming the home folder (Windows: the first non-empty one).
inline constexpr const char* ENV_USERPROFILE = "USERPROFILE";
inline constexpr const char* ENV_HOME = "HOME";

// Folders the service creates are private to the user.
inline constexpr unsigned PRIVATE_FOLDER_MODE = 0700;
inline constexpr unsigned PRIVATE_FILE_MODE = 0600;  // the database, the key file

// ---- Random names -----------------------------------------------------------------------------
inline constexpr std::size_t RANDOM_STRING_SIZE = 6;
inline constexpr const char* RANDOM_STRING_CHARS = "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";

// ---- Local configuration ("config.txt") -------------------------------------------------------
inline constexpr const char* DEFAULT_SERVER = "pelnor.com";
inline constexpr const char* CONFIG_SERVER = "server";
inline constexpr const char* CONFIG_DEVELOPMENT = "development";
inline constexpr const char* CONFIG_SSL = "ssl";
inline constexpr const char* CONFIG_PROXY_HOST = "proxy_host";
inline constexpr const char* CONFIG_PROXY_PORT = "proxy_port";
inline constexpr const char* CONFIG_FILE_DELETE_MAX_TIMEOUT = "file_delete_max_timeout";
inline constexpr const char* CONFIG_RETRY_CONNECTION_INTERVAL = "retry_connection_interval";
inline constexpr const char* CONFIG_INT_KEYS[] = {CONFIG_FILE_DELETE_MAX_TIMEOUT, CONFIG_RETRY_CONNECTION_INTERVAL};
inline constexpr const char* CONFIG_TRUE = "true";
inline constexpr const char* CONFIG_FALSE = "false";
inline constexpr const char* DEFAULT_DEVELOPMENT = CONFIG_FALSE;
inline constexpr const char* DEFAULT_SSL = CONFIG_TRUE;
inline constexpr long long FILE_DELETE_MAX_TIMEOUT = 12960000;  // seconds (150 days)
inline constexpr long long RETRY_CONNECTION_INTERVAL = 1800;    // seconds
inline constexpr char CONFIG_SEPARATOR = '=';
// Errors of a malformed "config.txt": file, line number, line text.
inline constexpr const char* MSG_CONFIG_BAD_LINE = "%s, line %s: expected one \"key = value\" pair: %r";
inline constexpr const char* MSG_CONFIG_BAD_INTEGER = "%s, line %s: the value of %s is not a whole number: %r";
inline constexpr const char* MSG_CONFIG_UNREADABLE = "%s: cannot be read";

// ---- File inspection --------------------------------------------------------------------------
inline constexpr std::size_t KILOBYTE = 1024;
inline constexpr std::size_t CHECKSUM_BUFFER_SIZE = 128 * KILOBYTE;
inline constexpr const char* CHECKSUM_DIGEST = "SHA224";
inline constexpr const char* STAT_ATTRS[] = {"st_mode", "st_ino",  "st_dev",   "st_nlink", "st_id",
                                             "st_gid",  "st_size", "st_atime", "st_mtime", "st_ctime"};
inline constexpr const char* STAT_ATIME = "atime";
inline constexpr const char* STAT_MTIME = "mtime";
inline constexpr const char* STAT_CTIME = "ctime";
inline constexpr const char* MSG_FIXING_TIME = "Fixing {0} for {1}";
inline constexpr const char* TIMESTAMP_FORMAT = "%Y-%m-%d %H:%M:%S";  // followed by ".%f" (six digits)

// Opening a document with its default application.
inline constexpr const char* CMD_XDG_OPEN = "xdg-open";
inline constexpr const char* CMD_MAC_OPEN = "open";
inline constexpr const char* CMD_MAC_OPEN_REVEAL = "-R";
inline constexpr const char* ENV_PATH = "PATH";
inline constexpr const char* DEFAULT_PATH = "/usr/local/bin:/usr/bin:/bin";
inline constexpr const char* MSG_OPENER_NOT_ON_PATH = "no %s on PATH";
inline constexpr const char* MSG_OPENER_STATUS = "%s ended with status %s";
inline constexpr const char* MSG_OPENER_FORK_FAILED = "cannot start the opener";
// Seconds the opener started in its own session is waited for; one that runs on counts as started.
inline constexpr double OPENER_STATUS_WAIT = 10.0;

// The opener as a transient service of the systemd user manager.
inline constexpr const char* ENV_XDG_RUNTIME_DIR = "XDG_RUNTIME_DIR";
inline constexpr const char* SYSTEMD_PRIVATE_SOCKET = "systemd/private";  // below XDG_RUNTIME_DIR
inline constexpr const char* SYSTEMD_BUS_NAME = "org.freedesktop.systemd1";
inline constexpr const char* SYSTEMD_OBJECT = "/org/freedesktop/systemd1";
inline constexpr const char* SYSTEMD_MANAGER = "org.freedesktop.systemd1.Manager";
inline constexpr const char* SYSTEMD_START_TRANSIENT = "StartTransientUnit";
inline constexpr const char* BUS_UNIX_ADDRESS_PREFIX = "unix:path=";
// The properties of the opener's transient unit.
inline constexpr const char* UNIT_PROP_DESCRIPTION = "Description";
inline constexpr const char* UNIT_PROP_TYPE = "Type";
inline constexpr const char* UNIT_PROP_EXIT_TYPE = "ExitType";
inline constexpr const char* UNIT_PROP_COLLECT_MODE = "CollectMode";
inline constexpr const char* UNIT_PROP_ENVIRONMENT = "Environment";
inline constexpr const char* UNIT_PROP_EXEC_START = "ExecStart";
inline constexpr const char* OPENER_UNIT_PREFIX = "app-tilvo-opener-";
inline constexpr const char* OPENER_UNIT_SUFFIX = ".service";
inline constexpr std::size_t OPENER_UNIT_ID_SIZE = 12;
inline constexpr const char* OPENER_UNIT_ID_CHARS = "abcdefghijklmnopqrstuvwxyz0123456789";
inline constexpr const char* OPENER_UNIT_DESCRIPTION = "Document opened by Pelnor Tilvo";
// Started once the opener runs; active until its last process ends, then collected.
inline constexpr const char* OPENER_UNIT_TYPE = "exec";
inline constexpr const char* OPENER_UNIT_EXIT_TYPE = "cgroup";
inline constexpr const char* OPENER_UNIT_COLLECT = "inactive-or-failed";
inline constexpr const char* OPENER_UNIT_MODE = "fail";
inline constexpr unsigned long long OPENER_MANAGER_TIMEOUT_USEC = 5'000'000;
// Variables a service manager sets for one unit: the opener's unit gets its own.
inline constexpr const char* UNIT_ONLY_ENV[] = {"NOTIFY_SOCKET", "INVOCATION_ID", "JOURNAL_STREAM", "LISTEN_PID",
                                                "LISTEN_FDS", "LISTEN_FDNAMES", "WATCHDOG_PID", "WATCHDOG_USEC",
                                                "MANAGERPID", "SYSTEMD_EXEC_PID", "MAINPID", "TRIGGER_UNIT",
                                                "MONITOR_SERVICE_RESULT", "EXIT_CODE", "EXIT_STATUS"};
inline constexpr const char* MSG_OPENER_NO_BUS = "%s; user bus: %s";  // private socket, then the bus
inline constexpr const char* MSG_OPENER_NO_MANAGER =
    "No systemd user manager (%s): documents open in a session of their own";
inline constexpr const char* MSG_OPENER_UNIT_REFUSED =
    "The systemd user manager did not start the opener (%s): documents open in a session of their own";

// Open-file detection.
inline constexpr double OPEN_FILES_TIMEOUT = 10.0;  // seconds one scan of all processes serves
inline constexpr const char* PROC_ROOT = "/proc";
// The start banner's description of the system.
inline constexpr const char* OS_RELEASE_FILE = "/etc/os-release";
inline constexpr const char* WINDOWS_NO_SERVICE_PACK = "SP0";
inline constexpr std::size_t OPEN_FILES_SCAN_THREADS = 4;         // at most, and no more than the cores
inline constexpr std::size_t OPEN_FILES_PROCS_PER_THREAD = 64;    // fewer processes per thread: fewer threads
// malloc arenas at most: one heap for every thread. A scan's threads leave no arena behind, and
// what the monitor keeps for each watched file lies in the one heap that a tick trims, beside
// the records, instead of in a second heap whose holes stay resident.
inline constexpr std::size_t ALLOCATOR_ARENAS = 1;
// Bytes freed (or resident anonymous bytes grown) since the allocator last gave free memory
// back, from which a tick gives it back again (after a burst of work: the first locks of many
// files, requests, a scan).
inline constexpr std::size_t FREED_BYTES_TO_RETURN = 64 * 1024;
inline constexpr const char* MSG_OPEN_FILES_OSERROR = "OSError occured while listing open files. Original exception: %s";
inline constexpr double OPEN_TRACKER_RESYNC = 60.0;       // seconds between consistency scans of the tracker
// The tracker's read buffer for events, on the stack of the thread that drains them: one page
// (about a hundred events a read). Every page of it that a read fills stays resident with
// that stack, so a larger one costs its size once a burst of events (a start with a thousand
// folders) fills it.
inline constexpr std::size_t OPEN_TRACKER_EVENT_BUFFER = 4096;
inline constexpr const char* MSG_OPEN_TRACKER_NO_WATCH = "Cannot watch %s for opened files: %s";
inline constexpr const char* MSG_WINDOWS_LOCK_NO_DIR = "_if_file_locked -> False. Cache dir for %s not found: %s";

// Texts of the errors raised by file inspection.
inline constexpr const char* MSG_COPY_READ_FAILED = "reading the source of a copy failed";
inline constexpr const char* MSG_COPY_WRITE_FAILED = "writing the destination of a copy failed";
inline constexpr const char* MSG_UNKNOWN_DIGEST = "unknown digest";
inline constexpr const char* MSG_SPAWN_FAILED = "cannot start";
inline constexpr const char* MSG_CANNOT_READ_STATUS = "cannot read the status of";
inline constexpr const char* MSG_CANNOT_SET_TIMES = "cannot set the times of";
inline constexpr const char* MSG_CANNOT_OPEN_EXCLUSIVE = "cannot open without sharing";
inline constexpr const char* MSG_NO_FILE_ATTRIBUTES = "this system keeps no file attributes";
inline constexpr const char* MSG_CANNOT_OPEN_DOCUMENT = "cannot open with its default application";

// ---- Temporary-file filter and rescue of files to the Desktop ----------------------------------
// Searched (not anchored) in a file's base name, caseless, UTF and Unicode properties on. The
// last alternatives are the upload copy (monitor_const::UPLOAD_COPY_FILENAME) and the edit
// folder's state file with its temporary name (monitor_const::EDIT_STATE_FILENAME).
inline constexpr const char* RE_FILTERED_FILES_PATTERN =
    R"((?:^\.[_~]|word work file))"
    "|"
    R"((?:\.(\$\$\$|_attribs_|_rights_|_pln_|part|tmp|dwl[12]?|ac\$|sv\$|sas\.b[0-9]{2}|rdg\.(new|old))$))"
    "|"
    R"((?:\.(_attribs_|_rights_|_pln_|part|tmp|dwl[12]?|ac\$|sv\$|sas\.b[0-9]{2}|rdg\.(new|old))$))"
    "|"
    R"((?:\.\w+\.partial$))"
    "|"
    R"((?:\.(op|cr|)download$))"
    "|"
    R"((?:(-spotlight|~)$))"
    "|"
    R"((?:^\..*\.icloud$))"
    "|"
    R"((?:^~.*\.idlk$))"
    "|"
    R"((?:^~\$.*\.(docx?|pptx?|xls(?:m|x))(\s\(deleted\))?$))"
    "|"
    R"((?:^aa[a-z]{1}[0-9]{5}$))"
    "|"
    R"((?:^atmp[0-9]{4}$))"
    "|"
    R"((?:~\.))"
    "|"
    R"((?:^\.(ds_store|metadata_never_index)$))"
    "|"
    R"((?:^(thumbs.db|powerpoint temp|desktop.ini|[0-9A-F]{8}|icon\r)$))"
    "|"
    R"((?:^\.fuse_hidden))"
    "|"
    // The editors of the Linux desktop: vim's swap files and its write test, nano's lock file
    // (named like vim's), Emacs' auto-save and lock files, Kate's swap file, the files GLib
    // writes a save into before renaming it over the document, NFS's names of removed open files.
    R"((?:^\..+\.sw[a-p]$))"
    "|"
    R"((?:^4913$))"
    "|"
    R"((?:^#.+#$))"
    "|"
    R"((?:^\.#))"
    "|"
    R"((?:^\..+\.kate-swp$))"
    "|"
    R"((?:^\.goutputstream-\w{6}$))"
    "|"
    R"((?:^\.nfs))"
    "|"
    R"((?:^__tv_upload_copy$))"
    "|"
    R"((?:^__tv_edit_state(\.tmp)?$))";
// Editor files among the temporary ones that keep the user's unsaved text while their editor
// runs (swap and auto-save files). One that outlives its editor is rescued, not deleted.
inline constexpr const char* RE_EDITOR_RECOVERY_PATTERN =
    R"((?:^\..+\.sw[a-p]$))"
    "|"
    R"((?:^#.+#$))"
    "|"
    R"((?:^\..+\.kate-swp$))";
// Windows attribute bits that make a file temporary: system (0x4), hidden (0x2), temporary (0x100).
inline constexpr unsigned long WIN_FILE_ATTRIBUTE_HIDDEN = 0x2;
inline constexpr unsigned long WIN_FILE_ATTRIBUTE_SYSTEM = 0x4;
inline constexpr unsigned long WIN_FILE_ATTRIBUTE_TEMPORARY = 0x100;
inline constexpr unsigned long WIN_TMP_ATTR_MASK =
    WIN_FILE_ATTRIBUTE_SYSTEM | WIN_FILE_ATTRIBUTE_HIDDEN | WIN_FILE_ATTRIBUTE_TEMPORARY;

// Name of a user's folder in the rescue folder (user name, domain), and what stands for a
// part that the record lacks. Outside text made safe as a path component: this replaces a
// separator, a NUL or a control character, and a whole "." or "..".
inline constexpr const char* RESCUE_USER_DOMAIN = "{0}@{1}";
inline constexpr const char* RESCUE_UNKNOWN_PART = "unknown";
inline constexpr char SAFE_COMPONENT_REPLACEMENT = '_';
// A numbered rescue name: stem, "_", number, extension.
inline constexpr char RESCUE_NUMBER_SEPARATOR = '_';

// Why a file counts as temporary, and the log texts of the filter and of the rescue.
inline constexpr const char* REASON_FILTERED = "Filename is filtered out";
inline constexpr const char* REASON_ATTRIBUTES = "File attributes: {0}";
inline constexpr const char* REASON_SYMLINK = "File is symlink";
inline constexpr const char* MSG_CANNOT_GET_ATTRIBUTES = "Cannot get attributes for path {path}: {ex}";
inline constexpr const char* MSG_TEMPORARY_DETECTED = "Temporary file detected {path}, reason: {reason}";
inline constexpr const char* MSG_MOVING_TO_DESKTOP = "Moving file to desktop: {0} -> {1}";
inline constexpr const char* MSG_COPYING_TO_DESKTOP = "Copying file held open to desktop: {0} -> {1}";
inline constexpr const char* MSG_MOVE_REFUSED_COPYING = "A program holds {0} open and the system refuses to move it: copying it to {1}";
inline constexpr const char* MSG_CANNOT_CREATE_FOLDER = "Cannot create folder {path}: {ex}";
inline constexpr const char* MSG_TARGET_EXISTS = "Target exists, checking new target filename: {0}";
inline constexpr const char* MSG_CANNOT_MOVE = "Cannot move {0} to {1}: {2}";
inline constexpr const char* MSG_CANNOT_MOVE_UNEXPECTED = "Cannot move {0} to {1}";
inline constexpr const char* MSG_FOUND_NON_UPLOADED = "Found non-uplaoded file in {path}";
// Errors of the rescue.
inline constexpr const char* ERR_TARGET_OUTSIDE = "the target lies outside the rescue folder";
inline constexpr const char* ERR_PATTERN_COMPILE = "cannot compile the temporary-file pattern at offset {0}: {1}";
inline constexpr const char* ERR_RENAME = "cannot rename";
inline constexpr const char* ERR_REMOVE_SOURCE = "cannot remove the source after copying it";

// ---- Edit folders (added by the edit session monitor) -----------------------------------------

}  // namespace tilvo::path_const
