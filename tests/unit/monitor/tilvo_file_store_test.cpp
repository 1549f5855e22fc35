#include "monitor/tilvo_file_store.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <thread>

#include "const/db_const.h"
#include "unit/monitor/monitor_fixture.h"
#include "util/file_info.h"

using namespace tilvo;
using monitor::StatusEntry;
using monitor::TilvoFileStore;
namespace dc = tilvo::db_const;
namespace fs = std::filesystem;

namespace {

class FileStoreTest : public test_support::MonitorTest {
protected:
    // Paths of the watched set after a drain.
    std::vector<std::string> watched(TilvoFileStore& store) {
        std::vector<std::string> out;
        for (const auto& [path, record] : store.get_tilvo_files()) {
            EXPECT_EQ(path, record->local_path);
            out.emplace_back(path);
        }
        return out;
    }
    // A file row inserted directly, as an earlier run left it.
    std::uint32_t insert_row(const fs::path& local, const std::string& fs_path, std::int64_t uid,
                             const std::string& status = dc::STATUS_LOCKED) {
        db::FileValues v;
        v.status = status;
        return db::add_file(local.string(), fs_path, uid, v);
    }
};

}  // namespace

TEST_F(FileStoreTest, EmptyDatabaseGivesAnEmptyRegistry) {
    TilvoFileStore store;
    EXPECT_TRUE(store.get_tilvo_files().empty());
    EXPECT_FALSE(store.get_and_clear_webui_refresh_status(12345));
}

TEST_F(FileStoreTest, ReloadSkipsAndDeletesARowWhoseUserIsMissing) {
    const auto alice = make_user("alice");
    const auto bob = make_user("bob", "https://other.example.test");
    const fs::path a = make_copy("A1"), orphan = make_copy("O1"), b = make_copy("B1");
    const auto token_a = insert_row(a, "/a.docx", alice);
    insert_row(orphan, "/orphan.docx", 99);
    const auto token_b = insert_row(b, "/b.docx", bob, dc::STATUS_PENDING_DELETE);

    TilvoFileStore store;
    EXPECT_EQ(watched(store), (std::vector<std::string>{a.string(), b.string()}));
    EXPECT_FALSE(db::get_file("/orphan.docx", 99));
    EXPECT_TRUE(db::get_file("/a.docx", alice));
    EXPECT_TRUE(db::get_file("/b.docx", bob));
    EXPECT_EQ(store.get_and_clear_webui_refresh_status(token_a), (StatusEntry{token_a, dc::STATUS_LOCKED, false}));
    EXPECT_EQ(store.get_and_clear_webui_refresh_status(token_b), (StatusEntry{token_b, dc::STATUS_PENDING_DELETE, false}));
    EXPECT_NE(logs.index_of("Adding to monitor loop: <TilvoFile: /a.docx - locked"), -1);
    EXPECT_NE(logs.index_of_prefix("Cannot load TilvoFile: (" + log::repr(orphan.string())), -1);
}

TEST_F(FileStoreTest, NewFileIsFoundByTokenBeforeAndAfterTheDrain) {
    const auto uid = make_user();
    TilvoFileStore store;
    const fs::path p = make_copy("N1");
    const auto token = store.add_file(p.string(), "/n.docx", uid);
    EXPECT_TRUE(logs.has("Register Add " + p.string() + " in TilvoFileStore"));
    const auto row = row_of("/n.docx", uid);
    EXPECT_EQ(row.local_file_token, token);
    EXPECT_EQ(row.status, dc::STATUS_DOWNLOADED);
    EXPECT_EQ(row.mtime, util::get_lastmtime(p));

    // Before the monitor's next pass.
    EXPECT_EQ(store.get_and_clear_webui_refresh_status(token), (StatusEntry{token, dc::STATUS_DOWNLOADED, false}));
    EXPECT_EQ(watched(store), std::vector<std::string>{p.string()});
    EXPECT_EQ(store.get_and_clear_webui_refresh_status(token), (StatusEntry{token, dc::STATUS_DOWNLOADED, false}));
}

