#include "monitor/local_file_status.h"

#include <gtest/gtest.h>

#include <set>

#include "monitor/lock_cache.h"
#include "support/log_capture.h"
#include "support/scoped_clock.h"
#include "support/test_support.h"
#include "util/platform.h"

using namespace tilvo;
using monitor::LocalFileStatus;
namespace fs = std::filesystem;

namespace {

class ClockTest : public ::testing::Test {
protected:
    void SetUp() override { monitor::lock_cache::reset_for_tests(); }
    void TearDown() override { monitor::lock_cache::reset_for_tests(); }
    test_support::ScopedClock clock_{1700000000.0};
    test_support::LogCapture logs;
};

using LocalFileStatusTest = ClockTest;
using LockCacheTest = ClockTest;

}  // namespace

TEST_F(LocalFileStatusTest, FirstObservationIsAChangeAndANewSizeIsOneToo) {
    LocalFileStatus st("/home/u/temp/ABC123/report.docx");
    EXPECT_EQ(st.mtime_updated, 0);
    EXPECT_EQ(st.updated, 0);

    EXPECT_TRUE(st.update(1600000000, 42, false, false));
    EXPECT_EQ(st.mtime(), 1600000000);
    EXPECT_EQ(st.size(), 42);
    EXPECT_EQ(st.mtime_updated, 1700000000.0);
    EXPECT_EQ(st.updated, 1700000000.0);
    EXPECT_EQ(st.checked, 1700000000.0);
    EXPECT_EQ(st.is_locked_updated, 0);  // false was already the value
    EXPECT_EQ(st.is_deleted_updated, 0);
    EXPECT_EQ(logs.index_of_prefix("Local file status changed: temp/ABC123/report.docx: mtime: 1600000000"), 0);

    clock_->advance(1);
    EXPECT_FALSE(st.update(1600000000, 42, false, false));
    EXPECT_EQ(st.checked, 1700000001.0);
    EXPECT_EQ(st.updated, 1700000000.0);
    EXPECT_TRUE(st.update(1600000000, 99, false, false));  // same second, new size: a save
    EXPECT_EQ(st.size(), 99);
    EXPECT_EQ(st.mtime_updated, 1700000001.0);

    clock_->advance(1);
    EXPECT_TRUE(st.update(std::nullopt, 0, true, std::nullopt));  // open state only
    EXPECT_EQ(st.mtime(), 1600000000);
    EXPECT_TRUE(st.is_locked);
    EXPECT_EQ(st.is_locked_updated, 1700000002.0);
    EXPECT_EQ(st.updated, 1700000002.0);
}

// Two saves within one second differ in the fine time, the size, the inode (by rename) or the
// change time; each is a change, and a changed stamp settles once an observation at least half
// a second later sees it again.
TEST_F(LocalFileStatusTest, AnyFieldOfTheStampIsAChangeAndSettlingNeedsHalfASecond) {
    const monitor::FileStamp base{1600000000100000000LL, 10, 7, 1600000000100000000LL};
    struct Case {
        const char* what;
        monitor::FileStamp next;
    };
    const Case cases[] = {
        {"fine time within the same second", {base.mtime_ns + 300000000, 10, 7, base.ctime_ns}},
        {"size", {base.mtime_ns, 11, 7, base.ctime_ns}},
        {"inode (a save by rename)", {base.mtime_ns, 10, 8, base.ctime_ns}},
        {"change time only", {base.mtime_ns, 10, 7, base.ctime_ns + 1}},
    };
    for (const auto& c : cases) {
        LocalFileStatus st("/t/A/f.txt");
        st.update(base, false, false);
        EXPECT_FALSE(st.is_settled()) << c.what;  // one observation is not enough
        clock_->advance(0.5);
        EXPECT_FALSE(st.update(base, false, false)) << c.what;
        EXPECT_TRUE(st.is_settled()) << c.what;
        EXPECT_TRUE(st.update(c.next, false, false)) << c.what;
        EXPECT_EQ(st.mtime(), 1600000000) << c.what;
        EXPECT_FALSE(st.is_settled()) << c.what;
        clock_->advance(0.25);
        st.update(c.next, false, false);
        EXPECT_FALSE(st.is_settled()) << c.what;
        clock_->advance(0.25);
        st.update(c.next, false, false);
        EXPECT_TRUE(st.is_settled()) << c.what;
    }
}

