#include "db/db.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <random>

#include "const/client_const.h"
#include "db/key_store.h"
#include "platform/files.h"
#include "log/log.h"
#include "util/file_info.h"
#include "util/paths.h"
#include "util/path_text.h"

namespace tilvo::db {

namespace dc = tilvo::db_const;
namespace fs = std::filesystem;
using client_const::CTX_DB;

namespace {

std::recursive_mutex g_conn_lock;
std::unique_ptr<Connection> g_conn;
std::optional<fs::path> g_db_path;  // set by tests

std::mutex g_protector_lock;
std::shared_ptr<SecretProtector> g_protector;

fs::path db_path() {
    std::lock_guard lk(g_conn_lock);
    return g_db_path ? *g_db_path : fs::path(util::get_db_path());
}

// A new database file is made readable and writable by its user only; SQLite gives its
// journal the same mode.
void create_private_file(const fs::path& path) {
    const int fd = platform::create_private_file(path);
    if (fd < 0) return;  // there already, or SQLite reports why it cannot open it
    ::close(fd);
}

std::uint32_t draw_file_token() {
    thread_local std::mt19937 rng{std::random_device{}()};
    return std::uniform_int_distribution<std::uint32_t>{}(rng);
}

struct FileParams {
    std::int64_t mtime;
    std::string checksum, status, fs_refresh, lock_token;
};

// Defaults of the optional file values; reads the local file, so never under the lock.
FileParams fill_file_values(const std::string& local_path, const FileValues& v) {
    FileParams p;
    p.mtime = v.mtime ? *v.mtime : static_cast<std::int64_t>(util::get_lastmtime(util::path_from_utf8(local_path)));
    p.checksum = v.checksum ? *v.checksum : util::get_checksum(util::path_from_utf8(local_path));
    p.status = v.status.value_or(dc::STATUS_DEFAULT);
    p.fs_refresh = v.fs_refresh.value_or(dc::FS_REFRESH_DEFAULT);
    p.lock_token = v.lock_token.value_or(dc::LOCK_TOKEN_DEFAULT);
    return p;
}

std::vector<Row> run(const std::string& sql, const std::vector<Value>& params = {}) {
    std::lock_guard lk(g_conn_lock);
    return get_conn().query(sql, params);
}

std::optional<std::string> optional_text(const Value& v) {
    if (std::holds_alternative<std::nullptr_t>(v)) return std::nullopt;
    return as_text(v);
}

std::optional<std::string> reveal_value(const Value& v) {
    if (std::holds_alternative<std::nullptr_t>(v)) return std::nullopt;
    return reveal(*get_secret_protector(), as_text(v));
}

FileRow to_file_row(const Row& r) {
    FileRow f;
    f.local_path = as_text(r.at(0));
    f.fs_path = as_text(r.at(1));
    f.mtime = as_int(r.at(2));
    f.checksum = as_text(r.at(3));
    f.status = as_text(r.at(4));
    f.fs_refresh = as_text(r.at(5));
    f.lock_token = as_text(r.at(6));
    f.local_user_id = as_int(r.at(7));
    f.local_file_token = static_cast<std::uint32_t>(as_int(r.at(8)));
    return f;
}

// Every column but the token, which stays absent.
UserRow to_user_identity(const Row& r) {
    UserRow u;
    u.storage_type = as_text(r.at(dc::USER_POS_STORAGE_TYPE));
    u.username = as_text(r.at(dc::USER_POS_USERNAME));
    u.fs_url = as_text(r.at(dc::USER_POS_FSURL));
    u.details = optional_text(r.at(dc::USER_POS_DETAILS));
    u.local_user_id = as_int(r.at(dc::USER_POS_LOCAL_UID));
    return u;
}

// Unprotects the token: call without the lock held.
UserRow to_user_row(const Row& r) {
    UserRow u = to_user_identity(r);
    u.access_token = reveal_value(r.at(dc::USER_POS_ACCESS_TOKEN));
    return u;
}

void log_column_not_found(const std::string& username, const std::string& fs_url) {
    log::error(log::pct(dc::MSG_COLUMN_NOT_FOUND, {username, fs_url}), CTX_DB);
}

// The value at `position` of the first user row of the pair, or absent (logged) when there is
// no row or the value is empty.
std::optional<Value> _get_user_column(const std::string& username, const std::string& fs_url, int position) {
    std::lock_guard lk(g_conn_lock);
    auto rows = get_conn().query(dc::SQL_SELECT_USER, {username, fs_url});
    if (rows.empty() || is_empty(rows.front().at(static_cast<std::size_t>(position)))) {
        log_column_not_found(username, fs_url);
        return std::nullopt;
    }
    return rows.front().at(static_cast<std::size_t>(position));
}

std::optional<std::int64_t> _add_user(const std::string& storage_type, const std::string& username,
                                      const std::string& fs_url, const std::optional<std::string>& access_token,
                                      const std::string& details) {
    Value token = nullptr;
    if (access_token) token = get_secret_protector()->protect(*access_token);
    std::lock_guard lk(g_conn_lock);
    get_conn().execute(dc::SQL_INSERT_USER, {storage_type, username, fs_url, token, details});
    std::optional<std::int64_t> id = get_cfs_local_user_id(username, fs_url);
    log::info(log::pct(dc::MSG_ROW_INSERTED, {username, log::to_text(id)}), CTX_DB);
    if (!id) {
        log::error(log::pct(dc::MSG_ROW_NOT_ADDED, {username, fs_url}), CTX_DB);
        return std::nullopt;
    }
    return id;
}

void run_schema_script(const std::string& sql) {
    std::lock_guard lk(g_conn_lock);
    Connection& conn = get_conn();  // a failure to open propagates
    try {
        conn.exec_script(sql);
    } catch (const OperationalError&) {
        // busy, locked, read-only, full, I/O, cannot open, SQL text: start-up goes on
    }
}

}  // namespace

std::recursive_mutex& conn_lock() { return g_conn_lock; }

Connection& get_conn() {
    std::lock_guard lk(g_conn_lock);
    if (!g_conn) {
        fs::path path = db_path();
        create_private_file(path);
        g_conn = std::make_unique<Connection>(path, dc::BUSY_TIMEOUT_MS);
    }
    return *g_conn;
}

std::shared_ptr<SecretProtector> get_secret_protector() {
    // Not under the connection lock: finding the key may wait for the Secret Service.
    fs::path dir = db_path().parent_path();
    std::lock_guard lk(g_protector_lock);
    if (!g_protector) g_protector = make_platform_protector(dir);
    return g_protector;
}

void reset_for_tests(std::optional<fs::path> path, std::shared_ptr<SecretProtector> protector) {
    {
        std::lock_guard lk(g_conn_lock);
        g_conn.reset();
        g_db_path = std::move(path);
    }
    std::lock_guard lk(g_protector_lock);
    g_protector = std::move(protector);
}

void create() { run_schema_script(dc::SQL_CREATE); }
void alter() { run_schema_script(dc::SQL_ALTER); }

std::uint32_t add_file(const std::string& local_path, const std::string& fs_path, std::int64_t local_user_id,
                       const FileValues& values) {
    FileParams p = fill_file_values(local_path, values);
    std::uint32_t token = draw_file_token();
    std::lock_guard lk(g_conn_lock);
    get_conn().execute(dc::SQL_INSERT, {local_path, fs_path, p.mtime, p.checksum, p.status, p.fs_refresh,
                                        p.lock_token, local_user_id, static_cast<std::int64_t>(token)});
    return token;
}

std::optional<FileRow> get_file(const std::string& fs_path, std::int64_t local_user_id) {
    auto rows = run(dc::SQL_SELECT_FILE, {fs_path, local_user_id});
    if (rows.empty()) return std::nullopt;
    return to_file_row(rows.front());
}

void update_file(const std::string& local_path, const std::string& fs_path, std::int64_t local_user_id,
                 const FileValues& values) {
    FileParams p = fill_file_values(local_path, values);
    std::lock_guard lk(g_conn_lock);
    get_conn().execute(dc::SQL_UPDATE, {local_path, fs_path, p.mtime, p.checksum, p.status, p.fs_refresh,
                                        p.lock_token, local_user_id, fs_path, local_user_id});
}

void delete_file(const std::string& fs_path, std::int64_t local_user_id) {
    run(dc::SQL_DELETE, {fs_path, local_user_id});
}

std::vector<FileRow> get_all_files() {
    auto rows = run(dc::SQL_SELECT_ALL);
    std::vector<FileRow> out;
    out.reserve(rows.size());
    for (const auto& r : rows) out.push_back(to_file_row(r));
    return out;
}

void release_memory() {
    std::lock_guard lk(g_conn_lock);
    sqlite3_db_release_memory(get_conn().handle());
}

bool is_file_busy(const std::string& fs_path) {
    std::lock_guard lk(g_conn_lock);
    for (const auto& r : get_conn().query(dc::SQL_SELECT_FILE_ACTIVE)) {
        const auto* path = std::get_if<std::string>(&r.at(0));
        if (path && *path == fs_path) return true;
    }
    return false;
}

std::optional<std::int64_t> add_cfs_user(const std::string& username, const std::string& fs_url,
                                         const std::string& device_id) {
    return _add_user(dc::STORE_TYPE_CFS, username, fs_url, std::nullopt, device_id);
}

std::optional<std::string> get_cfs_access_token(const std::string& username, const std::string& fs_url) {
    auto v = _get_user_column(username, fs_url, dc::USER_POS_ACCESS_TOKEN);
    if (!v) return std::nullopt;
    std::string plain = reveal(*get_secret_protector(), as_text(*v));
    if (plain.empty()) {  // a protected empty token is no token either
        log_column_not_found(username, fs_url);
        return std::nullopt;
    }
    return plain;
}

std::optional<std::string> get_uuid(const std::string& username, const std::string& fs_url) {
    auto v = _get_user_column(username, fs_url, dc::USER_POS_DETAILS);
    if (!v) return std::nullopt;
    return as_text(*v);
}

std::optional<std::int64_t> get_cfs_local_user_id(const std::string& username, const std::string& fs_url) {
    auto v = _get_user_column(username, fs_url, dc::USER_POS_LOCAL_UID);
    if (!v) return std::nullopt;
    return as_int(*v);
}

std::optional<UserRow> get_user_details(std::int64_t local_user_id) {
    auto rows = run(dc::SQL_SELECT_USER_WITH_UID, {local_user_id});
    if (rows.empty()) return std::nullopt;
    return to_user_row(rows.front());
}

std::optional<UserRow> get_user_identity(std::int64_t local_user_id) {
    auto rows = run(dc::SQL_SELECT_USER_WITH_UID, {local_user_id});
    if (rows.empty()) return std::nullopt;
    return to_user_identity(rows.front());
}

std::vector<UserRow> get_all_cfs_users(const std::string& storage_type) {
    auto rows = run(dc::SQL_SELECT_ALL_USERS_WITH_STORE_TYPE, {storage_type});
    std::vector<UserRow> out;
    out.reserve(rows.size());
    for (const auto& r : rows) out.push_back(to_user_row(r));
    return out;
}

std::vector<UserRow> get_all_cfs_user_identities(const std::string& storage_type) {
    auto rows = run(dc::SQL_SELECT_ALL_USERS_WITH_STORE_TYPE, {storage_type});
    std::vector<UserRow> out;
    out.reserve(rows.size());
    for (const auto& r : rows) out.push_back(to_user_identity(r));
    return out;
}

void update_user_with_device_id(const std::string& access_token, const std::string& device_id) {
    std::string stored = get_secret_protector()->protect(access_token);
    run(dc::SQL_UPDATE_USER_ACCESS_TOKEN_WITH_DEVICE_ID, {stored, device_id});
}

DeviceUser get_user_with_device_id(const std::string& device_id) {
    auto rows = run(dc::SQL_SELECT_USER_WITH_DEVICE_ID, {device_id});
    if (rows.empty()) return {};
    const Row& r = rows.front();
    return DeviceUser{optional_text(r.at(dc::USER_POS_USERNAME)), optional_text(r.at(dc::USER_POS_FSURL)),
                      reveal_value(r.at(dc::USER_POS_ACCESS_TOKEN))};
}

std::optional<std::string> get_cookies(std::int64_t local_user_id) {
    auto rows = run(dc::SQL_SELECT_COOKIES_WITH_UID, {local_user_id});
    if (rows.empty()) return std::nullopt;
    return reveal_value(rows.front().at(0));
}

void set_cookies(std::int64_t local_user_id, const std::string& cookie_json) {
    std::string stored = get_secret_protector()->protect(cookie_json);
    run(dc::SQL_INSERT_COOKIES, {stored, local_user_id});
}

}  // namespace tilvo::db