// Many records loaded and registered out of order, some removed again: the watched set stays in
// path order and every token finds its own record, and only while it is watched.
TEST_F(FileStoreTest, ManyRecordsInAnyOrderKeepPathOrderAndTheirTokens) {
    const auto uid = make_user();
    std::map<std::string, std::uint32_t> token_of;  // local path -> token
    const auto folder = [](int i) { return "M" + std::to_string((i * 37) % 101 + 100); };  // scrambled
    for (int i = 0; i < 30; ++i) {
        const fs::path p = make_copy(folder(i));
        token_of[p.string()] = insert_row(p, "/m" + std::to_string(i) + ".docx", uid);
    }
    TilvoFileStore store;
    for (int i = 30; i < 60; ++i) {
        const fs::path p = make_copy(folder(i));
        token_of[p.string()] = store.add_file(p.string(), "/m" + std::to_string(i) + ".docx", uid);
        if (i % 7 == 0) store.get_tilvo_files();  // drains between registrations
    }
    for (int i = 0; i < 60; i += 5) {
        const fs::path p = make_copy(folder(i));
        store.delete_file(p.string(), "/m" + std::to_string(i) + ".docx", uid);
    }
    const std::vector<std::string> paths = watched(store);
    EXPECT_EQ(paths.size(), 48u);
    EXPECT_TRUE(std::is_sorted(paths.begin(), paths.end()));
    for (const auto& [path, token] : token_of) {
        const auto entry = store.get_and_clear_webui_refresh_status(token);
        const bool kept = std::find(paths.begin(), paths.end(), path) != paths.end();
        EXPECT_EQ(entry.has_value(), kept) << path;
        if (kept) {
            EXPECT_EQ(store.get_tilvo_files().at(path)->local_file_token, token);
            EXPECT_EQ(entry->token, token);
        }
    }
}

TEST_F(FileStoreTest, RefreshFlagIsReportedModifiedOnce) {
    const auto uid = make_user();
    TilvoFileStore store;
    const auto token = store.add_file(make_copy("R1").string(), "/r.docx", uid);
    const auto& files = store.get_tilvo_files();
    ASSERT_EQ(files.size(), 1u);
    files.begin()->second->set_status(dc::STATUS_LOCKED_AND_UPLOADED);
    files.begin()->second->set_fs_refresh(dc::FS_REFRESH_REQUIRED);
    EXPECT_EQ(store.get_and_clear_webui_refresh_status(token), (StatusEntry{token, dc::STATUS_LOCKED_AND_UPLOADED, true}));
    EXPECT_EQ(store.get_and_clear_webui_refresh_status(token), (StatusEntry{token, dc::STATUS_LOCKED_AND_UPLOADED, false}));
}

TEST_F(FileStoreTest, DeletedFileStaysUntilTheNextDrain) {
    const auto uid = make_user();
    TilvoFileStore store;
    const fs::path p = make_copy("D1");
    const auto token = store.add_file(p.string(), "/d.docx", uid);
    ASSERT_EQ(watched(store).size(), 1u);

    EXPECT_FALSE(store.delete_file(p.string(), "/d.docx", uid));  // its own row: nothing else queued
    EXPECT_FALSE(db::get_file("/d.docx", uid));
    EXPECT_TRUE(logs.has("Registering Rm " + p.string() + " in TilvoFileStore"));
    EXPECT_TRUE(store.get_and_clear_webui_refresh_status(token));  // still watched and indexed

    EXPECT_TRUE(watched(store).empty());
    EXPECT_TRUE(logs.has("Removing from monitor loop: {" + log::repr(p.string()) + "}"));
    EXPECT_FALSE(store.get_and_clear_webui_refresh_status(token));
}

TEST_F(FileStoreTest, DuplicateLocalPathIsKeptOutAndItsTokenForgotten) {
    const auto uid = make_user();
    TilvoFileStore store;
    const fs::path p = make_copy("X1");
    const auto first = store.add_file(p.string(), "/x.docx", uid);
    ASSERT_EQ(watched(store).size(), 1u);

    const auto second = store.add_file(p.string(), "/y.docx", uid);
    EXPECT_TRUE(store.get_and_clear_webui_refresh_status(second));  // indexed until the drain
    EXPECT_EQ(watched(store), std::vector<std::string>{p.string()});
    EXPECT_TRUE(logs.has("File <TilvoFile: /y.docx - downloaded already in monitor loop"));
    EXPECT_FALSE(store.get_and_clear_webui_refresh_status(second));
    ASSERT_TRUE(store.get_and_clear_webui_refresh_status(first));
    EXPECT_EQ(store.get_tilvo_files().begin()->second->fs_path, "/x.docx");  // the watched record stays
}

