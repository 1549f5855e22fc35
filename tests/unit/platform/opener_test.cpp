// The opener of documents outside the service: path look-up, the environment handed on, a
// session of its own by double fork, and the fallback when no user manager answers.
#include "platform/linux/opener.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "support/log_capture.h"
#include "util_fixture.h"

using namespace tilvo::util;
using namespace tilvo::util::testing;

namespace {

void make_script(const fs::path& path, const std::string& body) {
    write_file(path, "#!/bin/sh\n" + body);
    fs::permissions(path, fs::perms::owner_all);
}

std::vector<std::string> words(const std::string& text) {
    std::istringstream in(text);
    std::vector<std::string> out;
    for (std::string w; in >> w;) out.push_back(w);
    return out;
}

}  // namespace

TEST(UtilOpener, FindsTheFirstExecutableOnPath) {
    TempDir a, b;
    write_file(a / "tool", "not executable");
    make_script(b / "tool", "exit 0\n");
    fs::create_directory(a / "dir");
    make_script(b / "dir", "exit 0\n");
    const std::string path = a.path().string() + ":" + b.path().string();
    EXPECT_EQ(find_on_path("tool", path), b / "tool");
    EXPECT_EQ(find_on_path("dir", path), b / "dir");  // a folder of that name is no program
    EXPECT_EQ(find_on_path("missing", path), std::nullopt);
    EXPECT_EQ(find_on_path((b / "tool").string(), ""), b / "tool");
    EXPECT_EQ(find_on_path((a / "tool").string(), path), std::nullopt);
    EXPECT_EQ(find_on_path("", path), std::nullopt);
}

TEST(UtilOpener, TheEnvironmentLosesTheUnitsOwnVariablesAndBrokenEntries) {
    const char* env[] = {"PATH=/usr/bin",       "DISPLAY=:0",         "NOTIFY_SOCKET=/run/user/1/systemd/notify",
                         "INVOCATION_ID=abc",   "JOURNAL_STREAM=8:9", "LISTEN_FDS=1",
                         "WATCHDOG_USEC=100",   "=nameless",          "noequals",
                         "BAD\x01NAME=x",       "CTRL=a\x1b[31m",     "1ST=x",
                         "MULTI=line\nline",    "EMPTY=",             nullptr};
    EXPECT_EQ(opener_environment(env),
              (std::vector<std::string>{"PATH=/usr/bin", "DISPLAY=:0", "MULTI=line\nline", "EMPTY="}));
}

