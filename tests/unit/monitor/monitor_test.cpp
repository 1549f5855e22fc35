// The monitor loop: the offline throttle, and whole ticks over a real registry, a real state
// database and the fake file server, with the network monitor's thread on the manual clock.
#include "monitor/monitor.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <memory>

#include "db/db.h"
#include "monitor/edit_state.h"
#include "monitor/tilvo_file.h"
#include "monitor/tilvo_file_store.h"
#include "util/paths.h"
#include "support/eventually.h"
#include "unit/monitor/pass_fixture.h"

using namespace tilvo;
using test_support::eventually;
namespace dc = tilvo::db_const;
namespace fs = std::filesystem;

namespace {

TEST(MonitorOfflineThrottler, ObservesAtMostEveryTenSecondsAndAtOnceAfterAReset) {
    test_support::ScopedClock clock(1700000000.0);
    monitor::OfflineMonitorThrottler t;
    // (offset from the start, expected skip): the first tick observes; the window is strict.
    const std::pair<double, bool> ticks[] = {
        {0, false}, {1, true}, {9.999, true}, {10, false}, {10.5, true}, {19.9, true}, {20.5, false},
    };
    for (const auto& [offset, skip] : ticks) {
        clock->set(1700000000.0 + offset);
        EXPECT_EQ(t.skip_fs_update(), skip) << offset;
    }
    // Going offline again resets it: the next tick observes even one second later.
    clock->advance(1);
    t.reset_offline_notifications();
    EXPECT_FALSE(t.skip_fs_update());
    EXPECT_TRUE(t.skip_fs_update());
}

constexpr const char* PING_URL = "/downloads/test/pl-client-check.txt";

class LoopTest : public test_support::PassTest {
protected:
    void TearDown() override {
        monitor_.reset();  // stops the network monitor before the fixture goes
        store_.reset();
        PassTest::TearDown();
    }

    // A document `name` in edit folder `folder` with its row, for server path /Shared/<name>.
    fs::path add_edit(const std::string& folder, const std::string& name, const std::string& status,
                      const std::string& content = "first draft") {
        const fs::path p = make_copy(folder, name, content);
        db::FileValues v;
        v.status = status;
        db::add_file(p.string(), "/Shared/" + name, uid_, v);
        return p;
    }
    // A save: new content and a modification time whole seconds later than the last one.
    static void save(const fs::path& p, const std::string& content) {
        const auto before = fs::last_write_time(p);
        test_support::write_file(p, content);
        fs::last_write_time(p, before + std::chrono::seconds(2));
    }
    void start() {
        store_ = std::make_shared<monitor::TilvoFileStore>();
        monitor_ = std::make_unique<monitor::Monitor>(store_);
        // The tick's second look at a changed copy moves the manual clock to its time.
        monitor_->settle_wait = [this](double deadline) {
            if (clock_->now() < deadline) clock_->set(deadline);
        };
    }
    std::shared_ptr<monitor::TilvoFile> record(const std::string& name) {
        for (const auto& [path, r] : store_->get_tilvo_files()) {
            if (r->fs_path == "/Shared/" + name) return r;
        }
        return nullptr;
    }
    void serve_upload_of(const std::string& name, std::vector<fakes::Answer> answers) {
        serve("/api/v1/fs-content/Shared/" + name, std::move(answers));
    }
    std::vector<fakes::RecordedRequest> uploads_of(const std::string& name) {
        return server_.requests_to("/api/v1/fs-content/Shared/" + name);
    }
    void serve_ping(int status, const std::string& body) {
        fakes::Route r;
        r.method = "GET";
        r.path = PING_URL;
        r.status = status;
        r.body = body;
        server_.route(r);
    }
    std::size_t pings() { return server_.requests_to(PING_URL).size(); }
    net::NetworkMonitor& net() { return monitor_->net_monitor(); }
    // Moves the clock once the network monitor has settled into its wait.
    void advance_net(double seconds) {
        ASSERT_TRUE(eventually([&] { return net().is_waiting(); }));
        clock_->advance(seconds);
    }
    std::string row_status(const std::string& name) { return row_of("/Shared/" + name, uid_).status; }

