#include "monitor/tilvo_file.h"

#include <gtest/gtest.h>

#include <fstream>
#include <unordered_set>

#include "const/db_const.h"
#include "const/monitor_const.h"
#include "monitor/lock_cache.h"
#include "notify/notify.h"
#include "unit/monitor/monitor_fixture.h"
#include "util/file_info.h"
#include "util/paths.h"

using namespace tilvo;
using monitor::TilvoFile;
namespace dc = tilvo::db_const;
namespace fs = std::filesystem;

namespace {

class TilvoFileTest : public test_support::MonitorTest {
protected:
    db::FileRow row(const fs::path& local, std::int64_t uid, const std::string& status = dc::STATUS_DOWNLOADED,
                    std::int64_t mtime = 1600000000, std::uint32_t token = 4242) {
        return db::FileRow{local.string(), "/Shared/report.docx", mtime, "", status, "", "", uid, token};
    }
    // Inserts a row for a local copy and returns it as stored.
    db::FileRow stored_row(const fs::path& local, std::int64_t uid, const std::string& fs_path = "/Shared/report.docx") {
        db::FileValues v;
        v.status = dc::STATUS_DOWNLOADED;
        db::add_file(local.string(), fs_path, uid, v);
        return row_of(fs_path, uid);
    }
    std::vector<std::pair<std::string, std::string>> drain_notices() {
        std::vector<std::pair<std::string, std::string>> out;
        while (auto e = notify::queue().pop(std::chrono::duration<double>(0))) {
            out.emplace_back(*notify::find(*e->data, "title"), *notify::find(*e->data, "message"));
        }
        return out;
    }
};

}  // namespace

TEST_F(TilvoFileTest, BuildLinksTheRecordToItsUser) {
    const auto uid = make_user("alice", "https://acme.example.test:8443/base");
    const auto record = TilvoFile::build(stored_row(make_copy("A1"), uid));
    ASSERT_TRUE(record);
    EXPECT_EQ(record->username(), "alice");
    EXPECT_EQ(record->domain(), "acme");
    EXPECT_EQ(record->store_name(), "Pelnor");
    ASSERT_TRUE(record->pelnor_obj);
    EXPECT_EQ(record->pelnor_obj, api::get_pelnor_obj("alice", "https://acme.example.test:8443/base"));  // shared
    EXPECT_FALSE(record->waiting_time());
    EXPECT_EQ(record->text(), "<TilvoFile: /Shared/report.docx - downloaded");
}

// A user's texts are held once for all of the user's records; a change made to one record's
// copy (a swept record named after its user) stays with that record.
TEST_F(TilvoFileTest, RecordsOfOneUserShareItsTexts) {
    const auto alice = make_user("alice", "https://acme.example.test/base");
    const auto bob = make_user("bob", "https://other.example.test/base");
    const auto a1 = TilvoFile::build(stored_row(make_copy("S1"), alice, "/Shared/one.docx"));
    const auto a2 = TilvoFile::build(stored_row(make_copy("S2"), alice, "/Shared/two.docx"));
    const auto b1 = TilvoFile::build(stored_row(make_copy("S3"), bob, "/Shared/three.docx"));
    ASSERT_TRUE(a1 && a2 && b1);
    EXPECT_EQ(&a1->username(), &a2->username());
    EXPECT_EQ(&a1->domain(), &a2->domain());
    EXPECT_NE(&a1->username(), &b1->username());
    EXPECT_EQ(b1->username(), "bob");
    EXPECT_EQ(b1->domain(), "other");

    a2->set_domain("elsewhere");
    EXPECT_EQ(a2->domain(), "elsewhere");
    EXPECT_EQ(a2->username(), "alice");
    EXPECT_EQ(a1->domain(), "acme");
    a2->set_domain("acme");
    EXPECT_EQ(&a1->domain(), &a2->domain());  // equal texts again: the same copy
}

