#include "util/platform.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#ifndef _WIN32
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <atomic>
#include <chrono>
#include <cstring>
#include <map>
#include <set>
#include <thread>

#include "util/file_info.h"
#include "util_fixture.h"

#ifndef _WIN32
extern char** environ;
#endif

using namespace tilvo::util;
using namespace tilvo::util::testing;

namespace {

#ifndef _WIN32
// A shell child that opens `path` on fd 3, then closes it when told through its stdin.
class HoldingChild {
public:
    explicit HoldingChild(const fs::path& path) : path_(path) {
        int fds[2];
        if (::pipe(fds) != 0) throw std::runtime_error("pipe");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[0], 0);
        posix_spawn_file_actions_addclose(&actions, fds[1]);
        const std::string script = "exec 3<\"$0\"; read a; exec 3<&-; read b";
        std::vector<std::string> argv = {"/bin/sh", "-c", script, path.string()};
        std::vector<char*> args;
        for (auto& a : argv) args.push_back(a.data());
        args.push_back(nullptr);
        if (::posix_spawn(&pid_, "/bin/sh", &actions, nullptr, args.data(), environ) != 0) throw std::runtime_error("spawn");
        posix_spawn_file_actions_destroy(&actions);
        ::close(fds[0]);
        to_child_ = fds[1];
    }
    ~HoldingChild() {
        ::close(to_child_);
        ::kill(pid_, SIGKILL);
        int status = 0;
        ::waitpid(pid_, &status, 0);
    }
    // Waits (for the real child, at most 20 s) until its fd 3 does or does not name the file.
    bool wait_holding(bool holding) const {
        const std::string link = "/proc/" + std::to_string(pid_) + "/fd/3";
        for (int i = 0; i < 2000; ++i) {
            std::error_code ec;
            const bool now = fs::read_symlink(link, ec) == path_;
            if (now == holding) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }
    void tell_close() const { (void)!::write(to_child_, "\n", 1); }

private:
    fs::path path_;
    pid_t pid_ = 0;
    int to_child_ = -1;
};
#endif

// An operating system whose open-file listing is scripted and counted.
class ScriptedOs : public OsInterface {
public:
    System sys = System::other;
    std::unordered_set<std::string> open_files;
    std::atomic<int> scans{0};
    std::atomic<int> inside{0};
    std::atomic<int> max_inside{0};
    bool slow = false;
    std::vector<fs::path> folder;
    bool folder_missing = false;
    std::set<fs::path> unopenable;
    std::vector<fs::path> opened;
    OpenFileFilter last_wanted;

    System system() const override { return sys; }
    std::unordered_set<std::string> list_open_files(const OpenFileFilter& wanted) override {
        const int now = ++inside;
        int seen = max_inside.load();
        while (now > seen && !max_inside.compare_exchange_weak(seen, now)) {
        }
        if (slow) std::this_thread::sleep_for(std::chrono::milliseconds(20));  // widen the overlap window
        ++scans;
        --inside;
        last_wanted = wanted;
        std::unordered_set<std::string> kept;
        for (const auto& f : open_files) {
            if (wanted.matches(f)) kept.insert(f);
        }
        return kept;
    }
    void open_document(const fs::path&) override {}
    HostFacts host_facts() const override { return {}; }
    std::vector<fs::path> list_folder(const fs::path& f) override {
        if (folder_missing) throw fs::filesystem_error("cannot list", f, std::make_error_code(std::errc::no_such_file_or_directory));
        return folder;
    }
    bool can_open_read_write(const fs::path& entry) override {
        opened.push_back(entry);
        return unopenable.count(entry) == 0;
    }
};

class UtilOpenFiles : public ::testing::Test {
protected:
    ScopedClock clock_{1000.0};
    TempDir dir_;
};

}  // namespace

