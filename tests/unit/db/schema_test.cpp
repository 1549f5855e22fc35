// The statements' exact text and the file layout they make.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "const/db_const.h"
#include "db/sqlite.h"
#include "db_fixture.h"

namespace dc = tilvo::db_const;
using namespace tilvo::db;
using namespace tilvo::db::testing;

TEST(DbSchemaText, StatementsAreExact) {
    struct Case {
        const std::string& sql;
        const char* want;
    };
    const Case cases[] = {
        {dc::SQL_CREATE,
         "CREATE TABLE IF NOT EXISTS user (storage_type, username, fs_url, access_token, details, "
         "local_user_id INTEGER PRIMARY KEY AUTOINCREMENT);\n"
         "CREATE TABLE IF NOT EXISTS fsfile (local_path, fs_path, mtime, checksum, status, fs_refresh, "
         "lock_token, local_user_id, local_file_token, FOREIGN KEY(local_user_id) REFERENCES "
         "user(local_user_id));\n"
         "CREATE TABLE IF NOT EXISTS cookies (cookies, local_user_id INTEGER PRIMARY KEY, "
         "FOREIGN KEY(local_user_id) REFERENCES user(local_user_id));\n"},
        {dc::SQL_ALTER, "CREATE INDEX IF NOT EXISTS fsfile_file ON fsfile (fs_path, local_user_id);\n"},
        {dc::SQL_INSERT, "INSERT INTO fsfile VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)"},
        {dc::SQL_UPDATE,
         "UPDATE fsfile SET local_path = ?, fs_path = ?, mtime = ?, checksum = ?, status = ?, fs_refresh = ?, "
         "lock_token = ?, local_user_id = ? WHERE fs_path = ? AND local_user_id = ?"},
        {dc::SQL_SELECT_FILE,
         "SELECT local_path, fs_path, mtime, checksum, status, fs_refresh, lock_token, local_user_id, "
         "local_file_token FROM fsfile WHERE fs_path = ? AND local_user_id = ?"},
        {dc::SQL_SELECT_FILE_ACTIVE,
         "SELECT fs_path FROM fsfile WHERE status NOT IN ('pending_delete', 'downloaded', 'unlocked+uploaded')"},
        {dc::SQL_DELETE, "DELETE FROM fsfile WHERE fs_path = ? AND local_user_id = ?"},
        {dc::SQL_SELECT_ALL,
         "SELECT local_path, fs_path, mtime, checksum, status, fs_refresh, lock_token, local_user_id, "
         "local_file_token FROM fsfile"},
        {dc::SQL_INSERT_USER,
         "INSERT OR REPLACE INTO user (storage_type, username, fs_url, access_token, details) "
         "VALUES (?, ?, ?, ?, ?)"},
        {dc::SQL_SELECT_USER,
         "SELECT storage_type, username, fs_url, access_token, details, local_user_id FROM user "
         "WHERE username = ? AND fs_url = ?"},
        {dc::SQL_SELECT_USER_WITH_UID,
         "SELECT storage_type, username, fs_url, access_token, details, local_user_id FROM user "
         "WHERE local_user_id = ?"},
        {dc::SQL_SELECT_ALL_USERS_WITH_STORE_TYPE,
         "SELECT storage_type, username, fs_url, access_token, details, local_user_id FROM user "
         "WHERE storage_type = ?"},
        {dc::SQL_SELECT_USER_WITH_DEVICE_ID,
         "SELECT storage_type, username, fs_url, access_token, details, local_user_id FROM user "
         "WHERE details = ?"},
        {dc::SQL_UPDATE_USER_ACCESS_TOKEN_WITH_DEVICE_ID, "UPDATE user SET access_token = ? WHERE details = ?"},
        {dc::SQL_INSERT_COOKIES, "INSERT OR REPLACE INTO cookies VALUES (?, ?)"},
        {dc::SQL_SELECT_COOKIES_WITH_UID, "SELECT cookies FROM cookies WHERE local_user_id = ?"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.sql, c.want);
}

namespace {

std::vector<std::string> texts(const std::vector<Row>& rows, std::size_t col) {
    std::vector<std::string> out;
    for (const auto& r : rows) out.push_back(as_text(r.at(col)));
    return out;
}

}  // namespace

// Column order, declared types, key columns and foreign keys of a new file.
TEST(DbSchemaLayout, NewFileHasTheThreeTablesAndSequence) {
    TempDir dir;
    Connection conn(dir.path() / "new.db", 0);
    conn.exec_script(dc::SQL_CREATE);

    EXPECT_EQ(texts(conn.query("SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY rowid"), 0),
              (std::vector<std::string>{"user", "sqlite_sequence", "fsfile", "cookies"}));

    struct Table {
        const char* name;
        std::vector<std::string> columns, types, pk;
    };
    const Table tables[] = {
        {"user",
         {"storage_type", "username", "fs_url", "access_token", "details", "local_user_id"},
         {"", "", "", "", "", "INTEGER"},
         {"0", "0", "0", "0", "0", "1"}},
        {"fsfile",
         {"local_path", "fs_path", "mtime", "checksum", "status", "fs_refresh", "lock_token", "local_user_id",
          "local_file_token"},
         {"", "", "", "", "", "", "", "", ""},
         {"0", "0", "0", "0", "0", "0", "0", "0", "0"}},
        {"cookies", {"cookies", "local_user_id"}, {"", "INTEGER"}, {"0", "1"}},
    };
    for (const auto& t : tables) {
        auto info = conn.query(std::string("PRAGMA table_info(") + t.name + ")");
        EXPECT_EQ(texts(info, 1), t.columns) << t.name;
        EXPECT_EQ(texts(info, 2), t.types) << t.name;
        EXPECT_EQ(texts(info, 5), t.pk) << t.name;
    }
    for (const char* t : {"fsfile", "cookies"}) {
        auto fks = conn.query(std::string("PRAGMA foreign_key_list(") + t + ")");
        ASSERT_EQ(fks.size(), 1u) << t;
        EXPECT_EQ(as_text(fks[0][2]), "user");           // referenced table
        EXPECT_EQ(as_text(fks[0][3]), "local_user_id");  // from
        EXPECT_EQ(as_text(fks[0][4]), "local_user_id");  // to
    }
    EXPECT_TRUE(texts(conn.query("SELECT sql FROM sqlite_master WHERE name = 'user'"), 0)[0].find(
                    "AUTOINCREMENT") != std::string::npos);
    // Declared, not enforced: a file row may name a user that does not exist.
    EXPECT_EQ(as_int(conn.query("PRAGMA foreign_keys")[0][0]), 0);
    conn.execute(dc::SQL_INSERT, {"/l", "/f", 1, "", "", "", "", 42, 7});
    conn.execute(dc::SQL_INSERT_COOKIES, {"{}", 43});
    EXPECT_EQ(conn.query(dc::SQL_SELECT_ALL).size(), 1u);
}

TEST(DbSchemaLayout, CreateOnAFileWithTheTablesChangesNothing) {
    TempDir dir;
    const auto path = dir.path() / "old.db";
    {
        Connection conn(path, 0);
        conn.exec_script(dc::SQL_CREATE);
        conn.exec_script(dc::SQL_ALTER);
        conn.execute(dc::SQL_INSERT_USER, {"CFS", "alice", "https://fs", nullptr, "dev-1"});
        conn.execute(dc::SQL_INSERT, {"/l", "/f", 5, "abc", "locked", "", "tok", 1, 99});
        conn.execute(dc::SQL_INSERT_COOKIES, {"{}", 1});
    }
    const std::string before = read_file(path);
    {
        Connection conn(path, 0);
        conn.exec_script(dc::SQL_CREATE);
        conn.exec_script(dc::SQL_ALTER);
    }
    EXPECT_EQ(read_file(path), before);
}

// A file of an earlier version (tables without the index) keeps its rows through the upgrade,
// and the statements that select one file row by its pair then read it through the index, not
// by a scan of the table.
TEST(DbSchemaLayout, UpgradeIndexesTheFilePairAndKeepsTheRows) {
    TempDir dir;
    Connection conn(dir.path() / "old.db", 0);
    conn.exec_script(dc::SQL_CREATE);
    for (int i = 0; i < 50; ++i) {
        conn.execute(dc::SQL_INSERT, {"/l" + std::to_string(i), "/f" + std::to_string(i), i, "abc", "locked", "",
                                      "tok", 1, 100 + i});
    }
    const auto plan = [&](const std::string& sql) {
        std::string text;
        const std::vector<Value> params(static_cast<std::size_t>(std::count(sql.begin(), sql.end(), '?')), nullptr);
        for (const auto& row : conn.query("EXPLAIN QUERY PLAN " + sql, params))
            text += std::get<std::string>(row.back()) + "\n";
        return text;
    };
    EXPECT_EQ(plan(dc::SQL_SELECT_FILE).find("USING INDEX"), std::string::npos);
    conn.exec_script(dc::SQL_ALTER);
    for (const std::string* sql : {&dc::SQL_SELECT_FILE, &dc::SQL_UPDATE, &dc::SQL_DELETE}) {
        const std::string p = plan(*sql);
        EXPECT_NE(p.find("USING INDEX fsfile_file"), std::string::npos) << *sql << "\n" << p;
    }
    EXPECT_EQ(conn.query(dc::SQL_SELECT_ALL).size(), 50u);
    EXPECT_EQ(texts(conn.query(dc::SQL_SELECT_FILE, {std::string("/f7"), 1}), 0),
              (std::vector<std::string>{"/l7"}));
}

// Which statuses make a row active, null included.
TEST(DbSchemaLayout, ActiveSelection) {
    TempDir dir;
    Connection conn(dir.path() / "a.db", 0);
    conn.exec_script(dc::SQL_CREATE);
    struct Case {
        Value status;
        bool active;
    };
    const Case cases[] = {
        {std::string(""), true},
        {std::string("locked"), true},
        {std::string("locked+uploaded"), true},
        {std::string("downloaded"), false},
        {std::string("pending_delete"), false},
        {std::string("unlocked+uploaded"), false},
        {nullptr, false},
    };
    int i = 0;
    std::vector<std::string> want;
    for (const auto& c : cases) {
        std::string fs_path = "/f" + std::to_string(i++);
        conn.execute(dc::SQL_INSERT, {"/l", fs_path, 1, "", c.status, "", "", 1, i});
        if (c.active) want.push_back(fs_path);
    }
    EXPECT_EQ(texts(conn.query(dc::SQL_SELECT_FILE_ACTIVE), 0), want);
}

TEST(DbSqliteErrors, OperationalKinds) {
    struct Case {
        int code;
        bool operational;
    };
    // SQLite result codes: 1 error, 5 busy, 6 locked, 8 read-only, 10 I/O, 13 full,
    // 14 cannot open, 266 an extended I/O code, 11 corrupt, 26 not a database, 19 constraint.
    const Case cases[] = {{1, true},   {5, true},   {6, true},   {8, true},   {10, true}, {13, true},
                          {14, true},  {266, true}, {11, false}, {26, false}, {19, false}};
    for (const auto& c : cases) {
        EXPECT_EQ(is_operational(c.code), c.operational) << c.code;
        try {
            throw_error(c.code, "x");
        } catch (const OperationalError& e) {
            EXPECT_TRUE(c.operational) << c.code;
            EXPECT_EQ(e.code(), c.code);
        } catch (const DbError& e) {
            EXPECT_FALSE(c.operational) << c.code;
            EXPECT_EQ(e.code(), c.code);
        }
    }
}

// Every storage class goes in and comes back as written.
TEST(DbSqliteValues, StorageClassesRoundTrip) {
    TempDir dir;
    Connection conn(dir.path() / "v.db", 0);
    conn.exec_script("CREATE TABLE t (v)");
    const std::vector<Value> values = {nullptr, std::int64_t{-5}, 2.5, std::string("text"),
                                       Blob{std::string("b\0y", 3)}, std::string("")};
    for (const auto& v : values) conn.execute("INSERT INTO t VALUES (?)", {v});
    auto rows = conn.query("SELECT v FROM t ORDER BY rowid");
    ASSERT_EQ(rows.size(), values.size());
    for (std::size_t i = 0; i < values.size(); ++i) EXPECT_EQ(rows[i][0], values[i]) << i;
    EXPECT_THROW(conn.query("SELECT v FROM t WHERE v = ?", {}), DbError);
    EXPECT_THROW(conn.query("SELEC nothing"), OperationalError);
}