TEST_F(TilvoFileTest, BaseUrlWithoutSchemeLeavesTheDomainAbsent) {
    const auto uid = make_user("bob", "acme.example.test");
    const auto record = TilvoFile::build(stored_row(make_copy("B1"), uid));
    ASSERT_TRUE(record);
    EXPECT_FALSE(record->domain().has_value());
    EXPECT_TRUE(logs.has("Cannot find domain name for acme.example.test"));
    EXPECT_TRUE(record->pelnor_obj);
}

TEST_F(TilvoFileTest, MissingUserGivesNothingDeletesTheRowAndLogsInOrder) {
    const auto r = stored_row(make_copy("C1"), 99);
    logs.clear();
    EXPECT_EQ(TilvoFile::build(r), nullptr);
    EXPECT_FALSE(db::get_file("/Shared/report.docx", 99).has_value());
    const int a = logs.index_of("Cannot set pelnor username");
    const int b = logs.index_of_prefix("Failed to create pelnor_obj: ", a);
    const int c = logs.index_of("cleaned db entry for '/Shared/report.docx' 99", b);
    const int d = logs.index_of_prefix("Cannot load TilvoFile: (" + log::repr(r.local_path) + ", '/Shared/report.docx', ", c);
    EXPECT_GE(a, 0);
    EXPECT_GT(b, a);
    EXPECT_GT(c, b);
    EXPECT_GT(d, c);
    EXPECT_FALSE(logs.records()[d].exception.empty());
}

TEST_F(TilvoFileTest, UserWithoutTokenFailsToBuildAndItsRowIsRemoved) {
    const auto uid = make_user("carol", "https://acme.example.test", /*with_token=*/false);
    EXPECT_EQ(TilvoFile::build(stored_row(make_copy("C2"), uid)), nullptr);
    EXPECT_FALSE(db::get_file("/Shared/report.docx", uid).has_value());
    EXPECT_NE(logs.index_of_prefix("Failed to create pelnor_obj: "), -1);
}

TEST_F(TilvoFileTest, PlainConstructionHasNoClient) {
    TilvoFile f(row("/x/A/f.docx", 1));
    EXPECT_FALSE(f.pelnor_obj);
    EXPECT_FALSE(f.username() || f.domain() || f.store_name());
    EXPECT_THROW(f.waiting_time(), std::logic_error);
    EXPECT_TRUE(f.push_success);
    EXPECT_EQ(f.lock_attempts, 0);
    EXPECT_EQ(f.last_ui_check(), 1700000000.0);
}

TEST_F(TilvoFileTest, StatusPredicates) {
    struct Case {
        const char* status;
        bool already_uploaded;
        bool locked_in_fs;
    };
    const Case cases[] = {
        {"", false, false},
        {dc::STATUS_DOWNLOADED, false, false},
        {dc::STATUS_LOCKED, false, true},
        {dc::STATUS_LOCKED_AND_UPLOADED, false, true},
        {dc::STATUS_UNLOCKED_AND_UPLOADED, true, false},
        {dc::STATUS_PENDING_DELETE, true, false},
    };
    for (const auto& c : cases) {
        TilvoFile f(row("/x/A/f.docx", 1, c.status));
        EXPECT_EQ(f.is_already_uploaded(), c.already_uploaded) << c.status;
        EXPECT_EQ(f.is_locked_in_fs(), c.locked_in_fs) << c.status;
        // Open in the application: only "downloaded" counts for the first lock.
        f.local_file_status.update(1600000000, 1, true, false);
        EXPECT_TRUE(f.is_open_for_edit());
        EXPECT_FALSE(f.is_downloaded_and_open_for_edit()) << c.status;  // one observation is not a hold
        // Ready for clean-up: "pending_delete" and settled for more than 10 s.
        EXPECT_FALSE(f.is_ready_for_cleanup());
        clock_->advance(10.5);
        f.local_file_status.update(1600000000, 1, true, false);
        EXPECT_EQ(f.is_downloaded_and_open_for_edit(), std::string(c.status) == dc::STATUS_DOWNLOADED) << c.status;
        EXPECT_EQ(f.is_ready_for_cleanup(), std::string(c.status) == dc::STATUS_PENDING_DELETE) << c.status;
    }
}

