#include "platform/linux/open_tracker.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <random>
#include <thread>

#include "util/file_info.h"
#include "util/platform.h"
#include "util_fixture.h"

using namespace tilvo::util;
using namespace tilvo::util::testing;

namespace {

// A forked child that opens, closes and saves by rename the files it is told to, one command
// at a time over a pipe, answering each with one byte once it is done.
class Editor {
public:
    Editor(const std::vector<std::string>& files, const std::vector<std::string>& temps) {
        int down[2], up[2];
        if (::pipe(down) != 0 || ::pipe(up) != 0) throw std::runtime_error("pipe");
        pid_ = ::fork();
        if (pid_ < 0) throw std::runtime_error("fork");
        if (pid_ == 0) {
            ::close(down[1]);
            ::close(up[0]);
            run(down[0], up[1], files, temps);
        }
        ::close(down[0]);
        ::close(up[1]);
        to_ = down[1];
        from_ = up[0];
    }
    ~Editor() {
        ::close(to_);
        ::close(from_);
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    void open(std::size_t file, bool write) { send({'o', static_cast<char>(file), write ? 'w' : 'r'}); ++held_; }
    void close(std::size_t slot) { send({'c', static_cast<char>(slot), 0}); --held_; }
    // Writes a new version to the temporary name and renames it over the file; the
    // descriptors already open stay open on the old version.
    void save(std::size_t file) { send({'s', static_cast<char>(file), 0}); }
    std::size_t held() const { return held_; }
    pid_t pid() const { return pid_; }

private:
    void send(std::array<char, 3> cmd) {
        ASSERT_EQ(::write(to_, cmd.data(), cmd.size()), 3);
        char ack = 0;
        ASSERT_EQ(::read(from_, &ack, 1), 1);
        ASSERT_EQ(ack, 'k');
    }
    // Only system calls here: the child of a forked test.
    [[noreturn]] static void run(int in, int out, const std::vector<std::string>& files,
                                 const std::vector<std::string>& temps) {
        int held[256];
        int n = 0;
        char cmd[3];
        while (::read(in, cmd, 3) == 3) {
            const auto arg = static_cast<unsigned char>(cmd[1]);
            if (cmd[0] == 'o') {
                const int fd = ::open(files[arg].c_str(), cmd[2] == 'w' ? O_RDWR : O_RDONLY);
                if (fd < 0 || n == 256) ::_exit(2);
                held[n++] = fd;
            } else if (cmd[0] == 'c') {
                ::close(held[arg]);
                held[arg] = held[--n];
            } else if (cmd[0] == 's') {
                const int fd = ::open(temps[arg].c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
                if (fd < 0 || ::write(fd, "v2", 2) != 2) ::_exit(3);
                ::close(fd);
                if (::rename(temps[arg].c_str(), files[arg].c_str()) != 0) ::_exit(4);
            }
            if (::write(out, "k", 1) != 1) ::_exit(5);
        }
        ::_exit(0);
    }

    pid_t pid_ = -1;
    int to_ = -1;
    int from_ = -1;
    std::size_t held_ = 0;
};

struct Folders {
    TempDir tmp;
    std::vector<fs::path> folders;
    std::vector<std::string> files;
    std::vector<std::string> temps;

    Folders(std::size_t n_folders, std::size_t per_folder) {
        const fs::path root = fs::canonical(tmp.path());
        for (std::size_t d = 0; d < n_folders; ++d) {
            folders.push_back(root / ("Edit" + std::to_string(d)));
            fs::create_directory(folders.back());
            for (std::size_t f = 0; f < per_folder; ++f) {
                const fs::path p = folders.back() / ("Doc" + std::to_string(f) + ".odt");
                write_file(p, "v1");
                files.push_back(p.string());
                temps.push_back((folders.back() / (".~tmp" + std::to_string(f))).string());
            }
        }
    }

    // Every file's answer from the tracker against a fresh scan of `proc` (all processes by
    // default).
    void expect_agreement(OpenTracker& tracker, const std::string& step,
                          const fs::path& proc = tilvo::path_const::PROC_ROOT) const {
        tracker.update();
        const auto scan = scan_proc_open_files(proc);
        for (const auto& f : files) {
            const auto answer = tracker.is_open(f);
            ASSERT_TRUE(answer.has_value()) << f;
            EXPECT_EQ(*answer, scan.count(lower_text(f)) > 0) << f << " after " << step;
        }
    }
};

// Children open, hold, save by rename and close the watched files in a random order; at every
// step the tracker and a fresh scan agree on each file, while another thread keeps asking.
TEST(OpenTracker, AgreesWithAFreshScanThroughRandomEdits) {
    ScopedClock clock(1000.0);
    Folders fx(2, 4);
    std::vector<std::unique_ptr<Editor>> editors;
    for (int i = 0; i < 4; ++i) editors.push_back(std::make_unique<Editor>(fx.files, fx.temps));
    // Held before the watch: the seed scan must find them.
    editors[0]->open(0, true);
    editors[1]->open(0, false);
    editors[1]->open(5, false);

    // Only the editors touch the files, so both the tracker's scans and the reference scan read
    // just their entries of /proc, through a folder of links to them: a scan of every process
    // costs in proportion to what the whole machine holds open, and this test makes hundreds.
    TempDir proc_links;
    for (const auto& e : editors) {
        fs::create_directory_symlink(fs::path(tilvo::path_const::PROC_ROOT) / std::to_string(e->pid()),
                                     proc_links.path() / std::to_string(e->pid()));
    }
    const fs::path proc = proc_links.path();
    OpenTracker tracker([&proc](const OpenFileFilter& wanted) { return scan_proc_open_counts(proc, wanted); });
    tracker.watch_folders(fx.folders);
    fx.expect_agreement(tracker, "seed", proc);

    std::atomic<bool> stop{false};
    std::thread reader([&] {
        while (!stop) {
            for (const auto& f : fx.files) (void)tracker.is_open(f);
            std::this_thread::yield();
        }
    });
    std::mt19937 rng(GTEST_FLAG_GET(random_seed) + 16);
    for (int step = 0; step < 400 && !::testing::Test::HasFailure(); ++step) {
        Editor& e = *editors[rng() % editors.size()];
        const std::size_t file = rng() % fx.files.size();
        const unsigned action = rng() % 10;
        std::string what;
        if (action < 4 && e.held() < 200) {
            e.open(file, action % 2 == 0);
            what = "open " + std::to_string(file);
        } else if (action < 8 && e.held() > 0) {
            e.close(rng() % e.held());
            what = "close";
        } else {
            e.save(file);
            what = "save " + std::to_string(file);
        }
        fx.expect_agreement(tracker, std::to_string(step) + ": " + what, proc);
        if (step % 97 == 96) clock->advance(61.0);  // a consistency scan now and then
    }
    // Everything closed: nothing stays locked.
    for (auto& e : editors) {
        while (e->held() > 0) e->close(0);
    }
    fx.expect_agreement(tracker, "all closed", proc);
    stop = true;
    reader.join();
}

// Opens are followed from the events alone; a close or a save by rename costs one scan, and the
// consistency scan comes once a minute.
TEST(OpenTracker, ScansOnlyForSeedRenamesAndTheMinute) {
    ScopedClock clock(1000.0);
    Folders fx(3, 2);
    Editor e(fx.files, fx.temps);
    OpenTracker tracker;
    tracker.watch_folders(fx.folders);
    EXPECT_FALSE(tracker.is_open(fx.files[0]).has_value()) << "not seeded yet";
    tracker.update();
    EXPECT_EQ(tracker.scans(), 1u) << "one seed scan for all folders";
    tracker.watch_folders(fx.folders);
    tracker.update();
    EXPECT_EQ(tracker.scans(), 1u) << "watched folders are not seeded again";

    for (int round = 0; round < 20; ++round) {
        e.open(round % fx.files.size(), round % 2 == 0);
        e.open(round % fx.files.size(), round % 2 == 0);  // merged with the one before
        tracker.update();
        EXPECT_EQ(tracker.is_open(fx.files[round % fx.files.size()]), true);
    }
    EXPECT_EQ(tracker.scans(), 1u) << "opens need no scan";
    e.close(0);
    tracker.update();
    EXPECT_EQ(tracker.scans(), 2u) << "the closes of one update share a scan";
    while (e.held() > 1) e.close(0);
    tracker.update();
    EXPECT_EQ(tracker.scans(), 3u);
    std::size_t open_now = 0;
    for (const auto& f : fx.files) open_now += tracker.is_open(f) == true;
    EXPECT_EQ(open_now, 1u) << "one descriptor is still open";
    fx.expect_agreement(tracker, "one left");
    e.close(0);
    tracker.update();
    for (const auto& f : fx.files) EXPECT_EQ(tracker.is_open(f), false) << f;

    e.open(1, true);
    e.save(1);
    tracker.update();
    const std::size_t after_save = tracker.scans();
    EXPECT_GE(after_save, 2u);
    EXPECT_EQ(tracker.is_open(fx.files[1]), false) << "the held descriptor is on the replaced version";
    e.close(0);  // the replaced version reports no close
    tracker.update();
    EXPECT_EQ(tracker.is_open(fx.files[1]), false);
    EXPECT_EQ(tracker.scans(), after_save);

    clock->advance(59.0);
    tracker.update();
    EXPECT_EQ(tracker.scans(), after_save);
    clock->advance(2.0);
    tracker.update();
    EXPECT_EQ(tracker.scans(), after_save + 1);
}

// A close settles the count without a scan only when it ends the one descriptor that the last
// scan found; after an open, or with several descriptors, it costs one scan.
TEST(OpenTracker, ACloseOfTheOnlyScannedDescriptorNeedsNoScan) {
    ScopedClock clock(1000.0);
    struct Case {
        const char* name;
        int held_before;      // descriptors of file 0 open at the seed scan
        int opened_after;     // opened after it
        bool scan_expected;   // for closing one of them
        bool open_after;
    };
    const Case cases[] = {
        {"the only descriptor, seen by the scan", 1, 0, false, false},
        {"one of two descriptors seen by the scan", 2, 0, true, true},
        {"a descriptor known from its open event", 0, 1, true, false},
        {"a scanned descriptor with another opened since", 1, 1, true, true},
    };
    for (const Case& c : cases) {
        Folders fx(1, 1);
        Editor e(fx.files, fx.temps);
        for (int i = 0; i < c.held_before; ++i) e.open(0, false);
        OpenTracker tracker;
        tracker.watch_folders(fx.folders);
        tracker.update();
        for (int i = 0; i < c.opened_after; ++i) e.open(0, false);
        tracker.update();
        const std::size_t before = tracker.scans();
        e.close(0);
        tracker.update();
        EXPECT_EQ(tracker.scans() - before, c.scan_expected ? 1u : 0u) << c.name;
        EXPECT_EQ(tracker.is_open(fx.files[0]), c.open_after) << c.name;
    }
}

// A file opened and closed without pause in a watched folder: each update runs one scan at
// most, and once the churn stops the answer is right again.
TEST(OpenTracker, ChurnCostsOneScanPerUpdateAtMost) {
    ScopedClock clock(1000.0);
    Folders fx(1, 2);
    OpenTracker tracker;
    tracker.watch_folders(fx.folders);
    tracker.update();
    std::atomic<bool> stop{false};
    std::thread churn([&] {
        while (!stop) {
            const int fd = ::open(fx.files[0].c_str(), O_RDONLY | O_CLOEXEC);
            if (fd >= 0) ::close(fd);
        }
    });
    const std::size_t before = tracker.scans();
    constexpr int UPDATES = 20;
    for (int i = 0; i < UPDATES; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        tracker.update();
    }
    stop = true;
    churn.join();
    EXPECT_LE(tracker.scans() - before, static_cast<std::size_t>(UPDATES));
    EXPECT_GE(tracker.scans() - before, 1u);
    tracker.update();  // settles what the last scan raced
    EXPECT_EQ(tracker.is_open(fx.files[0]), false);
    EXPECT_EQ(tracker.is_open(fx.files[1]), false);
}

// Files of folders that are not watched, or cannot be, are left to the caller's scan; a folder
// removed drops its files.
TEST(OpenTracker, AnswersOnlyForWatchedFolders) {
    Folders fx(1, 1);
    LogCapture logs;
    OpenTracker tracker;
    tracker.watch_folders({fx.folders[0], fx.tmp.path() / "missing"});
    tracker.update();
    EXPECT_EQ(tracker.is_open(fx.files[0]), false);
    EXPECT_FALSE(tracker.is_open(fx.tmp.path() / "missing" / "a.odt").has_value());
    EXPECT_FALSE(tracker.is_open(fx.tmp.path() / "other.odt").has_value());
    tracker.watch_folders({fx.tmp.path() / "missing"});
    std::size_t warnings = 0;
    for (const auto& r : logs.records()) warnings += r.message.find("Cannot watch") != std::string::npos;
    EXPECT_EQ(warnings, 1u) << "a folder that cannot be watched is logged once";
    fs::remove_all(fx.folders[0]);
    tracker.update();
    EXPECT_FALSE(tracker.is_open(fx.files[0]).has_value());
}

}  // namespace

namespace {

// The platform answers the files of the watched folders from the tracker: a file opened after
// the cache's scan is locked at the next tick, not at the next scan; other files keep the cache.
TEST(OpenTracker, PlatformAnswersWatchedFilesFromTheTracker) {
    ScopedClock clock(1000.0);
    Folders fx(1, 2);
    const fs::path outside = fs::canonical(fx.tmp.path()) / "outside.odt";
    write_file(outside, "x");
    Platform platform(10.0, std::make_shared<LinuxOs>());
    EXPECT_FALSE(platform.is_file_locked(fx.files[0]));  // the cache's scan is taken here
    Editor e(fx.files, fx.temps);
    e.open(0, true);
    const int fd = ::open(outside.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    EXPECT_FALSE(platform.is_file_locked(fx.files[0])) << "the cache has not seen it yet";
    platform.watch_folders(fx.folders);
    EXPECT_TRUE(platform.is_file_locked(fx.files[0]));
    EXPECT_FALSE(platform.is_file_locked(fx.files[1]));
    EXPECT_TRUE(platform.is_file_locked(outside)) << "not watched: its first question is scanned for";
    e.close(0);
    platform.watch_folders(fx.folders);
    EXPECT_FALSE(platform.is_file_locked(fx.files[0]));
    ::close(fd);
    EXPECT_TRUE(platform.is_file_locked(outside)) << "then the cached scan answers";
    clock->advance(11.0);
    EXPECT_FALSE(platform.is_file_locked(outside));
}

}  // namespace

// A consumer that follows a folder's files learns from the event count whether anything
// happened there since it last looked: one folder's events leave another's count alone.
TEST(OpenTracker, FolderChangesCountTheEventsOfEachFolder) {
    ScopedClock clock(1000.0);
    Folders fx(2, 1);
    OpenTracker tracker;
    EXPECT_EQ(tracker.folder_changes(fx.folders[0]), std::nullopt) << "not watched";
    tracker.watch_folders(fx.folders);
    tracker.update();
    const auto a = tracker.folder_changes(fx.folders[0]);
    const auto b = tracker.folder_changes(fx.folders[1]);
    ASSERT_TRUE(a && b);
    tracker.update();
    EXPECT_EQ(tracker.folder_changes(fx.folders[0]), a) << "nothing happened";
    write_file(fx.folders[0] / ".notes.swp", "swap");  // an editor's file appears
    tracker.update();
    EXPECT_NE(tracker.folder_changes(fx.folders[0]), a);
    EXPECT_EQ(tracker.folder_changes(fx.folders[1]), b);
    const auto after_write = tracker.folder_changes(fx.folders[0]);
    fs::remove(fx.folders[0] / ".notes.swp");
    tracker.update();
    EXPECT_NE(tracker.folder_changes(fx.folders[0]), after_write) << "a deletion counts";
}

// What changes a file without opening or closing it counts for its folder too, so that a
// consumer may leave a quiet folder's files alone: a write through a descriptor opened before
// the watch, an attribute change, a new name. A renamed folder stops counting for good.
TEST(OpenTracker, WritesAttributesAndNewNamesCountAndARenamedFolderStops) {
    ScopedClock clock(1000.0);
    Folders fx(2, 1);
    const int fd = ::open(fx.files[0].c_str(), O_WRONLY | O_APPEND);
    ASSERT_GE(fd, 0);
    OpenTracker tracker;
    tracker.watch_folders(fx.folders);
    tracker.update();
    const auto events = tracker.folder_events(fx.folders[0]);
    ASSERT_TRUE(events && events->count());
    const auto other = tracker.folder_changes(fx.folders[1]);
    struct Step {
        const char* name;
        std::function<void()> act;
    };
    const Step steps[] = {
        {"write", [&] { ASSERT_EQ(::write(fd, "v2", 2), 2); }},
        {"times", [&] { fs::last_write_time(fx.files[0], fs::last_write_time(fx.files[0]) - std::chrono::hours(1)); }},
        {"mode", [&] { fs::permissions(fx.files[0], fs::perms::owner_read | fs::perms::owner_write); }},
        {"hard link", [&] { fs::create_hard_link(fx.files[0], fx.folders[0] / "second name.odt"); }},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.name);
        const auto before = events->count();
        tracker.update();
        EXPECT_EQ(events->count(), before) << "nothing happened yet";
        step.act();
        tracker.update();
        EXPECT_NE(events->count(), before);
        EXPECT_EQ(tracker.folder_changes(fx.folders[0]), events->count()) << "one counter behind both";
        EXPECT_EQ(tracker.is_open(fx.files[0]), true) << "the open count stays";
    }
    EXPECT_EQ(tracker.folder_changes(fx.folders[1]), other);
    ::close(fd);