TEST_F(FileStoreTest, DeletingAnUnwatchedPathDeletesTheRowAndIsDroppedSilently) {
    const auto uid = make_user();
    TilvoFileStore store;
    const fs::path p = make_copy("U1");
    insert_row(p, "/u.docx", uid);  // a row the registry never loaded
    logs.clear();
    EXPECT_FALSE(store.delete_file(p.string(), "/u.docx", uid));
    EXPECT_FALSE(db::get_file("/u.docx", uid));
    store.delete_file("/nowhere/file.docx", "/z.docx", uid);  // no row at all
    EXPECT_TRUE(watched(store).empty());
    EXPECT_EQ(logs.index_of_prefix("Removing from monitor loop"), -1);
}

TEST_F(FileStoreTest, RemovalsAreAppliedBeforeAdditions) {
    const auto uid = make_user();
    TilvoFileStore store;
    const fs::path p = make_copy("S1");
    const auto old_token = store.add_file(p.string(), "/s.docx", uid);
    ASSERT_EQ(watched(store).size(), 1u);

    // The same local path leaves and comes back before one drain.
    store.delete_file(p.string(), "/s.docx", uid);
    const auto new_token = store.add_file(p.string(), "/s.docx", uid);
    ASSERT_EQ(watched(store), std::vector<std::string>{p.string()});
    EXPECT_EQ(store.get_tilvo_files().begin()->second->local_file_token, new_token);
    EXPECT_FALSE(store.get_and_clear_webui_refresh_status(old_token));
    EXPECT_EQ(logs.index_of_prefix("File <TilvoFile"), -1);
}

TEST_F(FileStoreTest, NewEditOfAWatchedServerFileRetiresTheEarlierRecord) {
    const auto uid = make_user();
    TilvoFileStore store;
    const fs::path earlier = make_copy("E1"), later = make_copy("E2");
    const auto earlier_token = store.add_file(earlier.string(), "/same.docx", uid);
    ASSERT_EQ(watched(store), std::vector<std::string>{earlier.string()});

    // The edit handler: delete the pair's row, then register the fresh download.
    EXPECT_EQ(store.delete_file(later.string(), "/same.docx", uid), earlier.string());
    EXPECT_TRUE(logs.has("Registering Rm " + earlier.string() + " in TilvoFileStore"));
    const auto later_token = store.add_file(later.string(), "/same.docx", uid);

    EXPECT_EQ(watched(store), std::vector<std::string>{later.string()});
    EXPECT_FALSE(store.get_and_clear_webui_refresh_status(earlier_token));
    EXPECT_TRUE(store.get_and_clear_webui_refresh_status(later_token));
    const auto row = row_of("/same.docx", uid);
    EXPECT_EQ(row.local_path, later.string());
    EXPECT_EQ(row.local_file_token, later_token);
    EXPECT_EQ(db::get_all_files().size(), 1u);
}

TEST_F(FileStoreTest, DatabaseFailureOfAddLeavesTheRegistryUnchanged) {
    const auto uid = make_user();
    TilvoFileStore store;
    EXPECT_ANY_THROW(store.add_file((edits_ / "missing" / "f.docx").string(), "/m.docx", uid));
    EXPECT_TRUE(watched(store).empty());
    EXPECT_TRUE(db::get_all_files().empty());
}

TEST_F(FileStoreTest, RecordThatCannotBeBuiltStillReturnsItsToken) {
    TilvoFileStore store;
    const auto token = store.add_file(make_copy("K1").string(), "/k.docx", 99);  // no such user
    EXPECT_FALSE(store.get_and_clear_webui_refresh_status(token));
    EXPECT_FALSE(db::get_file("/k.docx", 99));
    EXPECT_TRUE(watched(store).empty());
}