TEST_F(TilvoFileTest, ObservationPredicatesStartFalse) {
    TilvoFile f(row("/x/A/f.docx", 1, dc::STATUS_DOWNLOADED, /*mtime=*/5));
    EXPECT_FALSE(f.is_modified());  // stored 5, observed 0, but nothing observed yet
    EXPECT_FALSE(f.is_open_for_edit());
    EXPECT_FALSE(f.is_very_old());
    f.local_file_status.update(5, 10, false, false);
    EXPECT_FALSE(f.is_modified());
    f.local_file_status.update(6, 10, false, false);
    EXPECT_TRUE(f.is_modified());
    f.mtime = 6;  // committed
    EXPECT_FALSE(f.is_modified());
}

TEST_F(TilvoFileTest, VeryOldUsesTheConfiguredAgeStrictly) {
    test_support::write_file(util::get_config_dir() / "config.txt", "file_delete_max_timeout = 100\n");
    const double now = clock_->now();
    TilvoFile f(row("/x/A/f.docx", 1));
    f.local_file_status.update(static_cast<std::int64_t>(now) - 100, 1, false, false);
    EXPECT_FALSE(f.is_very_old());  // exactly 100 s
    clock_->advance(0.5);
    EXPECT_TRUE(f.is_very_old());
}

TEST_F(TilvoFileTest, VeryOldDefaultsTo150Days) {
    TilvoFile f(row("/x/A/f.docx", 1));
    const auto now = static_cast<std::int64_t>(clock_->now());
    f.local_file_status.update(now - 12960000, 1, false, false);
    EXPECT_FALSE(f.is_very_old());
    f.local_file_status.update(now - 12960001, 1, false, false);
    EXPECT_TRUE(f.is_very_old());
}

TEST_F(TilvoFileTest, RefreshFlagIsReportedOnceAndStopsHoldingBackAfter1800Seconds) {
    auto r = row("/x/A/f.docx", 1);
    r.fs_refresh = dc::FS_REFRESH_REQUIRED;
    TilvoFile f(r);
    EXPECT_FALSE(f.is_refreshed_in_fs());
    clock_->advance(5);
    EXPECT_TRUE(f.get_and_clear_fs_refresh());
    EXPECT_EQ(f.last_ui_check(), 1700000005.0);
    EXPECT_FALSE(f.get_and_clear_fs_refresh());
    EXPECT_TRUE(f.is_refreshed_in_fs());

    // Unread: the page has not asked for more than 1800 s since its last check.
    f.set_fs_refresh(dc::FS_REFRESH_REQUIRED);
    clock_->advance(1800);
    EXPECT_FALSE(f.is_refreshed_in_fs());  // exactly 1800 s
    clock_->advance(0.5);
    EXPECT_TRUE(f.is_refreshed_in_fs());
    EXPECT_EQ(f.fs_refresh(), "");
    EXPECT_TRUE(logs.has("WebUI didnt check status of /Shared/report.docx for 1800 sec - disabling UI refresh"));
    EXPECT_FALSE(f.get_and_clear_fs_refresh());
}

TEST_F(TilvoFileTest, OtherRefreshValuesReadAsFalse) {
    auto r = row("/x/A/f.docx", 1);
    r.fs_refresh = "REQUIRED";
    TilvoFile f(r);
    EXPECT_FALSE(f.get_and_clear_fs_refresh());
    EXPECT_EQ(f.fs_refresh(), "");
}

TEST_F(TilvoFileTest, LockAttemptsAndLockRefresh) {
    TilvoFile f(row("/x/A/f.docx", 1, dc::STATUS_LOCKED, 1, /*token=*/77));
    f.lock_attempts = 2;
    EXPECT_FALSE(f.lock_unlock_attempts_exceeded());
    f.lock_attempts = 3;
    EXPECT_TRUE(f.lock_unlock_attempts_exceeded());

    EXPECT_TRUE(f.is_lock_refresh_required());
    monitor::lock_cache::update_lock_refresh_timestamp(77);
    EXPECT_FALSE(f.is_lock_refresh_required());
    clock_->advance(540.5);
    EXPECT_TRUE(f.is_lock_refresh_required());
}

