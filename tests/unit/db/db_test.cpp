// Database access on real files: users, files, cookies, start-up scripts.
#include "db/db.h"

#include <gtest/gtest.h>
#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <filesystem>
#include <string>

#include "const/db_const.h"
#include "db_fixture.h"

namespace dc = tilvo::db_const;
namespace fs = std::filesystem;
using namespace tilvo::db;
using namespace tilvo::db::testing;

namespace {

class DbAccess : public DbFixture {};

int count(DbFixture& f, const std::string& table) {
    (void)f;
    std::lock_guard lk(conn_lock());
    return static_cast<int>(as_int(get_conn().query("SELECT COUNT(*) FROM " + table)[0][0]));
}

}  // namespace

TEST_F(DbAccess, AddCfsUserReadsBackTheId) {
    auto id = add_cfs_user("alice", "https://fs.example", "dev-1");
    ASSERT_TRUE(id);
    EXPECT_EQ(*id, 1);
    EXPECT_EQ(get_uuid("alice", "https://fs.example"), "dev-1");
    EXPECT_EQ(get_cfs_local_user_id("alice", "https://fs.example"), 1);
    auto row = get_user_details(1);
    ASSERT_TRUE(row);
    EXPECT_EQ(*row, (UserRow{"CFS", "alice", "https://fs.example", std::nullopt, "dev-1", 1}));
    EXPECT_NE(error_log().find("Row inserted for user: alice with row id: 1"), std::string::npos);
    EXPECT_FALSE(get_user_details(2));
}

// Nothing but the id is unique: a second add for the pair makes a second row, readers take
// the first, and the second add returns the first row's id.
TEST_F(DbAccess, TwoAddsForOnePairGiveTwoRowsAndReadersTakeTheFirst) {
    EXPECT_EQ(add_cfs_user("bob", "fs.example", "dev-a"), 1);
    EXPECT_EQ(add_cfs_user("bob", "fs.example", "dev-b"), 1);
    EXPECT_EQ(count(*this, "user"), 2);
    EXPECT_EQ(get_uuid("bob", "fs.example"), "dev-a");
    EXPECT_EQ(get_cfs_local_user_id("bob", "fs.example"), 1);
    update_user_with_device_id("tok-b", "dev-b");
    EXPECT_FALSE(get_cfs_access_token("bob", "fs.example"));  // the first row has none
    update_user_with_device_id("tok-a", "dev-a");
    EXPECT_EQ(get_cfs_access_token("bob", "fs.example"), "tok-a");
    auto users = get_all_cfs_users();
    ASSERT_EQ(users.size(), 2u);
    EXPECT_EQ(users[0].details, "dev-a");
    EXPECT_EQ(users[1].details, "dev-b");
    EXPECT_EQ(users[1].access_token, "tok-b");
    EXPECT_EQ(users[1].local_user_id, 2);
    EXPECT_TRUE(get_all_cfs_users("OTHER").empty());
}

TEST_F(DbAccess, MissingOrEmptyUserColumnLogsAndGivesAbsent) {
    add_cfs_user("carol", "https://c.example", "dev-c");
    EXPECT_FALSE(get_cfs_access_token("carol", "https://c.example"));
    EXPECT_NE(error_log().find("Column not found for user: carol and filestore: 'https://c.example'"),
              std::string::npos);

    update_user_with_device_id("", "dev-c");  // an empty token is no token
    EXPECT_FALSE(get_cfs_access_token("carol", "https://c.example"));
    exec("UPDATE user SET access_token = ''");  // nor is an empty stored value
    EXPECT_FALSE(get_cfs_access_token("carol", "https://c.example"));

    EXPECT_FALSE(get_uuid("nobody", "https://c.example"));
    EXPECT_FALSE(get_cfs_local_user_id("carol", "https://other"));
    EXPECT_NE(error_log().find("Column not found for user: nobody and filestore: 'https://c.example'"),
              std::string::npos);
}

TEST_F(DbAccess, TokenHandOverByDeviceId) {
    add_cfs_user("dave", "https://d", "dev-d");
    update_user_with_device_id("secret-token", "dev-d");
    EXPECT_EQ(get_user_with_device_id("dev-d"), (DeviceUser{"dave", "https://d", "secret-token"}));
    EXPECT_EQ(get_cfs_access_token("dave", "https://d"), "secret-token");

    update_user_with_device_id("other", "dev-unknown");  // no row: nothing, no error
    EXPECT_EQ(get_user_with_device_id("dev-unknown"), DeviceUser{});
    EXPECT_EQ(get_cfs_access_token("dave", "https://d"), "secret-token");
}