    fs::rename(fx.folders[0], fx.folders[0].string() + " moved");
    tracker.update();
    EXPECT_EQ(events->count(), std::nullopt);
    EXPECT_EQ(tracker.folder_changes(fx.folders[0]), std::nullopt);
    EXPECT_FALSE(tracker.is_open(fx.files[0]).has_value()) << "left to the caller's scan";
    EXPECT_EQ(tracker.folder_changes(fx.folders[1]), other);
}

namespace {

// A process's descriptors of the watched files, read through a folder of links to its entry of
// /proc alone: only this process holds them.
fs::path own_proc_links(const TempDir& links) {
    const std::string pid = std::to_string(::getpid());
    fs::create_directory_symlink(fs::path(tilvo::path_const::PROC_ROOT) / pid, links.path() / pid);
    return links.path();
}

}  // namespace

// Several names of one folder open at once: closing them one by one in any order, each the
// only descriptor that the scan found, settles each without a scan and leaves the others open.
TEST(OpenTracker, SeveralOpenNamesOfOneFolderCloseOneByOne) {
    ScopedClock clock(1000.0);
    Folders fx(1, 4);
    TempDir links;
    const fs::path proc = own_proc_links(links);
    std::vector<int> fds;
    for (const auto& f : fx.files) fds.push_back(::open(f.c_str(), O_RDONLY | O_CLOEXEC));
    OpenTracker tracker([&proc](const OpenFileFilter& wanted) { return scan_proc_open_counts(proc, wanted); });
    tracker.watch_folders(fx.folders);
    tracker.update();
    const std::size_t seeded = tracker.scans();
    std::vector<bool> open(fx.files.size(), true);
    for (const std::size_t f : {std::size_t{1}, std::size_t{3}, std::size_t{0}}) {
        ::close(fds[f]);
        open[f] = false;
        tracker.update();
        for (std::size_t g = 0; g < fx.files.size(); ++g) {
            EXPECT_EQ(tracker.is_open(fx.files[g]), open[g]) << "file " << g << " after closing " << f;
        }
    }
    EXPECT_EQ(tracker.scans(), seeded) << "each close was the only scanned descriptor";
    // Two more descriptors of a name already open, one closed: a scan settles it.
    const int extra[] = {::open(fx.files[2].c_str(), O_RDONLY | O_CLOEXEC), ::open(fx.files[0].c_str(), O_RDONLY | O_CLOEXEC)};
    ::close(fds[2]);
    tracker.update();
    EXPECT_EQ(tracker.scans(), seeded + 1);
    EXPECT_EQ(tracker.is_open(fx.files[2]), true);
    EXPECT_EQ(tracker.is_open(fx.files[0]), true);
    for (const int fd : extra) ::close(fd);
    tracker.update();
    for (const auto& f : fx.files) EXPECT_EQ(tracker.is_open(f), false) << f;
}

// Folders watched and unwatched in batches of a shuffled order, over and over, while files are
// opened and closed in several of them: after each update every folder's and every file's
// answer matches a model of what is watched and held, and the event count of a folder no longer
// watched stops for whoever still follows it.
TEST(OpenTracker, FoldersWatchedAndUnwatchedInMixedOrderKeepTheirAnswers) {
    ScopedClock clock(1000.0);
    constexpr std::size_t FOLDERS = 40;
    constexpr std::size_t PER_FOLDER = 3;
    Folders fx(FOLDERS, PER_FOLDER);
    TempDir links;
    const fs::path proc = own_proc_links(links);
    OpenTracker tracker([&proc](const OpenFileFilter& wanted) { return scan_proc_open_counts(proc, wanted); });
    std::vector<bool> watched(FOLDERS, false);
    std::vector<std::shared_ptr<const FolderEvents>> followed(FOLDERS);
    std::vector<std::vector<int>> held(fx.files.size());
    std::mt19937 rng(GTEST_FLAG_GET(random_seed) + 23);
    for (int step = 0; step < 200 && !::testing::Test::HasFailure(); ++step) {
        std::vector<std::size_t> batch(FOLDERS);
        for (std::size_t d = 0; d < FOLDERS; ++d) batch[d] = d;
        std::shuffle(batch.begin(), batch.end(), rng);
        batch.resize(1 + rng() % 8);
        std::vector<fs::path> paths;
        for (const std::size_t d : batch) paths.push_back(fx.folders[d]);
        const bool watch = rng() % 5 < 3;
        if (watch) {
            tracker.watch_folders(paths);
        } else {
            tracker.unwatch_folders(paths);
        }
        for (const std::size_t d : batch) watched[d] = watch;
        for (int k = 0; k < 6; ++k) {
            const std::size_t f = rng() % fx.files.size();
            if (held[f].empty() || rng() % 2 == 0) {
                held[f].push_back(::open(fx.files[f].c_str(), O_RDONLY | O_CLOEXEC));
                ASSERT_GE(held[f].back(), 0);
            } else {
                ::close(held[f].back());
                held[f].pop_back();
            }
        }
        tracker.update();
        const std::string at = "step " + std::to_string(step);
        EXPECT_EQ(tracker.folders(), static_cast<std::size_t>(std::count(watched.begin(), watched.end(), true))) << at;
        for (std::size_t d = 0; d < FOLDERS; ++d) {
            EXPECT_EQ(tracker.folder_changes(fx.folders[d]).has_value(), watched[d]) << "folder " << d << ", " << at;
            if (watched[d] && !followed[d]) followed[d] = tracker.folder_events(fx.folders[d]);
            if (!watched[d] && followed[d]) {
                EXPECT_FALSE(followed[d]->count().has_value()) << "folder " << d << ", " << at;
                followed[d].reset();
            }
            if (followed[d]) {
                EXPECT_EQ(followed[d]->count(), tracker.folder_changes(fx.folders[d])) << "folder " << d << ", " << at;
            }
        }
        for (std::size_t f = 0; f < fx.files.size(); ++f) {
            const auto answer = tracker.is_open(fx.files[f]);
            if (watched[f / PER_FOLDER]) {
                EXPECT_EQ(answer, std::optional<bool>(!held[f].empty())) << "file " << f << ", " << at;
            } else {
                EXPECT_FALSE(answer.has_value()) << "file " << f << ", " << at;
            }
        }
        if (step % 50 == 49) clock->advance(61.0);  // a consistency scan now and then
    }
    for (auto& fds : held) {
        for (const int fd : fds) ::close(fd);
    }
}