// A record keeps its token's entry once found: it still answers for the token, whichever record
// (or a later one of the same token) took the lock, and whenever the entry came to exist.
TEST_F(TilvoFileTest, LockRefreshFollowsTheTokenNotTheRecord) {
    namespace lc = monitor::lock_cache;
    TilvoFile a(row("/x/A/f.docx", 1, dc::STATUS_LOCKED, 1, /*token=*/91));
    TilvoFile b(row("/x/B/f.docx", 1, dc::STATUS_LOCKED, 1, /*token=*/91));
    TilvoFile other(row("/x/C/f.docx", 1, dc::STATUS_LOCKED, 1, /*token=*/92));
    EXPECT_TRUE(a.is_lock_refresh_required());  // asked before the token's first lock
    lc::update_lock_refresh_timestamp(91);      // b's lock
    const TilvoFile later(row("/x/D/f.docx", 1, dc::STATUS_LOCKED, 1, /*token=*/91));
    const std::vector<const TilvoFile*> same = {&a, &b, &later};
    for (const TilvoFile* f : same) EXPECT_FALSE(f->is_lock_refresh_required()) << f->local_path;
    EXPECT_TRUE(other.is_lock_refresh_required());

    clock_->advance(monitor_const::LOCK_REFRESH_INTERVAL);  // exactly 540 s: not yet
    for (const TilvoFile* f : same) EXPECT_FALSE(f->is_lock_refresh_required()) << f->local_path;
    EXPECT_FALSE(lc::need_lock_refresh(91));
    clock_->advance(0.001);
    for (const TilvoFile* f : same) EXPECT_TRUE(f->is_lock_refresh_required()) << f->local_path;
    EXPECT_TRUE(lc::need_lock_refresh(91));

    lc::update_lock_refresh_timestamp(91);  // renewed through the other record: a sees it
    EXPECT_FALSE(a.is_lock_refresh_required());
    EXPECT_FALSE(later.is_lock_refresh_required());

    lc::reset_for_tests();  // an entry held by a record answers as a token never locked
    EXPECT_TRUE(a.is_lock_refresh_required());
    EXPECT_TRUE(lc::need_lock_refresh(91));
    lc::update_lock_refresh_timestamp(91);
    EXPECT_FALSE(a.is_lock_refresh_required());
}

TEST_F(TilvoFileTest, ObservesARealFile) {
    const fs::path p = make_copy("D1", "notes.txt", "hello");
    TilvoFile f(row(p, 1));
    EXPECT_TRUE(f.update_local_file_status());
    const auto st = util::sanitized_stat(p);
    EXPECT_EQ(f.local_file_status.mtime(), st.mtime);
    EXPECT_EQ(f.local_file_status.size(), 5);
    EXPECT_FALSE(f.local_file_status.is_locked);
    EXPECT_FALSE(f.local_file_status.is_deleted);
    clock_->advance(1);
    EXPECT_FALSE(f.update_local_file_status());  // nothing changed

    fs::remove(p);
    clock_->advance(1);
    EXPECT_TRUE(f.update_local_file_status());
    EXPECT_TRUE(f.local_file_status.is_deleted);
    EXPECT_EQ(f.local_file_status.mtime(), st.mtime);  // not observed while missing
}

TEST_F(TilvoFileTest, FileHeldOpenByAProcessCountsAsLocked) {
#ifdef _WIN32
    GTEST_SKIP() << "on Windows a file is held by an open that refuses sharing (tests/windows/os_test.cpp)";
#endif
    const fs::path p = make_copy("D2", "held.docx", "x");
    std::ifstream holder(p);  // this process holds it open
    ASSERT_TRUE(holder.is_open());
    TilvoFile f(row(p, 1));
    f.update_local_file_status();
    EXPECT_TRUE(f.local_file_status.is_locked);
    EXPECT_TRUE(f.is_open_for_edit());
    clock_->advance(1);
    f.update_local_file_status();
    EXPECT_TRUE(f.is_downloaded_and_open_for_edit());
}