#ifndef _WIN32  // a shell child holding the file, the /proc scan that finds it, and its cache
TEST_F(UtilOpenFiles, FileHeldByAChildCountsOpenThenFreeWithinTheTimeout) {
    const fs::path file = dir_ / "Held Document.TXT";
    write_file(file, "content");
    Platform platform;  // real /proc scan, 10 s time-out on the injected clock

    EXPECT_FALSE(platform.is_file_locked(file));
    HoldingChild child(file);
    ASSERT_TRUE(child.wait_holding(true));

    clock_->advance(10.0);  // not more than the time-out: the old scan still answers
    EXPECT_FALSE(platform.is_file_locked(file));
    EXPECT_TRUE(platform.is_file_locked(file, true));  // a look taken now sees the open
    EXPECT_TRUE(platform.is_file_locked(file));        // and the cache keeps what it saw
    clock_->advance(0.5);
    EXPECT_TRUE(platform.is_file_locked(file));
    EXPECT_TRUE(platform.is_file_locked(dir_ / "held document.txt"));  // paths compare lower-cased

    child.tell_close();
    ASSERT_TRUE(child.wait_holding(false));
    EXPECT_TRUE(platform.is_file_locked(file));  // cached
    clock_->advance(10.5);
    EXPECT_FALSE(platform.is_file_locked(file));
}

TEST_F(UtilOpenFiles, PathThroughASymbolicLinkIsFound) {
    fs::create_directory(dir_ / "real");
    fs::create_directory_symlink(dir_ / "real", dir_ / "alias");
    const fs::path file = dir_ / "real" / "doc.odt";
    write_file(file, "x");
    HoldingChild child(file);
    ASSERT_TRUE(child.wait_holding(true));
    Platform platform;
    EXPECT_TRUE(platform.is_file_locked(dir_ / "alias" / "doc.odt"));
    EXPECT_FALSE(platform.is_file_locked(dir_ / "alias" / "other.odt"));
}

// Resolutions of links are remembered for one scan only: a link moved to another folder is
// followed once the next scan has run.
TEST_F(UtilOpenFiles, ALinkThatChangesIsFollowedAfterTheNextScan) {
    fs::create_directory(dir_ / "one");
    fs::create_directory(dir_ / "two");
    write_file(dir_ / "one" / "doc.odt", "1");
    write_file(dir_ / "two" / "doc.odt", "2");
    fs::create_directory_symlink(dir_ / "one", dir_ / "alias");
    HoldingChild child(dir_ / "two" / "doc.odt");
    ASSERT_TRUE(child.wait_holding(true));
    Platform platform;
    EXPECT_FALSE(platform.is_file_locked(dir_ / "alias" / "doc.odt"));
    fs::remove(dir_ / "alias");
    fs::create_directory_symlink(dir_ / "two", dir_ / "alias");
    clock_->advance(10.5);
    EXPECT_TRUE(platform.is_file_locked(dir_ / "alias" / "doc.odt"));
}

// The cache of the process scan (a Windows build lists no open files of processes).
TEST_F(UtilOpenFiles, OneScanServesUntilTheTimeoutHasPassed) {
    auto os = std::make_shared<ScriptedOs>();
    os->open_files = {"/t/a.txt"};
    Platform platform(10.0, os);
    EXPECT_TRUE(platform.is_timeout());
    EXPECT_EQ(platform.last_load(), std::nullopt);

    EXPECT_TRUE(platform.is_file_locked("/t/A.txt"));
    EXPECT_EQ(os->scans, 1);
    EXPECT_EQ(platform.last_load(), 1000.0);
    os->open_files = {};
    for (int i = 0; i < 10; ++i) {
        clock_->advance(1.0);
        platform.watch_folders({}, {});  // each tick: a cache within its time-out stays
        EXPECT_TRUE(platform.is_file_locked("/t/a.txt")) << i;
    }
    EXPECT_EQ(os->scans, 1);  // exactly 10 s old is not stale
    EXPECT_FALSE(platform.is_timeout());
    clock_->advance(0.001);
    EXPECT_TRUE(platform.is_timeout());
    platform.watch_folders({}, {});  // drops the stale cache: the question scans again
    EXPECT_FALSE(platform.is_file_locked("/t/a.txt"));
    EXPECT_EQ(os->scans, 2);
    os->open_files = {"/t/a.txt"};
    clock_->advance(10.5);
    platform.watch_folders({}, {});
    EXPECT_TRUE(platform.is_file_locked("/t/a.txt"));
    EXPECT_EQ(os->scans, 3);
}