TEST_F(DbAccess, IsFileBusy) {
    EXPECT_FALSE(is_file_busy("/doc.txt"));  // empty table
    struct Case {
        const char* status;
        std::int64_t user;
        const char* asked;
        bool busy;
    };
    const Case cases[] = {
        {"downloaded", 1, "/doc.txt", false},
        {"pending_delete", 1, "/doc.txt", false},
        {"unlocked+uploaded", 1, "/doc.txt", false},
        {"locked", 2, "/doc.txt", true},  // another user's row makes the path busy too
        {"locked+uploaded", 1, "/doc.txt", true},
        {"", 1, "/doc.txt", true},
        {"locked", 1, "/DOC.txt", false},  // case-sensitive
        {"locked", 1, "/doc", false},      // whole string
    };
    for (const auto& c : cases) {
        exec("DELETE FROM fsfile");
        add_file("/tmp/x", "/doc.txt", c.user, {.mtime = 1, .checksum = "", .status = c.status});
        EXPECT_EQ(is_file_busy(c.asked), c.busy) << c.status << " " << c.asked;
    }
}

TEST_F(DbAccess, CookiesAreReplacedPerUser) {
    EXPECT_FALSE(get_cookies(1));
    set_cookies(1, R"({"a": "1"})");
    set_cookies(2, "{}");
    set_cookies(1, R"({"b": "2"})");
    EXPECT_EQ(count(*this, "cookies"), 2);
    EXPECT_EQ(get_cookies(1), R"({"b": "2"})");
    EXPECT_EQ(get_cookies(2), "{}");
    EXPECT_FALSE(get_cookies(3));
}

TEST_F(DbAccess, AddFileReadsDefaultsFromTheLocalFile) {
    const auto local = dir_.path() / "doc.txt";
    write_file(local, "abc");
    ASSERT_TRUE(tilvo::test_support::set_file_times(local, 1600000000, 0, 1600000123, 500000000));

    std::uint32_t token = add_file(local.string(), "/doc.txt", 7);
    auto row = get_file("/doc.txt", 7);
    ASSERT_TRUE(row);
    EXPECT_EQ(*row, (FileRow{local.string(), "/doc.txt", 1600000123,
                             "23097d223405d8228642a477bda255b32aadbce4bda0b3f7e36c9da7", "", "", "", 7, token}));
    // Stored as integers, looked up with integers.
    EXPECT_EQ(as_text(raw("SELECT typeof(mtime) || typeof(local_user_id) || typeof(local_file_token) FROM fsfile")),
              "integerintegerinteger");
    EXPECT_FALSE(get_file("/doc.txt", 8));
    EXPECT_FALSE(get_file("/other", 7));
}

TEST_F(DbAccess, AddFileOfAMissingLocalFileRaisesAndWritesNothing) {
    EXPECT_ANY_THROW(add_file((dir_.path() / "missing.txt").string(), "/m.txt", 1));
    EXPECT_EQ(count(*this, "fsfile"), 0);
    EXPECT_ANY_THROW(update_file((dir_.path() / "missing.txt").string(), "/m.txt", 1));
    // With the mtime given there is nothing to read but the (empty) checksum.
    add_file((dir_.path() / "missing.txt").string(), "/m.txt", 1, {.mtime = 3});
    EXPECT_EQ(get_file("/m.txt", 1)->checksum, "");
}

TEST_F(DbAccess, SamePairAddedTwiceGivesTwoRowsAndGetFileTakesTheFirst) {
    auto t1 = add_file("/a", "/f", 1, {.mtime = 1, .checksum = "c1"});
    auto t2 = add_file("/b", "/f", 1, {.mtime = 2, .checksum = "c2"});
    auto all = get_all_files();
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0].local_file_token, t1);
    EXPECT_EQ(all[1].local_file_token, t2);
    EXPECT_EQ(get_file("/f", 1)->local_path, "/a");
}

TEST_F(DbAccess, UpdateFileRewritesTheRowAndKeepsTheToken) {
    auto token = add_file("/a", "/f", 1, {.mtime = 1, .checksum = "c", .status = "downloaded"});
    add_file("/o", "/other", 1, {.mtime = 9, .checksum = "o", .status = "locked"});
    update_file("/a2", "/f", 1,
                {.mtime = 5, .checksum = "c2", .status = "locked+uploaded", .fs_refresh = "required",
                 .lock_token = "L1"});
    EXPECT_EQ(*get_file("/f", 1), (FileRow{"/a2", "/f", 5, "c2", "locked+uploaded", "required", "L1", 1, token}));
    update_file("/a2", "/f", 1, {.mtime = 6, .checksum = "c3"});  // absent values become ""
    EXPECT_EQ(*get_file("/f", 1), (FileRow{"/a2", "/f", 6, "c3", "", "", "", 1, token}));
    EXPECT_EQ(get_file("/other", 1)->status, "locked");
}