TEST_F(TilvoFileTest, UploadCopy) {
    const fs::path p = make_copy("E1", "report.docx", "version one");
    const fs::path copy = p.parent_path() / "__tv_upload_copy";
    auto r = row(p, 1);
    r.checksum = util::get_checksum(p);
    TilvoFile f(r);

    // Nothing observed yet: size 0, never uploaded.
    EXPECT_FALSE(f.prepare_upload_copy());

    // Same content as the last upload: no copy, none left behind.
    f.update_local_file_status();
    EXPECT_FALSE(f.prepare_upload_copy());
    EXPECT_FALSE(fs::exists(copy));

    // New content written after the observation: what was read may be torn, so it is
    // discarded and nothing is handed out until the file is observed again.
    test_support::write_file(p, "version two");
    EXPECT_EQ(f.make_upload_copy().outcome, monitor::CopyOutcome::moved);
    EXPECT_FALSE(fs::exists(copy));

    // Observed: the copy and its checksum; an earlier copy is replaced.
    f.update_local_file_status();
    test_support::write_file(copy, "a much longer stale copy from an earlier pass");
    const auto got = f.prepare_upload_copy();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->first, copy);
    EXPECT_EQ(got->second, util::get_checksum(p));
    EXPECT_NE(got->second, r.checksum);
    EXPECT_EQ(util::get_checksum(copy), got->second);
}

// Only a missing file counts as deleted. A copy whose status cannot be read (here a link that
// loops, as an I/O or permission error would) is logged once and never drifts toward clean-up.
TEST_F(TilvoFileTest, OnlyAMissingFileCountsAsDeleted) {
#ifdef _WIN32
    GTEST_SKIP() << "a symbolic link loop needs a privilege that Windows users do not have";
#endif
    const fs::path folder = make_copy("SE", "x.txt", "x").parent_path();
    const fs::path loop = folder / "loop.docx";
    fs::create_symlink(loop, loop);
    struct Case {
        fs::path path;
        bool deleted;
    };
    const Case cases[] = {{folder / "gone.docx", true}, {folder / "x.txt" / "below-a-file.docx", true}, {loop, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path.string());
        logs.clear();
        TilvoFile f(row(c.path, 1));
        f.update_local_file_status();
        clock_->advance(61);
        f.update_local_file_status();
        EXPECT_EQ(f.local_file_status.is_deleted, c.deleted);
        EXPECT_EQ(f.local_file_status.should_cleanup(), c.deleted);
        const std::string warning = "Cannot stat file " + c.path.string() + ": Too many levels of symbolic links";
        EXPECT_EQ(logs.count(warning), c.deleted ? 0 : 1) << logs.messages().size();
    }
}

TEST_F(TilvoFileTest, EmptyFileGivesNoUploadCopy) {
    const fs::path p = make_copy("E2", "empty.docx", "");
    TilvoFile f(row(p, 1));
    f.update_local_file_status();
    f.local_file_status.update(f.local_file_status.mtime() + 5, 0, false, false);  // time changed, size 0
    EXPECT_FALSE(f.prepare_upload_copy());
    EXPECT_FALSE(fs::exists(p.parent_path() / "__tv_upload_copy"));
}

TEST_F(TilvoFileTest, UploadCopyFailurePropagates) {
    const fs::path p = make_copy("E3", "gone.docx", "data");
    TilvoFile f(row(p, 1));
    f.update_local_file_status();
    fs::remove(p);
    EXPECT_ANY_THROW(f.prepare_upload_copy());
}

