// The start-up sweep and quit check over a real state database and real edit folders.
#include "monitor/cleanup.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>

#include "db/db.h"
#include "notify/notify.h"
#include "unit/monitor/monitor_fixture.h"

using namespace tilvo;
namespace dc = tilvo::db_const;
namespace fs = std::filesystem;

namespace {

class CleanupTest : public test_support::MonitorTest {
protected:
    void SetUp() override {
        MonitorTest::SetUp();
        uid_ = make_user("alice", "https://acme.example.test");
    }

    // changed_in_second: new content under the stored whole-second time (a save within the
    // second of the last upload); emptied: truncated on purpose, nothing left to keep.
    enum class Copy { open, changed, changed_in_second, emptied, unchanged, missing };

    struct Edit {
        fs::path copy;
        std::string fs_path;
    };
    // A document in its own edit folder with its row; `age` (seconds before the clock's now)
    // sets its modification time, both on disk and in the row.
    Edit add(const std::string& folder, const std::string& name, const std::string& status, Copy state,
             std::optional<double> age = std::nullopt) {
        Edit e{make_copy(folder, name), "/Shared/" + folder + "/" + name};
        if (age) set_mtime(e.copy, clock_->now() - *age);
        db::FileValues v;
        v.status = status;
        db::add_file(e.copy.string(), e.fs_path, uid_, v);
        if (state == Copy::changed) {
            set_mtime(e.copy, static_cast<double>(row_of(e.fs_path, uid_).mtime) + 5);
        } else if (state == Copy::changed_in_second) {
            test_support::write_file(e.copy, "typed within the second of the upload");
            set_mtime(e.copy, static_cast<double>(row_of(e.fs_path, uid_).mtime));
        } else if (state == Copy::emptied) {
            test_support::write_file(e.copy, "");
            set_mtime(e.copy, static_cast<double>(row_of(e.fs_path, uid_).mtime) + 5);
        } else if (state == Copy::missing) {
            fs::remove(e.copy);
        } else if (state == Copy::open) {
            held_.push_back(std::make_unique<test_support::HeldOpen>(e.copy));
            EXPECT_TRUE(held_.back()->is_open());
        }
        return e;
    }
    static void set_mtime(const fs::path& p, double seconds) {
        ASSERT_TRUE(test_support::set_file_times(p, static_cast<std::int64_t>(seconds)));
    }
    bool has_row(const Edit& e) { return db::get_file(e.fs_path, uid_).has_value(); }