    std::shared_ptr<monitor::TilvoFileStore> store_;
    std::unique_ptr<monitor::Monitor> monitor_;
};

// A connection error in the first of three records: the other two are still processed in that
// tick; the next tick is offline and observes all three; three good pings later the first
// online tick uploads the change that failed.
TEST_F(LoopTest, ConnectionErrorGoesOfflineAndTheNextOnlineTickUploads) {
    const fs::path a = add_edit("A1", "a.docx", dc::STATUS_DOWNLOADED);
    const fs::path b = add_edit("B1", "b.docx", dc::STATUS_DOWNLOADED);
    const fs::path c = add_edit("C1", "c.docx", dc::STATUS_DOWNLOADED);
    save(a, "a changed");
    save(b, "b changed");
    save(c, "c changed");
    serve_upload_of("a.docx", {unreachable()});
    serve_upload_of("b.docx", {answer(200)});
    serve_upload_of("c.docx", {answer(200)});
    serve_ping(200, "Pelnor Vault\n");
    start();

    monitor_->run();
    EXPECT_FALSE(net().online());
    EXPECT_EQ(monitor_->failing_file(), record("a.docx"));
    EXPECT_TRUE(logs.has("Going offline"));
    EXPECT_TRUE(logs.has("Network state changed to: disabled"));
    EXPECT_EQ(row_status("a.docx"), dc::STATUS_DOWNLOADED);
    EXPECT_EQ(row_status("b.docx"), dc::STATUS_UNLOCKED_AND_UPLOADED);
    EXPECT_EQ(row_status("c.docx"), dc::STATUS_UNLOCKED_AND_UPLOADED);
    ASSERT_TRUE(eventually([&] { return pings() == 1; }));  // the first ping at once
    notices();

    clock_->advance(0.5);
    const double offline_tick = clock_->now();
    monitor_->run();
    for (const char* name : {"a.docx", "b.docx", "c.docx"}) {
        EXPECT_EQ(record(name)->local_file_status.checked, offline_tick) << name;
    }
    const auto offline = notices();
    ASSERT_EQ(offline.size(), 1u);  // only a.docx holds a change that is not uploaded
    EXPECT_EQ(offline[0].title, "No internet connection");
    EXPECT_NE(offline[0].message.find("a.docx"), std::string::npos);
    EXPECT_EQ(uploads_of("a.docx").size(), 1u);  // nothing is sent while offline

    serve_upload_of("a.docx", {answer(200)});
    advance_net(3);
    ASSERT_TRUE(eventually([&] { return pings() == 2; }));
    advance_net(3);
    ASSERT_TRUE(eventually([&] { return net().online(); }));
    EXPECT_EQ(pings(), 3u);
    // The flag is stored before the callback logs the change.
    EXPECT_TRUE(eventually([&] { return logs.has("Network state changed to: enabled"); }));

    monitor_->run();
    EXPECT_EQ(row_status("a.docx"), dc::STATUS_UNLOCKED_AND_UPLOADED);
    const auto ups = uploads_of("a.docx");
    ASSERT_EQ(ups.size(), 2u);
    EXPECT_EQ(ups.back().body.value_or(""), "a changed");
}

// While offline: saves more than 10 s apart give one notice each; saves within 10 s one.
TEST_F(LoopTest, OfflineTicksAreThrottledAndNoticeEachNewChangeOnce) {
    const fs::path a = add_edit("A1", "a.docx", dc::STATUS_DOWNLOADED);
    save(a, "v1");
    serve_upload_of("a.docx", {unreachable()});
    serve_ping(503, "down");  // pings fail: the service stays offline
    start();
    monitor_->run();  // the upload fails: offline
    ASSERT_FALSE(net().online());
    notices();
    auto offline_notices = [&] {
        int n = 0;
        for (const auto& x : notices()) n += x.title == "No internet connection";
        return n;
    };

    clock_->advance(1);
    monitor_->run();  // the first offline tick always observes
    EXPECT_EQ(offline_notices(), 1);
    clock_->advance(1);
    monitor_->run();  // observing again would find nothing new anyway
    EXPECT_EQ(offline_notices(), 0);

    const std::int64_t seen = record("a.docx")->local_file_status.mtime();
    save(a, "v2");
    clock_->advance(1);
    monitor_->run();  // within 10 s of the last observing tick: skipped, the file untouched
    EXPECT_EQ(offline_notices(), 0);
    EXPECT_EQ(record("a.docx")->local_file_status.mtime(), seen);
    clock_->advance(9);
    monitor_->run();  // 11 s later: observed, the second save gets its notice
    EXPECT_EQ(offline_notices(), 1);

    save(a, "v3");
    clock_->advance(1);
    monitor_->run();
    save(a, "v4");
    clock_->advance(1);
    monitor_->run();
    clock_->advance(9);
    monitor_->run();  // two saves within one window: one notice
    EXPECT_EQ(offline_notices(), 1);
    EXPECT_EQ(uploads_of("a.docx").size(), 1u);
}

// Offline with no failing file remembered: every ping is a "Skipping ping - resume".
TEST_F(LoopTest, OfflineWithoutAFailingFileComesBackAfterThreePings) {
    start();
    net().set_offline();
    ASSERT_TRUE(eventually([&] { return logs.index_of("Skipping ping - resume") >= 0; }));
    advance_net(3);
    advance_net(3);
    ASSERT_TRUE(eventually([&] { return net().online(); }));
    const auto msgs = logs.messages();
    EXPECT_EQ(std::count(msgs.begin(), msgs.end(), "Skipping ping - resume"), 3);
    EXPECT_EQ(pings(), 0u);
    EXPECT_EQ(monitor_->failing_file(), nullptr);
}

// A record whose user's client waits out its back-off is neither observed nor processed;
// the change is picked up once the wait has passed.
TEST_F(LoopTest, BackoffWaitSkipsTheRecordEntirely) {
    const fs::path a = add_edit("A1", "a.docx", dc::STATUS_DOWNLOADED);
    save(a, "changed");
    serve_upload_of("a.docx", {answer(200)});
    start();
    record("a.docx")->increase_timeout();  // a failure just now: wait 8 s
    monitor_->run();
    EXPECT_EQ(record("a.docx")->local_file_status.checked, 0);
    clock_->advance(7.5);
    monitor_->run();
    EXPECT_EQ(uploads_of("a.docx").size(), 0u);
    clock_->advance(1);
    monitor_->run();
    EXPECT_GT(record("a.docx")->local_file_status.checked, 0);
    EXPECT_EQ(uploads_of("a.docx").size(), 1u);
    EXPECT_EQ(row_status("a.docx"), dc::STATUS_UNLOCKED_AND_UPLOADED);
}

// A discarded record: its row goes at once; it is still watched (and its token known) for the
// rest of that tick, and leaves at the next.
TEST_F(LoopTest, DiscardedRecordLeavesAtTheNextDrain) {
    const fs::path a = add_edit("A1", "a.docx", dc::STATUS_DOWNLOADED);
    const std::uint32_t token = row_of("/Shared/a.docx", uid_).local_file_token;
    fs::remove(a);
    start();
    monitor_->run();  // sees it missing
    clock_->advance(61);
    monitor_->run();  // missing for more than 60 s: discarded
    EXPECT_FALSE(db::get_file("/Shared/a.docx", uid_).has_value());
    EXPECT_TRUE(store_->get_and_clear_webui_refresh_status(token).has_value());
    monitor_->run();
    EXPECT_FALSE(store_->get_and_clear_webui_refresh_status(token).has_value());
    EXPECT_FALSE(fs::exists(a.parent_path()));
}

// The open tracker is handed the folders that came and went: a file that leaves the loop takes
// its folder's watch with it, also when the folder stays on disk, and a folder shared with a
// file still watched stays.
#ifndef _WIN32
// The open tracker of Linux watches the folders of the files (Windows has none).
TEST_F(LoopTest, FoldersOfFilesThatLeaveAreNoLongerWatched) {
    const fs::path a = add_edit("A1", "a.docx", dc::STATUS_DOWNLOADED);
    const fs::path b = add_edit("B1", "b.docx", dc::STATUS_DOWNLOADED);
    const fs::path c = add_edit("B1", "c.docx", dc::STATUS_DOWNLOADED);
    start();
    monitor_->run();
    EXPECT_EQ(util::platform_obj().tracked_folders(), 2u);
    store_->delete_file(a.string(), "/Shared/a.docx", uid_);
    store_->delete_file(b.string(), "/Shared/b.docx", uid_);
    monitor_->run();
    EXPECT_TRUE(fs::exists(a.parent_path()));
    EXPECT_EQ(util::platform_obj().tracked_folders(), 1u) << "B1 still holds c.docx";
    const test_support::HeldOpen held(c);
    ASSERT_TRUE(held.is_open());
    monitor_->run();
    EXPECT_TRUE(record("c.docx")->local_file_status.is_locked) << "answered from the tracker at the next tick";
}
#endif

#ifndef _WIN32
// Quiet folders are told by the Linux open tracker's events (Windows has none: every copy is
// read every tick there).
// The real system, counting the status reads of one file, or of the files below a folder.
struct CountingOs : util::LinuxOs {
    util::sanitized_stat_tuple read_status(const fs::path& path) override {
        if (path.string().starts_with(counted.string())) ++reads;
        return util::LinuxOs::read_status(path);
    }
    fs::path counted;
    int reads = 0;
};

// Puts a CountingOs in place for the scope, then the real system back.
struct CountingOsScope {
    CountingOsScope() : os(std::make_shared<CountingOs>()) { util::set_os_for_tests(os); }
    ~CountingOsScope() { util::set_os_for_tests(nullptr); }
    std::shared_ptr<CountingOs> os;
};

// A copy in a quiet folder is not read every tick; a save in the folder is uploaded in the
// tick after it, and a change that no event of the folder reports (a write through a link in
// another folder) within the interval of the safety looks.
TEST_F(LoopTest, QuietFoldersAreLookedAtOnlyAfterEventsOrWhenTheSafetyLookIsDue) {
    CountingOsScope scope;
    const auto& os = scope.os;
    const fs::path a = add_edit("A1", "a.docx", dc::STATUS_DOWNLOADED);
    os->counted = a;
    serve_upload_of("a.docx", {answer(200), answer(200), answer(200)});
    start();
    const auto tick = [&] {
        clock_->advance(1);
        monitor_->run();
    };
    for (int i = 0; i < 3; ++i) tick();  // the first looks, and the one that confirms them
    os->reads = 0;
    for (int i = 0; i < 20; ++i) tick();
    EXPECT_GE(os->reads, 1) << "the safety look";
    EXPECT_LE(os->reads, 3) << "20 quiet ticks, a look every 10 s";

    const fs::path link = edits_ / "elsewhere" / "a link.docx";
    fs::create_directories(link.parent_path());
    fs::create_hard_link(a, link);
    save(link, "changed through the link");
    int ticks = 0;
    while (uploads_of("a.docx").empty() && ticks < 15) {
        tick();
        ++ticks;
    }
    ASSERT_EQ(uploads_of("a.docx").size(), 1u);
    EXPECT_EQ(uploads_of("a.docx")[0].body.value_or(""), "changed through the link");
    EXPECT_LE(ticks, 11) << "seen by the next safety look";

    for (int i = 0; i < 3; ++i) tick();
    save(a, "saved in the folder");
    tick();
    ASSERT_EQ(uploads_of("a.docx").size(), 2u) << "the save's events: looked at, settled and uploaded in one tick";
    EXPECT_EQ(uploads_of("a.docx")[1].body.value_or(""), "saved in the folder");
}

// Files that came together keep phases of their own for their safety looks: quiet ticks read
// a share of them each, never all of them at once, also after events in every folder.
TEST_F(LoopTest, SafetyLooksOfFilesThatCameTogetherAreSpreadOverTheInterval) {
    CountingOsScope scope;
    const auto& os = scope.os;
    std::vector<fs::path> docs;
    for (int i = 0; i < 20; ++i) docs.push_back(add_edit("S" + std::to_string(i), "s" + std::to_string(i) + ".docx",
                                                          dc::STATUS_DOWNLOADED));
    os->counted = edits_;
    start();
    const auto quiet_ticks = [&](int n) {
        int most = 0, total = 0;
        for (int i = 0; i < n; ++i) {
            const int before = os->reads;
            clock_->advance(1);
            monitor_->run();
            most = std::max(most, os->reads - before);
            total += os->reads - before;
        }
        return std::pair{most, total};
    };
    quiet_ticks(3);  // the first looks, and the ones that confirm them
    auto [most, total] = quiet_ticks(20);
    EXPECT_LE(most, 10);
    EXPECT_GE(total, 20);
    EXPECT_LE(total, 60) << "about one look per file in 10 s";
    for (const auto& d : docs) test_support::write_file(d.parent_path() / "README.txt", "x");  // an event each
    quiet_ticks(3);
    std::tie(most, total) = quiet_ticks(20);
    EXPECT_LE(most, 10) << "the looks after the events left the phases as they were";
}

// The stray-file look of every 60th pass leaves a folder alone while nothing happened in it,
// and still finds a file that appeared after its last look.
TEST_F(LoopTest, AStrayFileAfterAQuietStrayFileLookIsStillRescued) {
    const fs::path a = add_edit("A1", "a.docx", dc::STATUS_DOWNLOADED);
    start();
    for (int i = 0; i < 61; ++i) {  // passes 1 to 61: the first look, at the 60th, finds nothing
        clock_->advance(1);
        monitor_->run();
    }
    const fs::path stray = a.parent_path() / "a saved as.docx";
    test_support::write_file(stray, "saved under another name");
    for (int i = 0; i < 58; ++i) {
        clock_->advance(1);
        monitor_->run();
    }
    EXPECT_TRUE(fs::exists(stray)) << "pass 119";
    clock_->advance(1);
    monitor_->run();
    EXPECT_FALSE(fs::exists(stray)) << "rescued at pass 120";
    bool placed = false;
    for (const auto& e : fs::recursive_directory_iterator(home_.path() / "Desktop")) {
        placed = placed || (e.path().filename() == stray.filename() && test_support::read_file(e.path()) ==
                                                                           "saved under another name");
    }
    EXPECT_TRUE(placed);
}
#endif

// Records loaded together look for stray files at passes of their own within the first minute,
// not all in one tick.
TEST_F(LoopTest, StrayFileLooksOfRecordsLoadedTogetherAreSpread) {
    std::vector<fs::path> strays;
    for (int i = 0; i < 3; ++i) {
        const fs::path doc = add_edit("T" + std::to_string(i), "t" + std::to_string(i) + ".docx", dc::STATUS_DOWNLOADED);
        strays.push_back(doc.parent_path() / "kept aside.docx");
        test_support::write_file(strays.back(), "a stray");
    }
    start();
    std::vector<int> rescued_at(strays.size(), 0);
    for (int tick = 1; tick <= 61; ++tick) {
        clock_->advance(1);
        monitor_->run();
        for (std::size_t i = 0; i < strays.size(); ++i) {
            if (!rescued_at[i] && !fs::exists(strays[i])) rescued_at[i] = tick;
        }
    }
    for (int t : rescued_at) EXPECT_GT(t, 0) << "each rescued within the first minute";
    std::sort(rescued_at.begin(), rescued_at.end());
    EXPECT_EQ(std::unique(rescued_at.begin(), rescued_at.end()), rescued_at.end()) << "at ticks of their own";
}

// A failure other than a connection error is logged with its record and the tick goes on.
TEST_F(LoopTest, OtherErrorsAreLoggedAndTheNextRecordIsProcessed) {
    const fs::path a = add_edit("A1", "a.docx", dc::STATUS_DOWNLOADED);
    const fs::path b = add_edit("B1", "b.docx", dc::STATUS_DOWNLOADED);
    save(b, "b changed");
    serve("/api/v1/fs/Shared/a.docx", {answer(200, "<html>not json</html>")}, "\"lock\"");
    serve_upload_of("b.docx", {answer(200)});
    const test_support::HeldOpen held(a);  // an application holds a.docx open: the second pass tries to lock it
    ASSERT_TRUE(held.is_open());
    start();
    monitor_->run();
    clock_->advance(1);
    monitor_->run();
    bool logged = false;
    for (const auto& r : logs.records()) {
        if (r.message == "Cannot process <TilvoFile: /Shared/a.docx - downloaded continue") {
            logged = r.level == log::Level::error && !r.exception.empty();
        }
    }
    EXPECT_TRUE(logged);
    EXPECT_TRUE(net().online());
    EXPECT_EQ(row_status("b.docx"), dc::STATUS_UNLOCKED_AND_UPLOADED);
}

// An edit replaced by a newer edit of the same server file: the tick that drains it hands it
// to the retire handling, which deletes its unchanged copy and folder; the newer edit keeps
// the row.
TEST_F(LoopTest, RetiredRecordsAreHandedToTheRetireHandling) {
    const fs::path old_copy = add_edit("A1", "r.docx", dc::STATUS_UNLOCKED_AND_UPLOADED);
    start();
    monitor_->run();
    const fs::path new_copy = make_copy("B2", "r.docx", "fresh download");
    store_->delete_file(new_copy.string(), "/Shared/r.docx", uid_);
    store_->add_file(new_copy.string(), "/Shared/r.docx", uid_, dc::STATUS_DOWNLOADED);
    monitor_->run();
    EXPECT_FALSE(fs::exists(old_copy.parent_path()));
    EXPECT_TRUE(fs::exists(new_copy));
    EXPECT_EQ(row_of("/Shared/r.docx", uid_).local_path, new_copy.string());
    ASSERT_EQ(store_->get_tilvo_files().size(), 1u);
    EXPECT_EQ(store_->get_tilvo_files().begin()->first, new_copy.string());
}

// A replaced edit whose copy an application still holds stays watched: nothing is deleted under
// the application, and the save it makes before letting go is rescued once it closes.
TEST_F(LoopTest, ARetiredCopyStillHeldOpenIsKeptAndItsLastSaveRescued) {
    const fs::path old_copy = add_edit("A1", "r.docx", dc::STATUS_UNLOCKED_AND_UPLOADED);
    start();
    monitor_->run();
    auto app = std::make_unique<test_support::HeldOpen>(old_copy);  // the application holds it
    ASSERT_TRUE(app->is_open());
    clock_->advance(1);
    monitor_->run();
    const fs::path new_copy = make_copy("B2", "r.docx", "fresh download");
    store_->delete_file(new_copy.string(), "/Shared/r.docx", uid_);
    store_->add_file(new_copy.string(), "/Shared/r.docx", uid_, dc::STATUS_DOWNLOADED);
    for (int i = 0; i < 3; ++i) {
        clock_->advance(1);
        monitor_->run();
        EXPECT_TRUE(fs::exists(old_copy)) << i;
        EXPECT_EQ(monitor_->retired_waiting(), 1u) << i;
    }
    ASSERT_TRUE(app->save(test_support::read_file(old_copy) + " and the last words"));
    app.reset();  // saved and closed
    // The replaced edit's folder is no longer the tracker's: the open-file scan, renewed once its
    // answer is older than its time-out, sees the application let go.
    clock_->advance(11);
    monitor_->run();
    EXPECT_EQ(monitor_->retired_waiting(), 0u);
    EXPECT_FALSE(fs::exists(old_copy.parent_path()));
    const fs::path rescued = home_.path() / "Desktop" / "Pelnor Tilvo Failed Uploads" / "alice@127" / "Shared" / "r.docx";
    EXPECT_NE(test_support::read_file(rescued).find(" and the last words"), std::string::npos);
    EXPECT_EQ(row_of("/Shared/r.docx", uid_).local_path, new_copy.string());
}

// An edit folder that no row owns (kept at start-up while a file in it was held open) is taken
// up by the running monitor once a minute: a changed document is rescued, the folder removed.
// A fresh state file is left alone: its edit may be about to get its row.
TEST_F(LoopTest, UnownedEditFoldersAreHandledOnceAMinute) {
    const auto in_temp = [](const std::string& folder, const std::string& name, const std::string& content) {
        const fs::path p = util::get_temp_folder() / folder / name;
        fs::create_directories(p.parent_path());
        test_support::write_file(p, content);
        return p;
    };
    const fs::path stale = in_temp("U1", "u.docx", "changed after the download");
    monitor::write_edit_state(stale.parent_path(), {"u.docx", "/Shared/u.docx", "alice", "127", "0000"});
    fs::last_write_time(monitor::edit_state_path(stale.parent_path()),
                        fs::file_time_type::clock::now() - std::chrono::minutes(5));
    const fs::path fresh = in_temp("U2", "f.docx", "just downloaded");
    monitor::write_edit_state(fresh.parent_path(), {"f.docx", "/Shared/f.docx", "alice", "127", "0000"});
    start();
    monitor_->run();
    EXPECT_TRUE(fs::exists(stale));
    clock_->advance(61);
    monitor_->run();
    EXPECT_FALSE(fs::exists(stale.parent_path()));
    EXPECT_TRUE(fs::exists(fresh));
    const fs::path rescued = home_.path() / "Desktop" / "Pelnor Tilvo Failed Uploads" / "alice@127" / "Shared" / "u.docx";
    EXPECT_EQ(test_support::read_file(rescued), "changed after the download");
}

// A database that cannot be written during a pass: the pass fails for that record and is
// logged, later passes run again, and the local copy stays; once the database takes writes,
// the row catches up.
TEST_F(LoopTest, ReadOnlyDatabaseFailsThePassButNeverCostsTheCopy) {
    const fs::path a = add_edit("A1", "a.docx", dc::STATUS_DOWNLOADED);
    save(a, "precious");
    serve_upload_of("a.docx", {answer(200)});
    start();
    auto query_only = [](bool on) {
        std::lock_guard<std::recursive_mutex> l(db::conn_lock());
        db::get_conn().execute(std::string("PRAGMA query_only = ") + (on ? "ON" : "OFF"));
    };
    query_only(true);
    const std::string before = row_of("/Shared/a.docx", uid_).checksum;
    monitor_->run();  // uploaded, but the row cannot be written
    EXPECT_GE(logs.index_of("Cannot process <TilvoFile: /Shared/a.docx - unlocked+uploaded continue"), 0);
    EXPECT_EQ(row_of("/Shared/a.docx", uid_).checksum, before);
    EXPECT_EQ(row_status("a.docx"), dc::STATUS_DOWNLOADED);
    for (int i = 0; i < 15; ++i) {  // settled, unchanged, not open: nothing may delete it
        clock_->advance(1);
        monitor_->run();
    }
    EXPECT_EQ(test_support::read_file(a), "precious");
    EXPECT_TRUE(net().online());
    query_only(false);
    save(a, "precious, edited again");
    clock_->advance(1);
    monitor_->run();
    EXPECT_EQ(row_status("a.docx"), dc::STATUS_UNLOCKED_AND_UPLOADED);
    EXPECT_NE(row_of("/Shared/a.docx", uid_).checksum, before);
    EXPECT_EQ(uploads_of("a.docx").back().body.value_or(""), "precious, edited again");
}

}  // namespace