TEST_F(DbAccess, UpdateAndDeleteOfAnUnknownPairDoNothing) {
    add_file("/a", "/f", 1, {.mtime = 1, .checksum = "c", .status = "locked"});
    const auto before = get_all_files();
    update_file("/x", "/f", 2, {.mtime = 2, .checksum = "x"});
    update_file("/x", "/nope", 1, {.mtime = 2, .checksum = "x"});
    delete_file("/f", 2);
    delete_file("/nope", 1);
    EXPECT_EQ(get_all_files(), before);
    delete_file("/f", 1);
    EXPECT_TRUE(get_all_files().empty());
}

TEST_F(DbAccess, ChangesAreOnDiskWhenTheOperationReturns) {
    add_cfs_user("erin", "https://e", "dev-e");
    add_file("/a", "/f", 1, {.mtime = 1, .checksum = "c"});
    set_cookies(1, "{}");
    {
        Connection other(db_path_, 0);  // a second reader sees every write at once
        EXPECT_EQ(other.query(dc::SQL_SELECT_ALL).size(), 1u);
        EXPECT_EQ(other.query(dc::SQL_SELECT_USER, {"erin", "https://e"}).size(), 1u);
    }
    reset_for_tests(db_path_, protector_);  // reopen
    EXPECT_EQ(get_cookies(1), "{}");
    EXPECT_EQ(get_all_files().size(), 1u);
}

#ifndef _WIN32
// File modes: Windows keeps a file private by the profile folder's access list instead.
TEST_F(DbAccess, DatabaseFileIsPrivate) {
    struct stat st {};
    ASSERT_EQ(::stat(db_path_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}
#endif

// The process connection, opened at util::get_db_path() under HOME.
TEST_F(DbAccess, DefaultPathIsInTheConfigurationFolder) {
    ScopedEnv home{{"HOME", dir_.path().string()}, {"USERPROFILE", dir_.path().string()}};
#ifdef _WIN32
    const fs::path folder = dir_.path() / "Application Data" / "PelnorTilvo";  // no AppData\Local here
#else
    const fs::path folder = dir_.path() / "PelnorTilvo";
#endif
    reset_for_tests(std::nullopt, protector_);
    create();
    add_cfs_user("frank", "https://f", "dev-f");
    EXPECT_EQ(get_conn().path(), folder / "pelnor_edit.db");
    EXPECT_TRUE(fs::exists(folder / "pelnor_edit.db"));
    reset_for_tests();
}

namespace {

class DbStartup : public ::testing::Test {
protected:
    void TearDown() override { reset_for_tests(); }
    TempDir dir_;
};

}  // namespace

TEST_F(DbStartup, CreateAndAlterOnAReadOnlyDatabaseAreIgnored) {
    const auto path = dir_.path() / "ro.db";
    reset_for_tests(path, nullptr);
    {
        std::lock_guard lk(conn_lock());
        get_conn().exec_script("PRAGMA query_only = ON");  // SQLite refuses every write
    }
    EXPECT_NO_THROW(create());
    EXPECT_NO_THROW(alter());
    std::lock_guard lk(conn_lock());
    EXPECT_TRUE(get_conn().query("SELECT name FROM sqlite_master").empty());
}

TEST_F(DbStartup, CreateOnAReadOnlyFileIsIgnored) {
#ifndef _WIN32
    if (::geteuid() == 0) GTEST_SKIP() << "file modes do not bind root";
#endif
    const auto path = dir_.path() / "ro.db";
    write_file(path, "");
    fs::permissions(path, fs::perms::owner_read);
    reset_for_tests(path, nullptr);
    EXPECT_NO_THROW(create());
    EXPECT_NO_THROW(alter());
}

TEST_F(DbStartup, CreateOnAFileOfGarbageRaises) {
    const auto path = dir_.path() / "garbage.db";
    write_file(path, std::string(4096, 'x') + "this is not a database at all");
    reset_for_tests(path, nullptr);
    try {
        create();
        FAIL() << "create() on a file of garbage did not raise";
    } catch (const OperationalError&) {
        FAIL() << "a damaged file is not an operational failure";
    } catch (const DbError& e) {
        EXPECT_EQ(e.primary_code(), 26);  // SQLITE_NOTADB
    }
    EXPECT_THROW(get_all_files(), DbError);
}

TEST_F(DbStartup, FailureToOpenPropagates) {
    reset_for_tests(dir_.path() / "no" / "such" / "folder" / "x.db", nullptr);
    EXPECT_THROW(create(), DbError);
    EXPECT_THROW(alter(), DbError);
}
