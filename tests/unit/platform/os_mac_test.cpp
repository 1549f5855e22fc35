// The macOS open-file listing, host facts and opener, built against the stub of the
// per-process calls in macos_stub/, which answers from the scripted table below.
#include "platform/mac/os_mac.h"

#include <libproc.h>
#include <sys/sysctl.h>
#include <sys/utsname.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "util/host.h"
#include "util_fixture.h"

using namespace tilvo::util;
using namespace tilvo::util::testing;

namespace {

// One process of the scripted system.
struct Process {
    int pid = 0;
    std::vector<proc_fdinfo> fds;
    std::map<int, std::string> paths;  // descriptor -> path its vnode call answers
    std::map<int, int> path_errno;     // descriptor -> errno of its vnode call
    int list_errno = 0;                // the descriptor listing fails with this
    bool zombie = false;               // lists no descriptors at all
    int fd_estimate = -1;              // entries the sizing call announces; -1: the true count
    bool endless = false;              // every listing fills its buffer, however large
};

struct ScriptedMac {
    std::vector<Process> procs;
    int pid_estimate = -1;  // -1: the true count
    int pids_errno = 0;
    std::optional<std::string> product_version = "14.5";
    int pid_list_calls = 0;
    int fd_list_calls = 0;
    std::vector<std::pair<int, int>> path_queries;  // (pid, fd)

    Process* find(int pid) {
        for (auto& p : procs) {
            if (p.pid == pid) return &p;
        }
        return nullptr;
    }
};

ScriptedMac* g_mac = nullptr;

// Installs a scripted system for one test.
class ScopedMac {
public:
    ScopedMac() { g_mac = &mac; }
    ~ScopedMac() { g_mac = nullptr; }
    ScriptedMac mac;
};

proc_fdinfo vnode(int fd) { return proc_fdinfo{fd, PROX_FDTYPE_VNODE}; }

Process process(int pid, std::map<int, std::string> paths) {
    Process p;
    p.pid = pid;
    for (const auto& [fd, path] : paths) p.fds.push_back(vnode(fd));
    p.paths = std::move(paths);
    return p;
}

int count_os_errors(const LogCapture& logs) {
    int n = 0;
    for (const auto& m : logs.messages()) n += m.rfind("OSError occured while listing open files. Original exception: ", 0) == 0;
    return n;
}

}  // namespace

extern "C" int proc_listallpids(void* buffer, int buffersize) {
    ScriptedMac& m = *g_mac;
    ++m.pid_list_calls;
    if (m.pids_errno) {
        errno = m.pids_errno;
        return -1;
    }
    const int count = static_cast<int>(m.procs.size());
    if (!buffer) return m.pid_estimate >= 0 ? m.pid_estimate : count;
    const int fit = std::min(count, buffersize / static_cast<int>(sizeof(pid_t)));
    auto* out = static_cast<pid_t*>(buffer);
    for (int i = 0; i < fit; ++i) out[i] = m.procs[static_cast<std::size_t>(i)].pid;
    return fit;
}

extern "C" int proc_pidinfo(int pid, int flavor, uint64_t, void* buffer, int buffersize) {
    ScriptedMac& m = *g_mac;
    ++m.fd_list_calls;
    Process* p = m.find(pid);
    if (!p || flavor != PROC_PIDLISTFDS) {
        errno = ESRCH;
        return 0;
    }
    if (p->list_errno) {
        errno = p->list_errno;
        return 0;
    }
    if (p->zombie) return 0;
    const int entry = static_cast<int>(PROC_PIDLISTFD_SIZE);
    const int count = static_cast<int>(p->fds.size());
    if (!buffer) return (p->fd_estimate >= 0 ? p->fd_estimate : count) * entry;
    const int room = buffersize / entry;
    auto* out = static_cast<proc_fdinfo*>(buffer);
    if (p->endless) {
        for (int i = 0; i < room; ++i) out[i] = vnode(1000 + i);
        return room * entry;
    }
    const int fit = std::min(count, room);
    for (int i = 0; i < fit; ++i) out[i] = p->fds[static_cast<std::size_t>(i)];
    return fit * entry;
}

