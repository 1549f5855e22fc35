#pragma once
// The state database: users, edited files and cookies in one SQLite file.
//
// Plain functions over one process-wide connection, opened on first use at
// util::get_db_path() (file created 0600), in autocommit mode, and guarded by one re-entrant
// lock, the innermost lock of the service: every operation holds it for its statement and
// takes no other lock meanwhile. Callable from any thread.
//
// Failures are exceptions (DbError and OperationalError from db/sqlite.h, SecretError from
// db/secret.h). Only create() and alter() swallow anything: SQLite's operational failures.
//
// The access token and the cookie value are stored protected (db/secret.h) and come back
// plain; a plain value left by an earlier version is read as it is and protected at its next
// write.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "const/db_const.h"
#include "db/secret.h"
#include "db/sqlite.h"

namespace tilvo::db {

// File row: the nine `fsfile` columns, in table order (a null text column reads as "").
struct FileRow {
    std::string local_path;            // 0  full path of the local copy
    std::string fs_path;               // 1  path on the file server
    std::int64_t mtime = 0;            // 2  modification time, whole seconds
    std::string checksum;              // 3  SHA-224 hex of the content, or ""
    std::string status;                // 4  db_const::STATUS_...
    std::string fs_refresh;            // 5  db_const::FS_REFRESH_...
    std::string lock_token;            // 6  lock token, or "" when no lock is held
    std::int64_t local_user_id = 0;    // 7  owning user row
    std::uint32_t local_file_token = 0;// 8  the file token, set once at insert
    bool operator==(const FileRow&) const = default;
};

// User row: the six `user` columns, in table order. The access token is given plain.
struct UserRow {
    std::string storage_type;                 // 0  always db_const::STORE_TYPE_CFS
    std::string username;                     // 1
    std::string fs_url;                       // 2  base URL as the web page sent it
    std::optional<std::string> access_token;  // 3  absent until handed over
    std::optional<std::string> details;       // 4  the device id
    std::int64_t local_user_id = 0;           // 5
    bool operator==(const UserRow&) const = default;
};

// What get_user_with_device_id gives: positions 1, 2 and 3 of the first matching user row,
// or three absent values.
struct DeviceUser {
    std::optional<std::string> username;
    std::optional<std::string> fs_url;
    std::optional<std::string> access_token;
    bool operator==(const DeviceUser&) const = default;
};

// Optional values of add_file and update_file. An absent mtime or checksum is read from the
// local file (before the lock is taken); an absent status, refresh flag or lock token is
// written as the empty string.
struct FileValues {
    std::optional<std::int64_t> mtime = std::nullopt;
    std::optional<std::string> checksum = std::nullopt;
    std::optional<std::string> status = std::nullopt;
    std::optional<std::string> fs_refresh = std::nullopt;
    std::optional<std::string> lock_token = std::nullopt;
};

// The process-wide connection, opened on the first call. Use it only while holding
// conn_lock().
Connection& get_conn();
std::recursive_mutex& conn_lock();

// Schema script and upgrade script; SQLite's operational failures are ignored, others (a
// damaged file, a file that is not a database) and a failure to open propagate.
void create();
void alter();

// Inserts a file row and returns its new random file token. Raises, writing nothing, when
// the mtime must be read and the local file does not exist.
std::uint32_t add_file(const std::string& local_path, const std::string& fs_path, std::int64_t local_user_id,
                       const FileValues& values = {});
// The first file row of (fs_path, local_user_id), or absent.
std::optional<FileRow> get_file(const std::string& fs_path, std::int64_t local_user_id);
// Rewrites the row of (fs_path, local_user_id); the file token is kept. No row: nothing.
void update_file(const std::string& local_path, const std::string& fs_path, std::int64_t local_user_id,
                 const FileValues& values = {});
void delete_file(const std::string& fs_path, std::int64_t local_user_id);
std::vector<FileRow> get_all_files();
// Empties the connection's page cache (after every row was read at start): the pages are read
// again from the file when needed.
void release_memory();
// True when some row in an active status (not "downloaded", "pending_delete" or
// "unlocked+uploaded") has exactly this server path, whatever its user.
bool is_file_busy(const std::string& fs_path);

// Adds a user row (store kind "CFS", no token, the device id as details) and returns the
// local user id then found for the pair, or absent.
std::optional<std::int64_t> add_cfs_user(const std::string& username, const std::string& fs_url,
                                         const std::string& device_id);
// Positions 3, 4 and 5 of the first user row of the pair; absent (with a log line) when there
// is no row or the value is empty.
std::optional<std::string> get_cfs_access_token(const std::string& username, const std::string& fs_url);
std::optional<std::string> get_uuid(const std::string& username, const std::string& fs_url);
std::optional<std::int64_t> get_cfs_local_user_id(const std::string& username, const std::string& fs_url);
std::optional<UserRow> get_user_details(std::int64_t local_user_id);
// The same row without its token (`access_token` absent): never reads a secret, so it works
// whatever the state of the key.
std::optional<UserRow> get_user_identity(std::int64_t local_user_id);
std::vector<UserRow> get_all_cfs_users(const std::string& storage_type = db_const::STORE_TYPE_CFS);
// The same rows without their tokens (`access_token` absent): an unreadable token does not make
// the whole list fail. For the background passes, which need only user names and base URLs.
std::vector<UserRow> get_all_cfs_user_identities(const std::string& storage_type = db_const::STORE_TYPE_CFS);
// Stores the token (protected) on every row with that device id; none: nothing.
void update_user_with_device_id(const std::string& access_token, const std::string& device_id);
DeviceUser get_user_with_device_id(const std::string& device_id);

// The user's cookie JSON (text or the bytes of a blob), or absent.
std::optional<std::string> get_cookies(std::int64_t local_user_id);
// Replaces the user's cookies row with the protected cookie JSON.
void set_cookies(std::int64_t local_user_id, const std::string& cookie_json);

// The protector in use: the injected one, else the platform's, made on first use with its
// key beside the database file.
std::shared_ptr<SecretProtector> get_secret_protector();

// Tests only: closes the connection and forgets the protector and its key. The next use
// opens db_path (default util::get_db_path()) and uses protector (default: the platform's,
// made anew).
void reset_for_tests(std::optional<std::filesystem::path> db_path = std::nullopt,
                     std::shared_ptr<SecretProtector> protector = nullptr);

}  // namespace tilvo::db