TEST_F(FileStoreTest, ConcurrentRegistrationsAndQueriesWhileTheMonitorDrains) {
    const auto uid = make_user();
    constexpr int kOld = 6, kThreads = 4, kPerThread = 5;
    std::vector<fs::path> old_copies, copies;
    for (int i = 0; i < kOld; ++i) {
        old_copies.push_back(make_copy("O" + std::to_string(i)));
        insert_row(old_copies.back(), "/old" + std::to_string(i) + ".docx", uid);
    }
    for (int i = 0; i < kThreads * kPerThread; ++i) copies.push_back(make_copy("C" + std::to_string(i)));
    TilvoFileStore store;
    ASSERT_EQ(watched(store).size(), static_cast<std::size_t>(kOld));

    std::atomic<bool> done{false};
    std::thread monitor([&] {
        while (!done) {
            for (const auto& [path, record] : store.get_tilvo_files()) record->set_fs_refresh(dc::FS_REFRESH_REQUIRED);
        }
    });
    std::vector<std::thread> workers;
    for (int t = 0; t < kThreads; ++t) {
        workers.emplace_back([&, t] {
            for (int i = 0; i < kPerThread; ++i) {
                const int n = t * kPerThread + i;
                const auto token = store.add_file(copies[n].string(), "/c" + std::to_string(n) + ".docx", uid);
                EXPECT_TRUE(store.get_and_clear_webui_refresh_status(token)) << n;
            }
        });
    }
    workers.emplace_back([&] {
        for (int i = 0; i < kOld; ++i) store.delete_file(old_copies[i].string(), "/old" + std::to_string(i) + ".docx", uid);
    });
    for (auto& w : workers) w.join();
    done = true;
    monitor.join();

    std::vector<std::string> want;
    for (const auto& p : copies) want.push_back(p.string());
    std::sort(want.begin(), want.end());
    EXPECT_EQ(watched(store), want);
    EXPECT_EQ(db::get_all_files().size(), want.size());
}

// A key that is away or different: the row and the record stay, without a client, until the
// key is back or a new token is handed over.
TEST_F(FileStoreTest, UnreadableTokenKeepsTheRowAndTheRecordUntilTheClientCanBeMade) {
    const auto alice = make_user("alice");
    const fs::path a = make_copy("A1");
    insert_row(a, "/a.docx", alice);
    const auto right_key = home_.database.protector();
    db::reset_for_tests(home_.database.path(),
                        std::make_shared<db::AesGcmProtector>(std::vector<std::string>{std::string(32, 'x')}));

    TilvoFileStore store;
    ASSERT_EQ(watched(store), (std::vector<std::string>{a.string()}));
    const auto record = store.get_tilvo_files().at(a.string());
    EXPECT_FALSE(record->pelnor_obj);
    EXPECT_TRUE(record->awaiting_client());
    EXPECT_TRUE(db::get_file("/a.docx", alice));
    EXPECT_GE(logs.index_of_prefix("Cannot read the token for '/a.docx', waiting for a new one: "), 0);

    // Still unreadable: nothing changes, at any time.
    clock_->advance(61);
    store.get_tilvo_files();
    EXPECT_FALSE(record->pelnor_obj);

    // The key is back: within the relink interval nothing is tried, after it the client comes.
    db::reset_for_tests(home_.database.path(), right_key);
    clock_->advance(30);
    store.get_tilvo_files();
    EXPECT_FALSE(record->pelnor_obj);
    clock_->advance(31);
    store.get_tilvo_files();
    EXPECT_TRUE(record->pelnor_obj);
    EXPECT_FALSE(record->awaiting_client());
    EXPECT_TRUE(db::get_file("/a.docx", alice));
}

TEST_F(FileStoreTest, ANewTokenGivesAWaitingRecordItsClientAtTheNextDrain) {
    const auto alice = make_user("alice");
    const fs::path a = make_copy("A1");
    insert_row(a, "/a.docx", alice);
    db::reset_for_tests(home_.database.path(),
                        std::make_shared<db::AesGcmProtector>(std::vector<std::string>{std::string(32, 'x')}));
    TilvoFileStore store;
    const auto record = store.get_tilvo_files().at(a.string());
    ASSERT_FALSE(record->pelnor_obj);

    // The hand-over stores the token with the key now in use and asks for a relink.
    const auto user = db::get_user_identity(alice).value();
    db::update_user_with_device_id("token-new", user.details.value());
    store.request_relink();
    store.get_tilvo_files();
    EXPECT_TRUE(record->pelnor_obj);
}