extern "C" int proc_pidfdinfo(int pid, int fd, int flavor, void* buffer, int buffersize) {
    ScriptedMac& m = *g_mac;
    m.path_queries.emplace_back(pid, fd);
    Process* p = m.find(pid);
    if (!p || flavor != PROC_PIDFDVNODEPATHINFO || buffersize != static_cast<int>(PROC_PIDFDVNODEPATHINFO_SIZE)) {
        errno = ESRCH;
        return 0;
    }
    if (auto e = p->path_errno.find(fd); e != p->path_errno.end()) {
        errno = e->second;
        return 0;
    }
    auto* info = static_cast<vnode_fdinfowithpath*>(buffer);
    const auto path = p->paths.find(fd);
    const std::string text = path != p->paths.end() ? path->second : "/endless/" + std::to_string(fd);
    // Copied as the system would, without a terminator when the path fills the field.
    std::memcpy(info->pvip.vip_path, text.data(), std::min(text.size() + 1, sizeof info->pvip.vip_path));
    return static_cast<int>(PROC_PIDFDVNODEPATHINFO_SIZE);
}

extern "C" int sysctlbyname(const char* name, void* oldp, std::size_t* oldlenp, void*, std::size_t) {
    const auto& v = g_mac->product_version;
    if (!v || std::string(name) != "kern.osproductversion") {
        errno = ENOENT;
        return -1;
    }
    const std::size_t size = v->size() + 1;
    if (oldp) {
        if (*oldlenp < size) {
            errno = ENOMEM;
            return -1;
        }
        std::memcpy(oldp, v->c_str(), size);
    }
    *oldlenp = size;
    return 0;
}

TEST(MacOpenFiles, LowerCasedPathsOfTheFilesOfEveryProcess) {
    LogCapture logs;
    ScopedMac s;
    Process first = process(101, {{3, "/Users/Ann/Report.DOCX"}, {4, "/Users/Ann/Ärger.txt"}, {7, "relative/name"}, {8, ""}});
    first.fds.push_back(proc_fdinfo{5, PROX_FDTYPE_SOCKET});
    first.fds.push_back(proc_fdinfo{6, PROX_FDTYPE_PIPE});
    s.mac.procs = {first, process(202, {{0, "/dev/ttys001"}, {9, "/Users/Ann/Report.DOCX"}})};

    EXPECT_EQ(mac_list_open_files(), (std::unordered_set<std::string>{"/users/ann/report.docx", "/users/ann/ärger.txt",
                                                                      "/dev/ttys001"}));
    // Only file descriptors are asked for a path.
    for (const auto& [pid, fd] : s.mac.path_queries) EXPECT_TRUE(fd != 5 && fd != 6) << pid << " " << fd;
    EXPECT_EQ(count_os_errors(logs), 0);
}

TEST(MacOpenFiles, ListingsThatFillTheirBufferAreTakenAgainLarger) {
    ScopedMac s;
    for (int pid = 1; pid <= 700; ++pid) s.mac.procs.push_back(process(pid, {{3, "/p/" + std::to_string(pid)}}));
    s.mac.pid_estimate = 1;  // far too few: the first listing fills its buffer
    Process many;
    many.pid = 5000;
    for (int fd = 0; fd < 3000; ++fd) {
        many.fds.push_back(vnode(fd));
        many.paths[fd] = "/many/F" + std::to_string(fd);
    }
    many.fd_estimate = 100;  // the first listings are cut
    s.mac.procs.push_back(many);

    const auto files = mac_list_open_files();
    EXPECT_EQ(files.size(), 700u + 3000u);
    EXPECT_TRUE(files.count("/p/700"));
    EXPECT_TRUE(files.count("/many/f2999"));
    EXPECT_GT(s.mac.pid_list_calls, 2);
}

TEST(MacOpenFiles, AListingThatAlwaysFillsItsBufferEndsAfterABoundedNumberOfTries) {
    ScopedMac s;
    Process endless;
    endless.pid = 7;
    endless.endless = true;
    endless.fd_estimate = 4;
    s.mac.procs = {endless, process(8, {{1, "/after"}})};

    const auto files = mac_list_open_files();
    EXPECT_TRUE(files.count("/after"));
    // The sizing call, then 8 listings of 20, 40, ... 2560 entries; the last one is used.
    EXPECT_EQ(s.mac.fd_list_calls, 1 + 8 + 2);
    EXPECT_TRUE(files.count("/endless/" + std::to_string(1000 + 20 * 128 - 1)));
    EXPECT_EQ(files.size(), 20u * 128u + 1u);
}