#if defined(__SANITIZE_ADDRESS__)
#define TILVO_OWN_ALLOCATOR 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TILVO_OWN_ALLOCATOR 1
#endif
#endif
#if defined(__GLIBC__) && !defined(TILVO_OWN_ALLOCATOR)
// The process's resident anonymous memory in bytes, from /proc/self/statm.
std::size_t resident_anonymous_bytes() {
    std::FILE* f = std::fopen("/proc/self/statm", "r");
    unsigned long size = 0, resident = 0, shared = 0;
    const bool read = f && std::fscanf(f, "%lu %lu %lu", &size, &resident, &shared) == 3;
    if (f) std::fclose(f);
    EXPECT_TRUE(read);
    return (resident - shared) * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

// Free memory goes back once enough was freed since the last time, and a quiet call in between
// does not trim again; so does freed memory that was used again, whose free bytes are the same
// as after the last return but whose pages are resident again. (Not under AddressSanitizer,
// whose allocator replaces the C library's: the C library's counts then never move.)
TEST(UtilAllocator, FreeMemoryGoesBackOnceItGrew) {
    constexpr int BLOCKS = 64;
    constexpr std::size_t BLOCK = 16 * 1024;  // each spans whole pages, none gets its own mapping
    std::vector<std::unique_ptr<char[]>> kept, freed;
    kept.reserve(BLOCKS);
    freed.reserve(BLOCKS);
    const auto fill = [&] {
        for (int i = 0; i < BLOCKS; ++i) {  // blocks between kept ones: none can go to the top
            freed.emplace_back(new char[BLOCK]);
            std::memset(freed.back().get(), 1, BLOCK);
            if (kept.size() < BLOCKS) kept.emplace_back(new char[24]);
        }
    };
    fill();
    release_free_memory_when_grown();  // the starting point
    EXPECT_FALSE(release_free_memory_when_grown()) << "a quiet call";
    for (const char* round : {"freed", "used and freed again"}) {
        const std::size_t before = resident_anonymous_bytes();
        freed.clear();
        EXPECT_TRUE(release_free_memory_when_grown()) << round;
        EXPECT_GE(before - std::min(before, resident_anonymous_bytes()), BLOCKS * BLOCK / 2) << round;
        EXPECT_FALSE(release_free_memory_when_grown()) << round;
        fill();
    }
}
#endif

// A scan keeps the files below the roots; a file elsewhere is scanned for at its first
// question and kept while it is asked about, then dropped again.
TEST_F(UtilOpenFiles, ScansKeepTheRootsAndTheFilesAskedAbout) {
    auto os = std::make_shared<ScriptedOs>();
    os->open_files = {"/home/ann/.tilvo/temp/f1/doc.odt", "/data/plan.ods", "/data/other.ods"};
    Platform platform(10.0, os, {"/home/ann/.tilvo/temp/"});
    EXPECT_TRUE(platform.is_file_locked("/home/ann/.tilvo/temp/F1/Doc.odt"));
    EXPECT_FALSE(platform.is_file_locked("/home/ann/.tilvo/temp/F2/free.odt"));
    EXPECT_EQ(os->scans, 1) << "files below the roots share the scan";
    EXPECT_FALSE(os->last_wanted.matches("/data/plan.ods")) << "a foreign file is not kept";
    EXPECT_FALSE(os->last_wanted.matches("/home/ann/.tilvo/temporary/x")) << "a sibling that shares the prefix";

    EXPECT_TRUE(platform.is_file_locked("/data/Plan.ods"));
    EXPECT_EQ(os->scans, 2) << "asked for the first time: scanned at once";
    EXPECT_TRUE(os->last_wanted.matches("/data/plan.ods"));
    EXPECT_TRUE(os->last_wanted.matches("/home/ann/.tilvo/temp/f9/x.odt"));
    EXPECT_FALSE(os->last_wanted.matches("/data/other.ods"));
    EXPECT_TRUE(platform.is_file_locked("/data/plan.ods"));
    EXPECT_EQ(os->scans, 2);

    clock_->advance(10.5);
    EXPECT_TRUE(platform.is_file_locked("/data/plan.ods"));  // asked during the last period: kept
    EXPECT_EQ(os->scans, 3);
    EXPECT_TRUE(os->last_wanted.matches("/data/plan.ods"));
    clock_->advance(10.5);
    platform.load();
    EXPECT_EQ(os->scans, 4);
    EXPECT_FALSE(os->last_wanted.matches("/data/plan.ods")) << "not asked for a whole period: dropped";
    EXPECT_TRUE(platform.is_file_locked("/data/plan.ods"));
    EXPECT_EQ(os->scans, 5);
}

TEST_F(UtilOpenFiles, ConcurrentQuestionsNeverScanTogether) {
    auto os = std::make_shared<ScriptedOs>();
    os->slow = true;
    Platform platform(10.0, os);
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 5; ++i) {
                if (t == 0) clock_->advance(11.0);
                platform.is_file_locked("/x");
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(os->max_inside, 1);
    EXPECT_GE(os->scans, 1);
}

#endif

TEST_F(UtilOpenFiles, ProcessWidePlatformIsCreatedOnce) {
    reset_platform_for_tests();
    Platform* first = &platform_obj();
    std::vector<std::thread> threads;
    std::atomic<int> different{0};
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            if (&platform_obj() != first) ++different;
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(different, 0);
    EXPECT_DOUBLE_EQ(first->timeout(), 10.0);
    const fs::path file = dir_ / "free.txt";
    write_file(file, "");
    EXPECT_FALSE(is_locked(file));
    reset_platform_for_tests();
}

#ifndef _WIN32  // a /proc tree of symbolic links and descriptors: Linux
TEST(UtilProcScan, SkipsUnreadableProcessesAndLogsOtherErrors) {
    LogCapture logs;
    TempDir proc;
    fs::create_directories(proc / "100/fd");
    fs::create_symlink("/Data/Report.DOCX", proc / "100/fd/3");
    fs::create_symlink("socket:[12345]", proc / "100/fd/4");
    fs::create_symlink("pipe:[9]", proc / "100/fd/5");
    fs::create_directories(proc / "200");  // ended meanwhile: no fd folder
    fs::create_directories(proc / "300/fd");
    ::chmod((proc / "300/fd").c_str(), 0);  // access denied (unless run as root)
    fs::create_directories(proc / "400");
    write_file(proc / "400/fd", "");  // an error that is not about access: logged
    fs::create_directories(proc / "self/fd");
    fs::create_symlink("/not/a/process", proc / "self/fd/1");

    const auto files = scan_proc_open_files(proc.path());
    EXPECT_EQ(files, (std::unordered_set<std::string>{"/data/report.docx"}));
    const std::string log = logs.error_log();
    EXPECT_EQ(count_of(log, "OSError occured while listing open files. Original exception: "), 1u) << log;
    EXPECT_NE(log.find("400/fd"), std::string::npos) << log;
    ::chmod((proc / "300/fd").c_str(), 0700);
}

TEST(UtilProcScan, ManyProcessesAreAllScanned) {
    TempDir proc;
    std::unordered_set<std::string> want;
    for (int pid = 1; pid <= 600; ++pid) {
        const fs::path fd = proc / std::to_string(pid) / "fd";
        fs::create_directories(fd);
        for (int n = 0; n < 3; ++n) {
            const std::string target = "/P" + std::to_string(pid) + "/F" + std::to_string(n);
            fs::create_symlink(target, fd / std::to_string(n));
            want.insert(lower_text(target));
        }
    }
    fs::create_symlink("/shared/Same", proc / "1/fd/9");
    fs::create_symlink("/shared/Same", proc / "2/fd/9");
    want.insert("/shared/same");
    EXPECT_EQ(scan_proc_open_files(proc.path()), want);
}

TEST(UtilProcScan, RealScanSeesOwnOpenFile) {
    TempDir dir;
    const fs::path file = dir / "Mine.Bin";
    write_file(file, "x");
    const int fd = ::open(file.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    const auto files = scan_proc_open_files();
    ::close(fd);
    EXPECT_EQ(files.count(lower_text(file.string())), 1u);
}
#endif

TEST_F(UtilOpenFiles, WindowsFolderEntryRule) {
    auto os = std::make_shared<ScriptedOs>();
    os->sys = System::windows;
    os->folder = {"doc.docx", "~$doc.docx", "readme.txt"};
    Platform platform(10.0, os);

    EXPECT_FALSE(platform.is_file_locked("C:/t/ABC/doc.docx"));
    EXPECT_EQ(os->opened.size(), 3u);
    EXPECT_EQ(os->scans, 0);  // no process listing on Windows

    // Another entry of the folder held without shared write access makes the document count open.
    os->opened.clear();
    os->unopenable = {fs::path("C:/t/ABC") / "~$doc.docx"};
    EXPECT_TRUE(platform.is_file_locked("C:/t/ABC/doc.docx"));
    EXPECT_EQ(os->opened.size(), 2u);  // stops at the first failure

    LogCapture logs;
    os->folder_missing = true;
    EXPECT_FALSE(platform.is_file_locked("C:/t/gone/doc.docx"));
    EXPECT_NE(logs.error_log().find("_if_file_locked -> False. Cache dir for C:/t/gone/doc.docx not found: "),
              std::string::npos)
        << logs.error_log();
}

TEST(UtilWindowsRule, DefaultFolderTestOnRealFiles) {
    TempDir dir;
    write_file(dir / "doc.txt", "x");
#ifdef _WIN32
    OsInterface& os = tilvo::util::os();  // the Windows calls themselves
#else
    LinuxOs os;
#endif
    EXPECT_FALSE(windows_is_file_locked(dir / "doc.txt", os));
    // A sub-folder (which never opens for writing) is no file held open: the document stays
    // free, so its lock is released and its edit cleaned up.
    fs::create_directory(dir / "sub");
    EXPECT_FALSE(windows_is_file_locked(dir / "doc.txt", os));
#ifdef _WIN32
    // Another file of the folder held without shared write access makes the document count open.
    write_file(dir / "~$doc.txt", "owner");
    {
        tilvo::test_support::HeldOpen holder(dir / "~$doc.txt");
        ASSERT_TRUE(holder.is_open());
        EXPECT_TRUE(windows_is_file_locked(dir / "doc.txt", os));
    }
    EXPECT_FALSE(windows_is_file_locked(dir / "doc.txt", os));
#endif
}

TEST(UtilOpenRules, MacRevealsInTheFileBrowserWhenOpenFails) {
    for (int first_status : {0, 1}) {
        std::vector<std::vector<std::string>> calls;
        CommandRunner run = [&](const std::vector<std::string>& argv) {
            calls.push_back(argv);
            return calls.size() == 1 ? first_status : 5;
        };
        mac_open_file("/Users/a/My File.pages", run);
        std::vector<std::vector<std::string>> want = {{"open", "/Users/a/My File.pages"}};
        if (first_status != 0) want.push_back({"open", "-R", "/Users/a/My File.pages"});
        EXPECT_EQ(calls, want) << first_status;
    }
}

TEST(UtilOpenRules, XdgOpenGetsThePathAsItsOnlyArgumentAndAFailingStatusIsAnError) {
    for (int status : {0, 3, 4}) {
        std::vector<std::vector<std::string>> calls;
        auto run = [&](const std::vector<std::string>& argv) {
            calls.push_back(argv);
            return status;
        };
        if (status == 0) {
            xdg_open_file("/h/a b;c.txt", run);
        } else {
            try {
                xdg_open_file("/h/a b;c.txt", run);
                ADD_FAILURE() << "no error for status " << status;
            } catch (const std::runtime_error& e) {
                EXPECT_EQ(std::string(e.what()), "xdg-open ended with status " + std::to_string(status));
            }
        }
        EXPECT_EQ(calls, (std::vector<std::vector<std::string>>{{"xdg-open", "/h/a b;c.txt"}})) << status;
    }
}

#ifndef _WIN32  // real xdg-open scripts and commands: POSIX shells and posix_spawnp
// No user manager can be reached from here: the opener runs in a session of its own.
struct NoUserManager {
    TempDir runtime;
    ScopedEnv env{{"XDG_RUNTIME_DIR", runtime.path().string()}, {"DBUS_SESSION_BUS_ADDRESS", std::nullopt}};
};

TEST(UtilOpenFile, RunsTheXdgOpenOfPathAndReportsItsFailingStatus) {
    NoUserManager none;
    TempDir bin;
    const fs::path record = bin / "record";
    write_file(bin / "xdg-open",
               "#!/bin/sh\nprintf '%s\\n' \"$#\" > '" + record.string() + "'\nprintf '%s' \"$1\" >> '" +
                   record.string() + "'\nexit \"$(cat '" + (bin / "status").string() + "')\"\n");
    fs::permissions(bin / "xdg-open", fs::perms::owner_all);
    ScopedEnv env;
    env.set("PATH", bin.path().string() + ":/usr/bin:/bin");

    const fs::path doc = bin / "a doc; $(touch pwned) 'q'.txt";
    write_file(bin / "status", "0");
    open_file(doc);
    EXPECT_EQ(read_file(record), "1\n" + doc.string());
    EXPECT_FALSE(fs::exists("pwned"));
    write_file(bin / "status", "3");
    EXPECT_THROW(open_file(doc), std::runtime_error);
}

TEST(UtilOpenFile, AMissingOpenerReachesTheCaller) {
    TempDir empty;
    ScopedEnv env;
    env.set("PATH", empty.path().string());
    try {
        open_file(empty / "doc.txt");
        ADD_FAILURE() << "no error";
    } catch (const std::system_error& e) {
        EXPECT_NE(std::string(e.what()).find("no xdg-open on PATH"), std::string::npos) << e.what();
    }
    EXPECT_THROW(run_command({}), std::system_error);
}

TEST(UtilRunCommand, ReturnsTheExitStatus) {
    EXPECT_EQ(run_command({"sh", "-c", "exit 7"}), 7);
    EXPECT_EQ(run_command({"true"}), 0);
    EXPECT_EQ(run_command({"sh", "-c", "kill -9 $$"}), 128 + 9);
}
#endif

// The arena-held caches keep every text whole across many blocks, and a text longer than a
// block gets one of its own.
TEST(UtilTextArena, KeepsEveryEntryWholeAcrossBlocks) {
    ArenaTextSet set;
    ArenaTextMap map;
    const std::string long_text(3 * 16 * 1024, 'x');
    for (int i = 0; i < 5000; ++i) {
        const std::string key = "/home/u/PelnorTilvo/temp/" + std::to_string(i) + "/doc.odt";
        set.insert(key);
        map.set(key, i % 3 ? "" : key + ".resolved");
    }
    set.insert(long_text);
    map.set("long", long_text);
    set.insert("/home/u/PelnorTilvo/temp/7/doc.odt");  // already there
    EXPECT_EQ(set.size(), 5001u);
    for (int i = 0; i < 5000; ++i) {
        const std::string key = "/home/u/PelnorTilvo/temp/" + std::to_string(i) + "/doc.odt";
        ASSERT_TRUE(set.contains(key)) << i;
        const std::string_view* value = map.find(key);
        ASSERT_NE(value, nullptr) << i;
        EXPECT_EQ(*value, i % 3 ? std::string() : key + ".resolved") << i;
    }
    EXPECT_TRUE(set.contains(long_text));
    EXPECT_EQ(*map.find("long"), long_text);
    map.set("long", "short now");
    EXPECT_EQ(*map.find("long"), "short now");
    EXPECT_EQ(map.find("/home/u/PelnorTilvo/temp/5000/doc.odt"), nullptr);
    EXPECT_FALSE(set.contains("/home/u/PelnorTilvo/temp/5000/doc.odt"));
}