TEST(UtilOpener, WithoutAManagerTheUnitIsRefusedAsNoManager) {
    TempDir runtime;
    ScopedEnv env{{"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (runtime / "no-bus").string()}};
    bool no_manager = false;
    const auto why = start_transient_unit("app-tilvo-opener-test.service", "/bin/true", {"true"}, {},
                                          runtime.path().string(), no_manager);
    ASSERT_TRUE(why.has_value());
    EXPECT_TRUE(no_manager) << *why;
    EXPECT_NE(why->find((runtime / "systemd/private").string()), std::string::npos) << *why;
}

TEST(UtilOpener, OwnSessionReParentedWithoutOurDescriptorsAndSignals) {
    TempDir dir;
    const fs::path out = dir / "out";
    make_script(dir / "opener",
                "cat /proc/$$/stat > '" + out.string() + ".stat'\n"
                "ls /proc/$$/fd > '" + out.string() + ".fd'\n"
                "grep SigIgn /proc/$$/status > '" + out.string() + ".sig'\n"
                "exit \"$1\"\n");
    const int leaked = ::open(dir.path().c_str(), O_RDONLY);  // no O_CLOEXEC
    ASSERT_GE(leaked, 3);
    struct sigaction ignore {}, old {};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGPIPE, &ignore, &old);

    EXPECT_EQ(run_in_own_session(dir / "opener", {"opener", "5"}, 10.0), 5);
    ::sigaction(SIGPIPE, &old, nullptr);
    ::close(leaked);

    // pid (comm) state ppid pgrp session: the command name holds no blank here.
    const auto stat = words(read_file(fs::path(out.string() + ".stat")));
    ASSERT_GE(stat.size(), 6u);
    EXPECT_NE(std::stol(stat[3]), static_cast<long>(::getpid()));
    EXPECT_EQ(stat[3], stat[5]) << "the opener's parent leads the session the opener belongs to";
    EXPECT_NE(std::stol(stat[5]), static_cast<long>(::getsid(0)));
    EXPECT_NE(std::stol(stat[4]), static_cast<long>(::getpgrp()));
    for (const auto& fd : words(read_file(fs::path(out.string() + ".fd")))) {
        EXPECT_NE(fd, std::to_string(leaked)) << "a descriptor of the service reached the opener";
    }
    const auto sig = words(read_file(fs::path(out.string() + ".sig")));
    ASSERT_EQ(sig.size(), 2u);
    EXPECT_EQ(std::stoull(sig[1], nullptr, 16) & (1ULL << (SIGPIPE - 1)), 0u) << "SIGPIPE stays ignored";
}

TEST(UtilOpener, AnOpenerThatRunsOnCountsAsStartedAndOutlivesTheWait) {
    TempDir dir;
    make_script(dir / "opener", "echo $$ > '" + (dir / "pid").string() + "'\nexec sleep 30\n");
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(run_in_own_session(dir / "opener", {"opener"}, 0.3), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    const pid_t pid = std::stoi(read_file(dir / "pid"));
    EXPECT_EQ(::kill(pid, 0), 0);
    ::kill(pid, SIGKILL);
}

TEST(UtilOpener, TheSessionStatusOfAKilledOpener) {
    TempDir dir;
    make_script(dir / "opener", "kill -9 $$\n");
    EXPECT_EQ(run_in_own_session(dir / "opener", {"opener"}, 10.0), 128 + 9);
}

// A session bus of the test's own (no service folders) on which no user manager answers: the
// opener runs in its own session, and the first fallback of the process is logged, once.
TEST(UtilOpener, WithoutAManagerOnTheBusTheOpenerRunsInItsOwnSessionLoggedOnce) {
    TempDir dir;
    const std::string config = std::string(TILVO_SOURCE_DIR) + "/tests/support/private-session-bus.conf";
    FILE* daemon = ::popen(("exec dbus-daemon --config-file='" + config + "' --nofork --print-address=1 --print-pid=1").c_str(), "r");
    ASSERT_NE(daemon, nullptr);
    char line[512] = {};
    ASSERT_NE(std::fgets(line, sizeof line, daemon), nullptr) << "dbus-daemon did not start";
    std::string address(line);
    address.erase(address.find_last_not_of("\n") + 1);
    ASSERT_NE(std::fgets(line, sizeof line, daemon), nullptr);
    const pid_t bus_pid = std::stoi(line);

    ScopedEnv env{{"DBUS_SESSION_BUS_ADDRESS", address},
                  {"XDG_RUNTIME_DIR", dir.path().string()},
                  {"PATH", dir.path().string()}};
    const fs::path out = dir / "ran";
    make_script(dir / "opener", "echo \"$1\" >> '" + out.string() + "'\n");
    tilvo::test_support::LogCapture logs;
    EXPECT_EQ(run_detached({"opener", "one"}), 0);
    EXPECT_EQ(run_detached({"opener", "two"}), 0);
    EXPECT_EQ(read_file(out), "one\ntwo\n");
    const auto messages = logs.messages();
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].rfind("No systemd user manager (", 0), 0u) << messages[0];
    EXPECT_NE(messages[0].find("org.freedesktop.DBus.Error.ServiceUnknown"), std::string::npos) << messages[0];
    EXPECT_NE(messages[0].find("documents open in a session of their own"), std::string::npos);
    ::kill(bus_pid, SIGTERM);
    ::pclose(daemon);
}