TEST_F(LocalFileStatusTest, NotChangedRecentlyNeedsStrictlyMoreThanTenSeconds) {
    LocalFileStatus st("/t/A/f.txt");
    st.update(100, 1, false, false);
    struct Step {
        double advance;
        bool want;
    };
    for (const Step s : {Step{9.5, false}, Step{0.5, false}, Step{0.001, true}, Step{50, true}}) {
        clock_->advance(s.advance);
        st.update(100, 1, false, false);  // unchanged observation
        EXPECT_EQ(st.is_not_changed_recently(), s.want) << "after " << st.checked - st.updated << " s";
    }
    st.update(101, 1, false, false);  // a change starts the wait again
    EXPECT_FALSE(st.is_not_changed_recently());
}

TEST_F(LocalFileStatusTest, CleanupNeedsMissingForStrictlyMoreThanSixtySeconds) {
    LocalFileStatus st("/t/A/f.txt");
    st.update(100, 1, false, false);
    EXPECT_FALSE(st.should_cleanup());

    clock_->advance(5);
    EXPECT_TRUE(st.update(std::nullopt, 0, std::nullopt, true));
    EXPECT_TRUE(st.is_deleted);
    EXPECT_EQ(st.is_deleted_updated, 1700000005.0);
    EXPECT_EQ(st.mtime(), 100);  // not observed: kept

    clock_->advance(60);
    st.update(std::nullopt, 0, std::nullopt, true);
    EXPECT_FALSE(st.should_cleanup());  // exactly 60 s
    clock_->advance(0.25);
    st.update(std::nullopt, 0, std::nullopt, true);
    EXPECT_TRUE(st.should_cleanup());

    // Reappearing clears the flag and with it the clean-up.
    clock_->advance(1);
    EXPECT_TRUE(st.update(100, 1, false, false));
    EXPECT_FALSE(st.is_deleted);
    EXPECT_FALSE(st.should_cleanup());
}

TEST_F(LocalFileStatusTest, ReappearingWithinTheDelayRestartsIt) {
    LocalFileStatus st("/t/A/f.txt");
    st.update(std::nullopt, 0, std::nullopt, true);
    clock_->advance(30);
    st.update(100, 1, false, false);
    clock_->advance(1);
    st.update(std::nullopt, 0, std::nullopt, true);  // gone again: counted from here
    clock_->advance(59);
    st.update(std::nullopt, 0, std::nullopt, true);
    EXPECT_FALSE(st.should_cleanup());
    clock_->advance(2);
    st.update(std::nullopt, 0, std::nullopt, true);
    EXPECT_TRUE(st.should_cleanup());
}

// Held needs two open observations at least 1 s apart; let go needs two closed observations at
// least 2 s apart. One observation of the other kind in between starts the count again.
TEST_F(LocalFileStatusTest, HoldAndLetGoNeedTheStateAcrossObservations) {
    struct Obs {
        double advance;
        std::optional<bool> open;  // absent: the copy is missing (open state not observed)
        bool held, let_go;
    };
    struct Course {
        const char* name;
        std::vector<Obs> obs;
    };
    const Course courses[] = {
        {"held at 1 s, not before", {{0, true, false, false}, {0.999, true, false, false}, {0.001, true, true, false}}},
        {"short opens hold nothing",
         {{0, false, false, false}, {1, true, false, false}, {1, false, false, false}, {1, true, false, false},
          {0.5, false, false, false}, {2, false, false, true}}},
        {"let go at 2 s of closed observations",
         {{0, true, false, false}, {1, true, true, false}, {1, false, true, false}, {1.999, false, true, false},
          {0.001, false, false, true}}},
        {"a short close keeps the hold",
         {{0, true, false, false}, {1, true, true, false}, {1, false, true, false}, {1, true, true, false},
          {1, false, true, false}, {1, true, true, false}, {5, true, true, false}}},
        {"one long gap is not two observations", {{0, true, false, false}, {1, true, true, false}, {30, false, true, false}}},
        {"a missing copy changes nothing",
         {{0, true, false, false}, {1, true, true, false}, {5, std::nullopt, true, false}, {1, true, true, false}}},
        {"closed from the start: let go after 2 s", {{0, false, false, false}, {2, false, false, true}}},
    };
    for (const auto& c : courses) {
        LocalFileStatus st("/t/A/f.txt");
        int i = 0;
        for (const auto& o : c.obs) {
            clock_->advance(o.advance);
            if (o.open) {
                st.update(100, 1, *o.open, false);
            } else {
                st.update(std::nullopt, 0, std::nullopt, true);
            }
            EXPECT_EQ(st.is_held(), o.held) << c.name << " #" << i;
            EXPECT_EQ(st.is_let_go(), o.let_go) << c.name << " #" << i;
            ++i;
        }
    }
}