TEST(MacOpenFiles, ProcessesThatCannotBeInspectedAreSkippedAndOtherErrorsLogged) {
    struct Case {
        const char* what;
        void (*script)(Process&);
        std::set<std::string> kept;  // of the troubled process
        int logged;
    };
    const Case cases[] = {
        {"no access to the list", [](Process& p) { p.list_errno = EPERM; }, {}, 0},
        {"ended before the list", [](Process& p) { p.list_errno = ESRCH; }, {}, 0},
        {"a zombie", [](Process& p) { p.zombie = true; }, {}, 0},
        {"other list error", [](Process& p) { p.list_errno = EIO; }, {}, 1},
        {"descriptor closed meanwhile", [](Process& p) { p.path_errno[2] = EBADF; }, {"/t/one", "/t/three"}, 0},
        {"ended during the scan", [](Process& p) { p.path_errno[2] = ESRCH; }, {"/t/one"}, 0},
        {"no access to a path", [](Process& p) { p.path_errno[2] = EPERM; }, {"/t/one"}, 0},
        {"other path error", [](Process& p) { p.path_errno[2] = EIO; }, {"/t/one"}, 1},
    };
    for (const Case& c : cases) {
        LogCapture logs;
        ScopedMac s;
        Process troubled = process(11, {{1, "/t/One"}, {2, "/t/Two"}, {3, "/t/Three"}});
        c.script(troubled);
        s.mac.procs = {process(10, {{1, "/before"}}), troubled, process(12, {{1, "/after"}})};

        std::set<std::string> expected = c.kept;
        expected.insert("/before");
        expected.insert("/after");
        const auto files = mac_list_open_files();
        EXPECT_EQ(std::set<std::string>(files.begin(), files.end()), expected) << c.what;
        EXPECT_EQ(count_os_errors(logs), c.logged) << c.what;
    }
}

TEST(MacOpenFiles, AnUnreadableProcessListGivesNoFilesAndOneLogLine) {
    LogCapture logs;
    ScopedMac s;
    s.mac.procs = {process(1, {{1, "/a"}})};
    s.mac.pids_errno = EPERM;
    EXPECT_TRUE(mac_list_open_files().empty());
    EXPECT_EQ(count_os_errors(logs), 1);
}

TEST(MacOpenFiles, APathThatFillsItsWholeFieldIsReadWithinIt) {
    ScopedMac s;
    const std::string full = "/" + std::string(sizeof(vnode_info_path::vip_path) - 1, 'A');
    s.mac.procs = {process(1, {{1, full}})};
    const auto files = mac_list_open_files();
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(*files.begin(), "/" + std::string(full.size() - 1, 'a'));
}

TEST(MacOs, PlatformAnswersFromTheScriptedListingOnItsClock) {
    ScopedClock clock(1000.0);
    ScopedMac s;
    s.mac.procs = {process(1, {{4, "/Users/ann/.tilvo/ABC123/Plan.xlsx"}})};
    Platform platform(10.0, std::make_shared<MacOs>());
    EXPECT_TRUE(platform.is_file_locked("/Users/Ann/.tilvo/ABC123/plan.XLSX"));
    s.mac.procs.clear();
    clock->advance(10.0);
    EXPECT_TRUE(platform.is_file_locked("/Users/ann/.tilvo/ABC123/Plan.xlsx"));  // the scan still serves
    clock->advance(0.5);
    EXPECT_FALSE(platform.is_file_locked("/Users/ann/.tilvo/ABC123/Plan.xlsx"));
}

TEST(MacOs, HostFactsAndTheOpener) {
    ScopedMac s;
    struct utsname u {};
    ASSERT_EQ(::uname(&u), 0);
    {
        ScopedEnv env{{"LC_ALL", std::nullopt}, {"LC_CTYPE", std::nullopt}, {"LANG", "de_CH.UTF-8"}};
        const HostFacts f = MacOs().host_facts();
        EXPECT_EQ(f.system, System::mac);
        EXPECT_EQ(f.mac_version, "14.5");
        EXPECT_EQ(f.kernel_release, u.release);
        EXPECT_EQ(f.host_name, u.nodename);
        EXPECT_EQ(f.locale, "de_CH");
        EXPECT_EQ(build_host_info(f).os_description, "Mac OS X 14.5");
        EXPECT_EQ(build_user_agent(f), std::string("Pelnor/2.4.2.83 (Tilvo; 83; de_CH; Mac; ") + u.release + "; 64bit; )");
    }
    s.mac.product_version.reset();
    EXPECT_EQ(MacOs().host_facts().mac_version, "");

    std::vector<std::vector<std::string>> calls;
    MacOs mac([&](const std::vector<std::string>& argv) {
        calls.push_back(argv);
        return 1;
    });
    mac.open_document("/Users/ann/.tilvo/X/a b.docx");
    EXPECT_EQ(calls, (std::vector<std::vector<std::string>>{{"open", "/Users/ann/.tilvo/X/a b.docx"},
                                                            {"open", "-R", "/Users/ann/.tilvo/X/a b.docx"}}));
}
