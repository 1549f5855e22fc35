// The files editors keep beside a document: the owner block of swap and lock files (written
// here as the editors write it, and read from the real vim and nano when they are installed),
// recovery files left behind by their editor, the session of an editor that keeps no descriptor
// on the document, and the rescue of left-behind files before an edit folder goes.
#include "monitor/editor_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <thread>

#include "db/db.h"
#include "monitor/cleanup.h"
#include "monitor/dataguard.h"
#include "unit/monitor/monitor_fixture.h"
#include "platform/processes.h"

using namespace tilvo;
namespace ef = tilvo::monitor::editor_files;
namespace dc = tilvo::db_const;
namespace fs = std::filesystem;
using test_support::read_file;
using test_support::write_file;

namespace {

// The first kilobyte of a swap or lock file: "b0", the program's version, the owner's process
// id (least significant byte first) at 24, the user at 28, the host at 68, the file name at 108.
std::string owner_block(const char* version, std::uint32_t pid, const std::string& host,
                        const std::string& file_name = "report.txt") {
    std::string b(1024, '\0');
    b.replace(0, 2, "b0");
    b.replace(2, std::strlen(version), version);
    for (int i = 0; i < 4; ++i) b[24 + i] = static_cast<char>((pid >> (8 * i)) & 0xff);
    b.replace(28, 4, "user");
    b.replace(68, host.size(), host);
    b.replace(108, file_name.size(), file_name);
    return b;
}

// The id of a process that has ended.
std::int64_t ended_pid() {
    const pid_t child = ::fork();
    if (child == 0) ::_exit(0);
    int status = 0;
    ::waitpid(child, &status, 0);
    return child;
}

void set_mtime(const fs::path& p, double seconds) {
    const timespec times[2] = {{static_cast<time_t>(seconds), 0}, {static_cast<time_t>(seconds), 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0) << p;
}

class EditorFilesTest : public test_support::MonitorTest {
protected:
    void SetUp() override {
        MonitorTest::SetUp();
        // Files written now carry the real time; the record's clock follows it.
        clock_->set(static_cast<double>(std::chrono::duration_cast<std::chrono::seconds>(
                                            std::chrono::system_clock::now().time_since_epoch())
                                            .count()));
        dir_ = edits_ / "Ed1";
        fs::create_directories(dir_);
    }
    fs::path dir_;
};

}  // namespace

TEST_F(EditorFilesTest, OwnerBlock) {
    const std::string host = util::host_name();
    struct Case {
        const char* name;
        std::string bytes;
        std::optional<ef::Owner> owner;
    };
    const Case cases[] = {
        {"vim", owner_block("VIM 9.0", 15026, "vm"), ef::Owner{15026, "vm"}},
        {"nano", owner_block("nano 7.2", 0x01020304, host), ef::Owner{0x01020304, host}},
        {"host of the full 40 bytes", owner_block("VIM 9.0", 7, std::string(40, 'h')), ef::Owner{7, std::string(40, 'h')}},
        {"no process id", owner_block("nano 7.2", 0, host), std::nullopt},
        {"not an owner block", std::string(1024, 'x'), std::nullopt},
        {"too short", owner_block("VIM 9.0", 7, host).substr(0, 80), std::nullopt},
    };
    for (const auto& c : cases) {
        const fs::path p = dir_ / ".report.txt.swp";
        write_file(p, c.bytes);
        EXPECT_EQ(ef::read_owner(p), c.owner) << c.name;
    }
    EXPECT_EQ(ef::read_owner(dir_ / "missing.swp"), std::nullopt);
}

// A recovery file is left behind when its recorded owner is gone (ended, on another host, or
// its id now names a later process), or, recording none, when nothing holds it and it has not
// changed for more than 10 s.
TEST_F(EditorFilesTest, LeftBehindRecoveryFiles) {
    const std::string host = util::host_name();
    const std::uint32_t me = static_cast<std::uint32_t>(::getpid());
    struct Case {
        const char* name;
        const char* file;
        std::string bytes;
        std::optional<double> age;  // seconds since its last change; absent: written now
        bool held;
        bool orphaned;
    };
    const Case cases[] = {
        {"owner alive", ".a.txt.swp", owner_block("VIM 9.0", me, host), std::nullopt, false, false},
        {"owner ended", ".b.txt.swp", owner_block("VIM 9.0", static_cast<std::uint32_t>(ended_pid()), host),
         std::nullopt, false, true},
        {"owner on another host", ".c.txt.swp", owner_block("nano 7.2", me, host + "-elsewhere"), std::nullopt,
         false, true},
        // This process started long after the file last changed: its id is not the owner's.
        {"owner id taken by a later process", ".d.txt.swp", owner_block("VIM 9.0", me, host), 3 * 86400.0, false,
         true},
        {"no owner, fresh", "#e.txt#", "unsaved text", 5.0, false, false},
        {"no owner, older than 10 s", "#f.txt#", "unsaved text", 11.0, false, true},
        {"no owner, old but held open", ".g.txt.kate-swp", "unsaved text", 60.0, true, false},
    };
    std::vector<std::unique_ptr<std::ifstream>> holders;
    for (const auto& c : cases) {
        const fs::path p = dir_ / c.file;
        write_file(p, c.bytes);
        if (c.age) set_mtime(p, clock_->now() - *c.age);
        if (c.held) holders.push_back(std::make_unique<std::ifstream>(p));
        util::reset_platform_for_tests();
        EXPECT_EQ(ef::is_orphaned(p), c.orphaned) << c.name;
        EXPECT_TRUE(monitor::dataguard::is_editor_recovery_file(p)) << c.name;
    }
}

// The session of an editor that keeps no descriptor on the document lasts as long as its swap
// or lock file with a live owner, or an office lock file while an office process holds it.
TEST_F(EditorFilesTest, SessionFollowsTheSwapFile) {
    const fs::path doc = dir_ / "notes.txt";
    write_file(doc, "text");
    ef::EditorSession session;
    EXPECT_FALSE(session.active(doc.native()));

    write_file(dir_ / ".notes.txt.swp", owner_block("nano 7.2", static_cast<std::uint32_t>(::getpid()), util::host_name()));
    EXPECT_TRUE(session.active(doc.native()));
    fs::remove(dir_ / ".notes.txt.swp");
    EXPECT_FALSE(session.active(doc.native()));

    // vim takes the next name when the first is taken; a swap of another document is not ours.
    write_file(dir_ / ".notes.txt.swo", owner_block("VIM 9.0", static_cast<std::uint32_t>(::getpid()), util::host_name()));
    write_file(dir_ / ".other.txt.swp", owner_block("VIM 9.0", static_cast<std::uint32_t>(::getpid()), util::host_name()));
    EXPECT_TRUE(session.active(doc.native()));
    write_file(dir_ / ".notes.txt.swo", owner_block("VIM 9.0", static_cast<std::uint32_t>(ended_pid()), util::host_name()));
    EXPECT_FALSE(session.active(doc.native()));  // left by a killed editor: no session

    // An office lock file that no office process holds (left by a killed one): no session.
    write_file(dir_ / ".~lock.notes.txt#", ",user,host,24.12.2026 21:00,file:///home/user/.config/suite;");
    EXPECT_FALSE(session.active(doc.native()));
}

// The swap and lock files are looked for again only when the folder's count moved since the
// last look, or at every call while the tracker does not follow the folder. A followed folder's
// first count (1) is no count of a look: the first look under it, also after looks of a folder
// not followed, finds the files.
TEST_F(EditorFilesTest, SessionLooksAgainWhenTheFolderCountMovesOrIsAbsent) {
    const fs::path doc = dir_ / "notes.txt";
    write_file(doc, "text");
    const fs::path swap = dir_ / ".notes.txt.swp";
    const auto live_swap = [&] {
        write_file(swap, owner_block("VIM 9.0", static_cast<std::uint32_t>(::getpid()), util::host_name()));
    };
    {
        ef::EditorSession session;
        live_swap();
        EXPECT_TRUE(session.active(doc.native(), 1)) << "the first look";
        fs::remove(swap);
        EXPECT_TRUE(session.active(doc.native(), 1)) << "no event since: the look holds";
        EXPECT_FALSE(session.active(doc.native(), 2)) << "an event: looked again";
    }
    {
        ef::EditorSession session;
        EXPECT_FALSE(session.active(doc.native(), std::nullopt));
        live_swap();
        EXPECT_TRUE(session.active(doc.native(), std::nullopt)) << "not followed: looked at every call";
        fs::remove(swap);
        EXPECT_FALSE(session.active(doc.native(), std::nullopt));
        live_swap();
        EXPECT_TRUE(session.active(doc.native(), 1)) << "followed from now on: the count is of no look yet";
        fs::remove(swap);
    }
}

// Mousepad and gedit keep nothing open: their session lasts while the process started for the
// document names it on its command line (as a path or a file URI).
TEST_F(EditorFilesTest, SessionFollowsTheProgramNamingTheDocument) {
    const fs::path doc = dir_ / "my notes.txt";
    write_file(doc, "text");
    // A script's process carries the script's name as its program name.
    const fs::path program = dir_ / "mousepad";
    write_file(program, "#!/bin/sh\nsleep 30\n");
    fs::permissions(program, fs::perms::owner_all);
    ef::EditorSession session;
    for (const std::string& arg : {doc.string(), "file://" + dir_.string() + "/my%20notes.txt"}) {
        SCOPED_TRACE(arg);
        const pid_t child = ::fork();
        if (child == 0) {
            ::execl(program.c_str(), program.c_str(), arg.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        bool seen = false;
        for (int i = 0; i < 200 && !seen; ++i) {
            clock_->advance(1);  // the process table is read again
            seen = session.active(doc.native());
            if (!seen) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        EXPECT_TRUE(seen);
        ::kill(child, SIGKILL);
        int status = 0;
        ::waitpid(child, &status, 0);
        clock_->advance(1);
        EXPECT_FALSE(session.active(doc.native()));
    }
}

// At clean-up, the quit check and start-up, a swap file whose editor is gone is rescued before
// the edit folder is removed; one whose editor still runs keeps the edit listed as open.
TEST_F(EditorFilesTest, SweepRescuesLeftBehindSwapFilesAndKeepsLiveOnes) {
    const auto uid = make_user("alice", "https://acme.example.test");
    const std::string host = util::host_name();
    struct Edit {
        const char* folder;
        std::int64_t owner;
        bool listed, rescued;
    };
    const Edit edits[] = {{"S1", ended_pid(), false, true}, {"S2", ::getpid(), true, false}};
    for (const auto& e : edits) {
        const fs::path doc = make_copy(e.folder, "notes.txt", "saved text");
        write_file(doc.parent_path() / ".notes.txt.swp",
                   owner_block("VIM 9.0", static_cast<std::uint32_t>(e.owner), host, doc.string()));
        db::FileValues v;
        v.status = dc::STATUS_UNLOCKED_AND_UPLOADED;
        db::add_file(doc.string(), std::string("/Shared/") + e.folder + "/notes.txt", uid, v);
    }
    const auto listed = monitor::cleanup();
    EXPECT_EQ(listed, std::vector<std::string>{"notes.txt"});  // the edit whose vim still runs
    const fs::path rescue = home_.path() / "Desktop" / "Pelnor Tilvo Failed Uploads" / "alice@acme";
    EXPECT_TRUE(fs::exists(rescue / "Shared" / "S1" / ".notes.txt.swp"));
    EXPECT_FALSE(fs::exists(edits_ / "S1"));
    EXPECT_FALSE(db::get_file("/Shared/S1/notes.txt", uid).has_value());
    EXPECT_TRUE(fs::exists(edits_ / "S2" / ".notes.txt.swp"));
    EXPECT_TRUE(db::get_file("/Shared/S2/notes.txt", uid).has_value());
}

// The owner blocks of the real programs, when they are installed: each records its own process
// id and this host, and a killed editor leaves a file that counts as left behind.
TEST_F(EditorFilesTest, RealVimAndNanoRecordTheirOwner) {
    if (std::system("command -v tmux >/dev/null && command -v vim >/dev/null && command -v nano >/dev/null") != 0) {
        GTEST_SKIP() << "tmux, vim or nano not installed";
    }
    const std::string server = "tilvo-unit-" + std::to_string(::getpid());
    struct Editor {
        const char* command;
        const char* doc;
    };
    for (const Editor e : {Editor{"vim -u NONE -i NONE", "v.txt"}, Editor{"nano", "n.txt"}}) {
        const fs::path doc = dir_ / e.doc;
        write_file(doc, "line\n");
        const fs::path swap = dir_ / ("." + std::string(e.doc) + ".swp");
        const std::string start = "tmux -L " + server + " new-session -d -x 80 -y 24 'cd " + dir_.string() + " && " +
                                  e.command + " " + e.doc + "'";
        ASSERT_EQ(std::system(start.c_str()), 0);
        for (int i = 0; i < 400 && !fs::exists(swap); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        ASSERT_TRUE(fs::exists(swap)) << e.command;
        const auto owner = ef::read_owner(swap);
        ASSERT_TRUE(owner) << e.command;
        EXPECT_EQ(owner->host, util::host_name().substr(0, 40)) << e.command;
        EXPECT_FALSE(ef::is_orphaned(swap)) << e.command;
        ef::EditorSession session;
        EXPECT_TRUE(session.active(doc.native())) << e.command;
        ASSERT_EQ(::kill(static_cast<pid_t>(owner->pid), SIGKILL), 0) << e.command;
        for (int i = 0; i < 500 && util::process_alive(owner->pid); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        EXPECT_TRUE(fs::exists(swap)) << e.command;  // a killed editor leaves it
        EXPECT_TRUE(ef::is_orphaned(swap)) << e.command;
        EXPECT_FALSE(session.active(doc.native())) << e.command;
        std::system(("tmux -L " + server + " kill-server 2>/dev/null").c_str());
    }
}