#if defined(__linux__)
// The periodic look takes the open state of the last look only while the folder's counter
// still shows the count that look confirmed; a folder watched anew has a counter of its own,
// whatever number it shows.
TEST_F(LocalFileStatusTest, OpenStateOfTheLastLookIsReusedOnlyUnderItsOwnCount) {
    test_support::TempDir dir;
    const fs::path doc = dir / "report.docx";
    test_support::write_file(doc, "text");
    const std::string path = doc.string();
    util::reset_platform_for_tests();
    auto& platform = util::platform_obj();
    platform.watch_folders({dir.path()});

    LocalFileStatus st(path);
    const auto count = st.folder_count();
    ASSERT_TRUE(count);
    EXPECT_FALSE(st.open_unchanged(count)) << "no look yet";
    st.update(monitor::FileStamp{1, 4, 1, 1}, true, false);
    st.looked(count, true, /*confirmed=*/true);
    EXPECT_EQ(st.open_unchanged(count), std::optional<bool>(true));
    EXPECT_FALSE(st.open_unchanged(*count + 1)) << "an event since the look";
    EXPECT_FALSE(st.open_unchanged(std::nullopt)) << "the folder is not followed";

    platform.watch_folders({}, {dir.path()});
    platform.watch_folders({dir.path()});
    const auto renewed = st.folder_count();
    ASSERT_TRUE(renewed);
    EXPECT_FALSE(st.open_unchanged(renewed)) << "count " << *renewed << " of a new counter, the look's was " << *count;
    util::reset_platform_for_tests();
}
#endif

TEST_F(LocalFileStatusTest, TextForm) {
    LocalFileStatus st("/home/u/temp/ABC123/report.docx");
    EXPECT_EQ(st.text(), "temp/ABC123/report.docx: mtime: 0 (None) is_locked: False (None) is_deleted: False (None)");
    clock_->set(1700000000.5);
    st.update(1600000000, 3, true, false);
    EXPECT_EQ(st.text(),
              "temp/ABC123/report.docx: mtime: 1600000000 (2023-11-14 22:13:20.500000) is_locked: True "
              "(2023-11-14 22:13:20.500000) is_deleted: False (None)");
}

TEST(ShortPath, LastThreeComponents) {
    const std::pair<std::string, std::string> cases[] = {
        {"/home/u/temp/ABC123/report.docx", "temp/ABC123/report.docx"},
        {"/ABC123/report.docx", "/ABC123/report.docx"},
        {"/report.docx", "/report.docx"},
        {"report.docx", "report.docx"},
    };
    for (const auto& [path, want] : cases) EXPECT_EQ(monitor::short_path(path), want) << path;
}

TEST_F(LockCacheTest, RefreshIsNeededForNewTokensAndStrictlyAfter540Seconds) {
    namespace lc = monitor::lock_cache;
    EXPECT_TRUE(lc::need_lock_refresh(7));
    lc::update_lock_refresh_timestamp(7);
    EXPECT_FALSE(lc::need_lock_refresh(7));
    EXPECT_TRUE(lc::need_lock_refresh(8));  // per token
    clock_->advance(540);
    EXPECT_FALSE(lc::need_lock_refresh(7));
    clock_->advance(0.001);
    EXPECT_TRUE(lc::need_lock_refresh(7));
    lc::update_lock_refresh_timestamp(7);  // a new lock starts the interval again
    EXPECT_FALSE(lc::need_lock_refresh(7));
}

// Thousands of tokens, also 0, the largest and ones that share their low bits: each keeps an
// entry of its own that stays where it is while the index grows, with its own time.
TEST_F(LockCacheTest, EveryTokenKeepsItsOwnEntryWhileTheIndexGrows) {
    namespace lc = monitor::lock_cache;
    std::vector<std::uint32_t> tokens = {0, 0xFFFFFFFFu};
    for (std::uint32_t i = 1; i <= 3000; ++i) tokens.push_back(i);
    for (std::uint32_t i = 1; i <= 3000; ++i) tokens.push_back(i << 20);
    std::vector<lc::Entry> entries;
    for (const std::uint32_t t : tokens) {
        EXPECT_TRUE(lc::need_lock_refresh(t)) << t;
        entries.push_back(lc::update_lock_refresh_timestamp(t));
    }
    std::set<lc::Entry> distinct(entries.begin(), entries.end());
    EXPECT_EQ(distinct.size(), tokens.size());
    for (std::size_t i = 0; i < tokens.size(); ++i) {
        EXPECT_EQ(lc::find(tokens[i]), entries[i]) << tokens[i];
        EXPECT_EQ(lc::update_lock_refresh_timestamp(tokens[i]), entries[i]) << tokens[i];
    }
    clock_->advance(541);
    lc::update_lock_refresh_timestamp(3 << 20);
    for (const std::uint32_t t : tokens) EXPECT_EQ(lc::need_lock_refresh(t), t != (3u << 20)) << t;
    EXPECT_TRUE(lc::need_lock_refresh(3001));
}
