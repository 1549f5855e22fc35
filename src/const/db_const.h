#pragma once
// State database: file name, tables and columns, stored status strings and refresh flags,
// every SQL statement the service runs, and the texts of the database module.
//
// The statements are built once, from the column lists, by three rules:
//   column list  the column names joined by ", "
//   SET list     each column name followed by " = ?", joined by ", "
//   VALUES list  one "?" per column, joined by ", "
// Every parameter is positional. The two inserts without a column list rely on the tables
// keeping exactly the column order below, which is also the layout of files left by earlier
// versions (the service opens those files without migrating them).
#include <array>
#include <cstddef>
#include <string>

namespace tilvo::db_const {

inline constexpr const char* DBNAME = "pelnor_edit.db";

inline constexpr const char* TBL_USER = "user";
inline constexpr const char* TBL_FSFILE = "fsfile";
inline constexpr const char* TBL_COOKIES = "cookies";

// Columns of `user`, `fsfile` and `cookies`.
inline constexpr const char* COL_STORAGE_TYPE = "storage_type";
inline constexpr const char* COL_USERNAME = "username";
inline constexpr const char* COL_FSURL = "fs_url";
inline constexpr const char* COL_ACCESS_TOKEN = "access_token";
inline constexpr const char* COL_DETAILS = "details";
inline constexpr const char* COL_LOCAL_UID = "local_user_id";

inline constexpr const char* COL_LOCAL_PATH = "local_path";
inline constexpr const char* COL_FS_PATH = "fs_path";
inline constexpr const char* COL_LAST_MTIME = "mtime";
inline constexpr const char* COL_CHECKSUM = "checksum";
inline constexpr const char* COL_STATUS = "status";
inline constexpr const char* COL_FS_REFRESH = "fs_refresh";
inline constexpr const char* COL_LOCK_TOKEN = "lock_token";
inline constexpr const char* COL_LOCAL_FILE_TOKEN = "local_file_token";

inline constexpr const char* COL_COOKIES = "cookies";

// The one store kind.
inline constexpr const char* STORE_TYPE_CFS = "CFS";

// File status strings (column `status`).
inline constexpr const char* STATUS_DEFAULT = "";
inline constexpr const char* STATUS_DOWNLOADED = "downloaded";
inline constexpr const char* STATUS_LOCKED = "locked";
inline constexpr const char* STATUS_LOCKED_AND_UPLOADED = "locked+uploaded";
inline constexpr const char* STATUS_UNLOCKED_AND_UPLOADED = "unlocked+uploaded";
inline constexpr const char* STATUS_PENDING_DELETE = "pending_delete";

// Refresh flags (column `fs_refresh`) and the lock token stored while no lock is held.
inline constexpr const char* FS_REFRESH_DEFAULT = "";
inline constexpr const char* FS_REFRESH_REQUIRED = "required";
inline constexpr const char* LOCK_TOKEN_DEFAULT = "";

// Column lists, in table order.
inline constexpr std::array<const char*, 6> USER_COLUMNS = {
    COL_STORAGE_TYPE, COL_USERNAME, COL_FSURL, COL_ACCESS_TOKEN, COL_DETAILS, COL_LOCAL_UID};
// The user columns that an insert names (the id is assigned by SQLite).
inline constexpr std::array<const char*, 5> USER_INSERT_COLUMNS = {
    COL_STORAGE_TYPE, COL_USERNAME, COL_FSURL, COL_ACCESS_TOKEN, COL_DETAILS};
inline constexpr std::array<const char*, 9> FSFILE_COLUMNS = {
    COL_LOCAL_PATH, COL_FS_PATH,    COL_LAST_MTIME, COL_CHECKSUM,        COL_STATUS,
    COL_FS_REFRESH, COL_LOCK_TOKEN, COL_LOCAL_UID,  COL_LOCAL_FILE_TOKEN};
// The file columns that an update sets (the file token never changes).
inline constexpr std::array<const char*, 8> FSFILE_UPDATE_COLUMNS = {
    COL_LOCAL_PATH, COL_FS_PATH,    COL_LAST_MTIME, COL_CHECKSUM,
    COL_STATUS,     COL_FS_REFRESH, COL_LOCK_TOKEN, COL_LOCAL_UID};
inline constexpr std::array<const char*, 2> COOKIES_COLUMNS = {COL_COOKIES, COL_LOCAL_UID};

// Declared types and table constraints of the schema.
inline constexpr const char* DECL_USER_ID = "INTEGER PRIMARY KEY AUTOINCREMENT";
inline constexpr const char* DECL_COOKIES_ID = "INTEGER PRIMARY KEY";

namespace detail {

template <std::size_t N>
std::string column_list(const std::array<const char*, N>& cols) {
    std::string out;
    for (std::size_t i = 0; i < N; ++i) {
        if (i) out += ", ";
        out += cols[i];
    }
    return out;
}

template <std::size_t N>
std::string set_list(const std::array<const char*, N>& cols) {
    std::string out;
    for (std::size_t i = 0; i < N; ++i) {
        if (i) out += ", ";
        out += cols[i];
        out += " = ?";
    }
    return out;
}

template <std::size_t N>
std::string values_list(const std::array<const char*, N>&) {
    std::string out;
    for (std::size_t i = 0; i < N; ++i) {
        if (i) out += ", ";
        out += "?";
    }
    return out;
}

inline std::string s(const char* text) { return std::string(text); }

// "FOREIGN KEY(local_user_id) REFERENCES user(local_user_id)"
inline std::string user_foreign_key() {
    return s("FOREIGN KEY(") + COL_LOCAL_UID + ") REFERENCES " + TBL_USER + "(" + COL_LOCAL_UID + ")";
}

// Column definitions of a CREATE TABLE: every column by name alone, except the last one
// when `last_decl` is given.
template <std::size_t N>
std::string column_defs(const std::array<const char*, N>& cols, const char* last_decl) {
    std::string out;
    for (std::size_t i = 0; i < N; ++i) {
        if (i) out += ", ";
        out += cols[i];
        if (i + 1 == N && last_decl) {
            out += " ";
            out += last_decl;
        }
    }
    return out;
}

inline std::string where_file() { return s(" WHERE ") + COL_FS_PATH + " = ? AND " + COL_LOCAL_UID + " = ?"; }
inline std::string select_users() { return s("SELECT ") + column_list(USER_COLUMNS) + " FROM " + TBL_USER; }
inline std::string select_files() { return s("SELECT ") + column_list(FSFILE_COLUMNS) + " FROM " + TBL_FSFILE; }

}  // namespace detail

// Schema script: the three tables, in the order user, fsfile, cookies.
inline const std::string SQL_CREATE =
    detail::s("CREATE TABLE IF NOT EXISTS ") + TBL_USER + " (" +
    detail::column_defs(USER_COLUMNS, DECL_USER_ID) + ");\n" +
    "CREATE TABLE IF NOT EXISTS " + TBL_FSFILE + " (" + detail::column_defs(FSFILE_COLUMNS, nullptr) +
    ", " + detail::user_foreign_key() + ");\n" +
    "CREATE TABLE IF NOT EXISTS " + TBL_COOKIES + " (" +
    detail::column_defs(COOKIES_COLUMNS, DECL_COOKIES_ID) + ", " + detail::user_foreign_key() + ");\n";

// Schema upgrade script: an index on the pair that every file update, look-up and deletion
// selects by (fs_path, local_user_id), so that each of them reads one row instead of the whole
// table (with thousands of rows, taking their locks at start cost a scan of every row per
// update). It adds no table or column: a file without it, or with it, reads the same.
inline constexpr const char* IDX_FSFILE_FILE = "fsfile_file";
inline const std::string SQL_ALTER = detail::s("CREATE INDEX IF NOT EXISTS ") + IDX_FSFILE_FILE + " ON " +
                                     TBL_FSFILE + " (" + COL_FS_PATH + ", " + COL_LOCAL_UID + ");\n";

inline const std::string SQL_INSERT =
    detail::s("INSERT INTO ") + TBL_FSFILE + " VALUES (" + detail::values_list(FSFILE_COLUMNS) + ")";

inline const std::string SQL_UPDATE = detail::s("UPDATE ") + TBL_FSFILE + " SET " +
                                      detail::set_list(FSFILE_UPDATE_COLUMNS) + detail::where_file();

inline const std::string SQL_SELECT_FILE = detail::select_files() + detail::where_file();

inline const std::string SQL_SELECT_FILE_ACTIVE = detail::s("SELECT ") + COL_FS_PATH + " FROM " + TBL_FSFILE +
                                                  " WHERE " + COL_STATUS + " NOT IN ('" + STATUS_PENDING_DELETE +
                                                  "', '" + STATUS_DOWNLOADED + "', '" +
                                                  STATUS_UNLOCKED_AND_UPLOADED + "')";

inline const std::string SQL_DELETE = detail::s("DELETE FROM ") + TBL_FSFILE + detail::where_file();

inline const std::string SQL_SELECT_ALL = detail::select_files();

inline const std::string SQL_INSERT_USER = detail::s("INSERT OR REPLACE INTO ") + TBL_USER + " (" +
                                           detail::column_list(USER_INSERT_COLUMNS) + ") VALUES (" +
                                           detail::values_list(USER_INSERT_COLUMNS) + ")";

inline const std::string SQL_SELECT_USER =
    detail::select_users() + " WHERE " + COL_USERNAME + " = ? AND " + COL_FSURL + " = ?";

inline const std::string SQL_SELECT_USER_WITH_UID = detail::select_users() + " WHERE " + COL_LOCAL_UID + " = ?";

inline const std::string SQL_SELECT_ALL_USERS_WITH_STORE_TYPE =
    detail::select_users() + " WHERE " + COL_STORAGE_TYPE + " = ?";

inline const std::string SQL_SELECT_USER_WITH_DEVICE_ID = detail::select_users() + " WHERE " + COL_DETAILS + " = ?";

inline const std::string SQL_UPDATE_USER_ACCESS_TOKEN_WITH_DEVICE_ID =
    detail::s("UPDATE ") + TBL_USER + " SET " + COL_ACCESS_TOKEN + " = ? WHERE " + COL_DETAILS + " = ?";

inline const std::string SQL_INSERT_COOKIES = detail::s("INSERT OR REPLACE INTO ") + TBL_COOKIES + " VALUES (" +
                                              detail::values_list(COOKIES_COLUMNS) + ")";

inline const std::string SQL_SELECT_COOKIES_WITH_UID =
    detail::s("SELECT ") + COL_COOKIES + " FROM " + TBL_COOKIES + " WHERE " + COL_LOCAL_UID + " = ?";

// Positions in a user row.
inline constexpr int USER_POS_STORAGE_TYPE = 0;
inline constexpr int USER_POS_USERNAME = 1;
inline constexpr int USER_POS_FSURL = 2;
inline constexpr int USER_POS_ACCESS_TOKEN = 3;
inline constexpr int USER_POS_DETAILS = 4;
inline constexpr int USER_POS_LOCAL_UID = 5;

// Log texts ("%s" a value's text, "%r" its quoted form).
inline constexpr const char* MSG_ROW_INSERTED = "Row inserted for user: %s with row id: %s";
inline constexpr const char* MSG_ROW_NOT_ADDED = "Row not added for user: %s and filestore: %r";
inline constexpr const char* MSG_COLUMN_NOT_FOUND = "Column not found for user: %s and filestore: %r";
inline constexpr const char* MSG_KEY_SECRET_SERVICE = "Secrets at rest are protected with a key kept in the Secret Service";
inline constexpr const char* MSG_KEY_DPAPI = "Secrets at rest are protected with a key encrypted for the user by DPAPI";
inline constexpr const char* MSG_KEY_FILE = "Secrets at rest are protected with the key file {0}";
inline constexpr const char* MSG_SECRET_SERVICE_UNAVAILABLE = "Secret Service not available: {0}";
inline constexpr const char* MSG_SECRET_SERVICE_STORE_FAILED = "Could not store the database key in the Secret Service: {0}";

// Database connection.
inline constexpr int BUSY_TIMEOUT_MS = 5000;  // wait for a lock held by another process
// The page cache of the connection: the state database is small and read through the system's
// file cache anyway, while SQLite's default cache (2 MiB) would keep a copy of every page that
// the rows of thousands of watched files touched.
inline constexpr const char* SQL_CACHE_SIZE = "PRAGMA cache_size = -64";  // KiB

// Secrets at rest: AES-256-GCM with a random 96-bit nonce per value, stored as
// PROTECTED_PREFIX + base64(nonce | ciphertext | tag); the prefix is also the associated data.
inline constexpr const char* PROTECTED_PREFIX = "tv1:";
inline constexpr std::size_t KEY_BYTES = 32;
inline constexpr std::size_t NONCE_BYTES = 12;
inline constexpr std::size_t TAG_BYTES = 16;

// Where the key lives: one Secret Service item found by its attribute, or a key file.
inline constexpr const char* KEY_FNAME = "db.key";
inline constexpr const char* SECRET_SCHEMA_NAME = "org.pelnor.Tilvo.DatabaseKey";
inline constexpr const char* SECRET_ATTRIBUTE = "tilvo-key";
inline constexpr const char* SECRET_ATTRIBUTE_VALUE = "database";
inline constexpr const char* SECRET_LABEL = "Pelnor Tilvo database key";
inline constexpr const char* SECRET_LIBRARY = "libsecret-1.so.0";  // loaded when first asked
inline constexpr int SECRET_SERVICE_TIMEOUT_MS = 5000;  // a Secret Service that does not answer
inline constexpr const char* ENV_DBUS_SESSION = "DBUS_SESSION_BUS_ADDRESS";
inline constexpr const char* ENV_XDG_RUNTIME_DIR = "XDG_RUNTIME_DIR";
inline constexpr const char* DBUS_RUNTIME_BUS = "bus";
// Windows: the key, encrypted for the user with DPAPI, in this file of the configuration folder.
inline constexpr const char* DPAPI_KEY_FNAME = "db.key.dpapi";
inline constexpr const char* VAULT_TEMP_SUFFIX = ".new";

// Error texts.
inline constexpr const char* ERR_SECRET_TAMPERED = "protected value failed authentication";
inline constexpr const char* ERR_SECRET_MALFORMED = "protected value is malformed";
inline constexpr const char* ERR_SECRET_CRYPTO = "encryption failed";
inline constexpr const char* ERR_KEY_FILE_MALFORMED = "database key file is malformed: {0}";
inline constexpr const char* ERR_KEY_FILE_IO = "cannot write the database key file {0}: {1}";
inline constexpr const char* ERR_RANDOM = "random source failed";
inline constexpr const char* ERR_DB_CREATE = "cannot create the database file {0}: {1}";

// The thread of one call to the secret service.
inline constexpr const char* SECRETS_THREAD_NAME = "secrets";

}  // namespace tilvo::db_const