TEST_F(TilvoFileTest, OfflineNoticeOncePerModification) {
    TilvoFile f(row("/x/A/report.docx", 1, dc::STATUS_LOCKED, /*mtime=*/100));
    f.notify_offline();  // not modified
    f.local_file_status.update(200, 5, true, false);
    f.notify_offline();
    f.notify_offline();  // same modification
    f.local_file_status.update(300, 6, true, false);
    f.notify_offline();  // second save
    // Back online and offline again without a new save: nothing.
    f.notify_offline();
    const auto notices = drain_notices();
    ASSERT_EQ(notices.size(), 2u);
    for (const auto& [title, message] : notices) {
        EXPECT_EQ(title, "No internet connection");
        EXPECT_EQ(message, "report.docx could not be saved to Pelnor. Your changes will be uploaded when you are back online.");
    }
    EXPECT_EQ(f.offline_notification_sent_tm, 300);
}

TEST_F(TilvoFileTest, CommitStateRewritesTheRowAndKeepsTheToken) {
    const auto uid = make_user();
    const fs::path p = make_copy("F1");
    const auto before = stored_row(p, uid);
    TilvoFile f(before);
    f.mtime = 1234;
    f.checksum = "abc";
    f.set_status(dc::STATUS_LOCKED_AND_UPLOADED);
    f.set_fs_refresh(dc::FS_REFRESH_REQUIRED);
    f.lock_token = "lt-1";
    f.commit_state();
    const auto after = row_of("/Shared/report.docx", uid);
    EXPECT_EQ(after, (db::FileRow{p.string(), "/Shared/report.docx", 1234, "abc", dc::STATUS_LOCKED_AND_UPLOADED,
                                  dc::FS_REFRESH_REQUIRED, "lt-1", uid, before.local_file_token}));
    EXPECT_NE(logs.index_of_prefix("commit_state: {'local_path': " + log::repr(p.string())), -1);
}

TEST_F(TilvoFileTest, EqualityAndHashByLocalPath) {
    TilvoFile a(row("/x/A/f.docx", 1, dc::STATUS_DOWNLOADED, 1, 1));
    TilvoFile b(row("/x/A/f.docx", 2, dc::STATUS_LOCKED, 2, 2));
    TilvoFile c(row("/x/B/f.docx", 1, dc::STATUS_DOWNLOADED, 1, 1));
    EXPECT_TRUE(a == b);
    EXPECT_FALSE(a == c);
    EXPECT_TRUE(a == std::string("/x/A/f.docx"));
    EXPECT_EQ(std::hash<TilvoFile>{}(a), std::hash<TilvoFile>{}(b));
    EXPECT_EQ(std::hash<TilvoFile>{}(a), std::hash<std::string>{}("/x/A/f.docx"));
}

// A record keeps a SHA-224 text as its bytes and any other checksum text as it came: each reads
// back, and compares, as exactly the text it was given, whatever it held before.
TEST(ChecksumText, ReadsBackAndComparesAsTheTextItWasGiven) {
    const std::string sum = "23097d223405d8228642a477bda255b32aadbce4bda0b3f7e36c9da7";  // SHA-224 of "abc"
    std::string upper = sum;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    std::string with_nul = sum;
    with_nul[10] = '\0';
    const std::string texts[] = {"", sum, upper, sum.substr(0, 55), sum + "0", "0" + sum.substr(1, 54) + "g",
                                 with_nul, sum + sum.substr(0, 8), "abc"};
    monitor::ChecksumText held;  // reassigned through every text, in both orders
    for (int round = 0; round < 2; ++round) {
        for (std::size_t i = 0; i < std::size(texts); ++i) {
            const std::string& text = texts[round == 0 ? i : std::size(texts) - 1 - i];
            SCOPED_TRACE("'" + text + "'");
            held = text;
            EXPECT_EQ(held.str(), text);
            EXPECT_EQ(held.empty(), text.empty());
            for (const std::string& other : texts) EXPECT_EQ(held == other, other == text) << "'" << other << "'";
            const monitor::ChecksumText copy(held);
            EXPECT_EQ(copy.str(), text);
        }
    }
}