    std::int64_t uid_ = 0;
    std::vector<std::unique_ptr<test_support::HeldOpen>> held_;  // documents "held open by an application"
};

constexpr double OLD = 12960000 + 100;  // older than "file_delete_max_timeout"
constexpr double YOUNG = 100;

TEST_F(CleanupTest, EachRowEndsAsItsCopyAndStatusSay) {
    struct Case {
        const char* folder;
        const char* status;
        Copy copy;
        std::optional<double> age;
        bool listed;
        bool kept;  // row and folder stay
    };
    const Case cases[] = {
        {"C01", dc::STATUS_PENDING_DELETE, Copy::open, std::nullopt, true, true},
        {"C02", dc::STATUS_LOCKED, Copy::open, std::nullopt, true, true},
        {"C03", dc::STATUS_UNLOCKED_AND_UPLOADED, Copy::changed, std::nullopt, true, true},  // saved offline, closed
        {"C04", dc::STATUS_PENDING_DELETE, Copy::unchanged, std::nullopt, false, false},
        {"C05", dc::STATUS_UNLOCKED_AND_UPLOADED, Copy::unchanged, std::nullopt, false, false},
        {"C06", dc::STATUS_DOWNLOADED, Copy::unchanged, OLD, false, false},
        {"C07", dc::STATUS_LOCKED_AND_UPLOADED, Copy::unchanged, OLD, false, false},
        {"C08", dc::STATUS_DOWNLOADED, Copy::unchanged, YOUNG, false, true},
        {"C09", dc::STATUS_LOCKED_AND_UPLOADED, Copy::unchanged, YOUNG, false, true},
        {"C10", dc::STATUS_PENDING_DELETE, Copy::missing, std::nullopt, false, false},
        {"C11", dc::STATUS_DOWNLOADED, Copy::missing, OLD, false, true},  // a missing copy is never very old
        // The stored time says nothing about a save within its second: the content does.
        {"C12", dc::STATUS_UNLOCKED_AND_UPLOADED, Copy::changed_in_second, std::nullopt, true, true},
        {"C13", dc::STATUS_PENDING_DELETE, Copy::changed_in_second, std::nullopt, true, true},
        {"C14", dc::STATUS_UNLOCKED_AND_UPLOADED, Copy::emptied, std::nullopt, false, false},
    };
    std::vector<Edit> edits;
    std::vector<std::string> expected;
    for (const auto& c : cases) {
        edits.push_back(add(c.folder, std::string(c.folder) + ".docx", c.status, c.copy, c.age));
        if (c.listed) expected.push_back(std::string(c.folder) + ".docx");
    }
    EXPECT_EQ(monitor::cleanup(), expected);
    for (std::size_t i = 0; i < edits.size(); ++i) {
        const auto& c = cases[i];
        EXPECT_EQ(has_row(edits[i]), c.kept) << c.folder;
        EXPECT_EQ(fs::exists(edits[i].copy.parent_path()), c.kept) << c.folder;
        if (c.kept && c.copy != Copy::missing) {
            EXPECT_TRUE(fs::exists(edits[i].copy)) << c.folder;
        }
    }
    EXPECT_GE(logs.index_of("Stale file detected: <TilvoFile: /Shared/C04/C04.docx - pending_delete - deleting"), 0);
}

TEST_F(CleanupTest, EmptyDatabaseAndNamesListedOncePerRow) {
    EXPECT_TRUE(monitor::cleanup().empty());
    add("D1", "same.txt", dc::STATUS_LOCKED, Copy::open);
    add("D2", "same.txt", dc::STATUS_LOCKED, Copy::changed);
    EXPECT_EQ(monitor::cleanup(), (std::vector<std::string>{"same.txt", "same.txt"}));
}

TEST_F(CleanupTest, StrayFileIsRescuedToTheUsersDesktopFolderBeforeTheFolderGoes) {
    const Edit e = add("S1", "report.docx", dc::STATUS_PENDING_DELETE, Copy::unchanged);
    test_support::write_file(e.copy.parent_path() / "report-copy.docx", "saved under another name");
    test_support::write_file(e.copy.parent_path() / "~$report.docx", "owner file");
    EXPECT_TRUE(monitor::cleanup().empty());
    const fs::path rescued = home_.path() / "Desktop" / "Pelnor Tilvo Failed Uploads" / "alice@acme" / "Shared" /
                             "S1" / "report-copy.docx";
    EXPECT_EQ(test_support::read_file(rescued), "saved under another name");
    EXPECT_FALSE(fs::exists(e.copy.parent_path()));
    EXPECT_FALSE(has_row(e));
    auto notice = notify::queue().pop(std::chrono::duration<double>(0));
    ASSERT_TRUE(notice.has_value());
    EXPECT_EQ(notify::find(*notice->data, "title"), std::optional<std::string>("Tilvo could not save report-copy.docx"));
}

// A stale edit whose clean-up cannot complete keeps its row, so the monitor takes it up again
// instead of leaving files behind that nothing knows of.
TEST_F(CleanupTest, FailedRescueKeepsTheRow) {
    const Edit e = add("F1", "report.docx", dc::STATUS_UNLOCKED_AND_UPLOADED, Copy::unchanged);
    const fs::path stray = e.copy.parent_path() / "notes.txt";
    test_support::write_file(stray, "only copy of these notes");
    test_support::write_file(home_.path() / "Desktop", "a file where the Desktop folder should be");
    EXPECT_TRUE(monitor::cleanup().empty());
    EXPECT_TRUE(has_row(e));
    EXPECT_EQ(test_support::read_file(stray), "only copy of these notes");
    EXPECT_GE(logs.index_of("Stale file not cleaned up, row kept: <TilvoFile: /Shared/F1/report.docx - "
                            "unlocked+uploaded"),
              0);
    // Once the rescue can succeed, the next sweep finishes the job.
    fs::remove(home_.path() / "Desktop");
    EXPECT_TRUE(monitor::cleanup().empty());
    EXPECT_FALSE(has_row(e));
    EXPECT_FALSE(fs::exists(e.copy.parent_path()));
}

// A row whose deletion fails is logged and the sweep goes on with the next row.
TEST_F(CleanupTest, ADatabaseFailureOnOneRowIsLoggedAndTheSweepGoesOn) {
    const Edit a = add("G1", "a.docx", dc::STATUS_PENDING_DELETE, Copy::unchanged);
    const Edit b = add("G2", "b.docx", dc::STATUS_LOCKED, Copy::open);
    {
        std::lock_guard<std::recursive_mutex> l(db::conn_lock());
        db::get_conn().execute("PRAGMA query_only = ON");
    }
    EXPECT_EQ(monitor::cleanup(), (std::vector<std::string>{"b.docx"}));
    {
        std::lock_guard<std::recursive_mutex> l(db::conn_lock());
        db::get_conn().execute("PRAGMA query_only = OFF");
    }
    EXPECT_GE(logs.index_of_prefix("Cannot cleanup stale file: "), 0);
    EXPECT_TRUE(has_row(a));  // the copy was unchanged and is gone; the row waits for the next sweep
    EXPECT_TRUE(has_row(b));
}

}  // namespace
