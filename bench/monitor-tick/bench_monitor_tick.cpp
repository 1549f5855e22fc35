// CPU time of the monitor's tick over 100, 1,000 and 10,000 watched files (real files in a
// temporary folder, a real state database, one user whose server is never called because no
// policy acts), next to a bare observation of the same files measured in the same run: an
// existence test and a stat per file, plus the open-file scan of /proc once every 10 rounds,
// as the tick's own cache does.
//
//   bench_monitor_tick [--files 100,1000,10000] [--ticks N] [--procs N]
//
// Each count runs in a process of its own (this program started again with --child), so that
// the service's process-wide state and its memory start fresh. `--procs N` starts N other
// processes (sleeping children) first, so that every scan of /proc has them to walk. The tick
// is measured twice: with the open tracker answering the watched files from the kernel's open
// and close events, and without it (every answer from the scan cache, rescanned every 10 s).
// Per count it also gives the scans of /proc per tick with the tracker, the scans in 10 ticks
// while another process opens and closes a file of a watched folder without pause (churn), and the
// anonymous memory that the watched files take (registry, records and tracker, after the
// first tick), per 1,000 files.
//
// The process clock is a manual one moved 1 s per tick, so the open-file cache expires, the
// safety looks and the stray-file look of every 60th pass come round as they do in a running
// service; the ticks themselves run back to back. The first minute after the start (each file's
// first looks and its first stray-file look, all files in one tick) is measured on its own, then
// the steady tick; the status reads of the files per tick are counted; "busy" is the tick while
// every tenth folder sees a write each tick; "without tracker" a new registry and loop on a system
// that reports no events. Last line, for each count N:
//   monitor_tick cpu_ms_per_tick_<N>=<x> ... per_file_us_<N>=<y> ... no_tracker_cpu_ms_per_tick_<N>=<z> ...
//                busy_cpu_ms_per_tick_<N>= ... status_reads_per_tick_<N>= ... first_minute_cpu_ms_per_tick_<N>= ...
//                scans_per_tick=<most> churn_scans_per_10_ticks=<most> anon_mib_per_1000_files=<at the last count>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "const/db_const.h"
#include "const/monitor_const.h"
#include "db/db.h"
#include "log/log.h"
#include "monitor/monitor.h"
#include "monitor/tilvo_file_store.h"
#include "util/clock.h"
#include "util/config.h"
#include "util/paths.h"
#include "util/platform.h"

namespace fs = std::filesystem;
using namespace tilvo;

namespace {

double cpu_seconds() {
    timespec ts{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// Anonymous memory of this process in KiB, after the allocator gave back what it holds free.
long anon_kib() {
    util::release_free_memory();
    std::ifstream in("/proc/self/smaps_rollup");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("Anonymous:", 0) == 0) return std::strtol(line.c_str() + 10, nullptr, 10);
    }
    return 0;
}

// The real system with the open tracker left out.
struct ScanOnlyOs : util::LinuxOs {
    bool tracks_opens() const override { return false; }
};

// The real system, counting the status reads of the files.
struct CountingOs : util::LinuxOs {
    util::sanitized_stat_tuple read_status(const fs::path& path) override {
        ++reads;
        return util::LinuxOs::read_status(path);
    }
    std::size_t reads = 0;
};

// The CPU per tick in ms; `reads` (when given) counts status reads, and `most` takes the most
// that one tick made.
double measure_ticks(monitor::Monitor& loop, util::ManualClock& clock, int ticks, const std::size_t* reads = nullptr,
                     std::size_t* most = nullptr) {
    const double t0 = cpu_seconds();
    for (int i = 0; i < ticks; ++i) {
        const std::size_t before = reads ? *reads : 0;
        clock.advance(1);
        loop.run();
        if (reads && most) *most = std::max(*most, *reads - before);
    }
    return (cpu_seconds() - t0) * 1000.0 / ticks;
}

// A child that opens and closes `path` without pause until it is killed.
pid_t start_churn(const fs::path& path) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        for (;;) {
            const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
            if (fd >= 0) ::close(fd);
        }
    }
    return pid;
}

int child(int files, int ticks, int procs) {
    std::vector<pid_t> children;
    for (int i = 0; i < procs; ++i) {
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::pause();
            ::_exit(0);
        }
        if (pid < 0) break;
        children.push_back(pid);
    }
    util::limit_allocator_arenas();

    // A private HOME: configuration folder, database, key file and logs of this run only.
    std::string tmpl = (fs::temp_directory_path() / "tilvo-bench-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) return 2;
    const fs::path home = tmpl;
    ::setenv("HOME", home.c_str(), 1);
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    util::reset_local_config_for_tests();
    auto clock = std::make_shared<util::ManualClock>(1700000000.0);
    util::set_clock_for_tests(clock);
    log::init(util::get_log_folder());
    db::create();
    db::alter();
    const auto uid = db::add_cfs_user("bench", "http://127.0.0.1:9", "device-bench").value();
    db::update_user_with_device_id("bench-token", "device-bench");

    std::vector<fs::path> paths;
    const fs::path temp = util::get_config_dir() / "temp";
    for (int i = 0; i < files; ++i) {
        const fs::path dir = temp / ("F" + std::to_string(100000 + i));
        fs::create_directories(dir);
        const fs::path p = dir / ("document " + std::to_string(i) + ".docx");
        std::ofstream(p) << "content of document " << i << "\n";
        std::ofstream(dir / "README.txt") << "readme\n";
        db::FileValues v;
        v.status = db_const::STATUS_DOWNLOADED;
        db::add_file(p.string(), "/bench/document " + std::to_string(i) + ".docx", uid, v);
        paths.push_back(p);
    }

    auto counting = std::make_shared<CountingOs>();
    util::set_os_for_tests(counting);
    const long anon_before = anon_kib();
    auto store = std::make_shared<monitor::TilvoFileStore>();
    auto loop_owner = std::make_unique<monitor::Monitor>(store);
    monitor::Monitor& loop = *loop_owner;
    if (store->get_tilvo_files().size() != static_cast<std::size_t>(files)) {
        std::fprintf(stderr, "only %zu of %d files are watched\n", store->get_tilvo_files().size(), files);
        return 2;
    }
    loop.run();  // the watches and their seed scan; the first observation of every file is logged
    loop.run();
    const long anon_after = anon_kib();
    // The first minute: each file's first looks, its first look for stray files at the 60th
    // pass (all files at once, as after a start of the service), reported on its own.
    const double first_minute_ms = measure_ticks(loop, *clock, static_cast<int>(monitor_const::PRESERVE_UNEXPECTED_POLICY_INTERVAL));

    const std::size_t scans0 = util::platform_obj().scans();
    const std::size_t reads0 = counting->reads;
    std::size_t most_reads = 0;
    const double tick_ms = measure_ticks(loop, *clock, ticks, &counting->reads, &most_reads);
    const double scans_per_tick = static_cast<double>(util::platform_obj().scans() - scans0) / ticks;
    const double looks_per_tick = static_cast<double>(counting->reads - reads0) / ticks;

    // Busy folders: every tenth folder sees a write each tick (to a file beside the document,
    // through a descriptor opened before), so its document is looked at again. The writes'
    // own CPU time is left out.
    std::vector<int> busy;
    for (std::size_t i = 0; i < paths.size(); i += 10) {
        const int fd = ::open((paths[i].parent_path() / "README.txt").c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
        if (fd >= 0) busy.push_back(fd);
    }
    clock->advance(1);
    loop.run();  // the opens
    double write_s = 0;
    const double b0 = cpu_seconds();
    for (int i = 0; i < ticks; ++i) {
        const double w0 = cpu_seconds();
        for (int fd : busy) {
            if (::write(fd, "x", 1) != 1) return 2;
        }
        write_s += cpu_seconds() - w0;
        clock->advance(1);
        loop.run();
    }
    const double busy_ms = (cpu_seconds() - b0 - write_s) * 1000.0 / ticks;
    for (int fd : busy) ::close(fd);

    // A file of a watched folder that is not itself watched: its opens lock nothing.
    const pid_t churn = start_churn(paths[0].parent_path() / "README.txt");
    ::usleep(20000);
    const std::size_t churn0 = util::platform_obj().scans();
    for (int i = 0; i < 10; ++i) {
        clock->advance(1);
        loop.run();
        ::usleep(10000);
    }
    const std::size_t churn_scans = util::platform_obj().scans() - churn0;
    ::kill(churn, SIGKILL);
    ::waitpid(churn, nullptr, 0);

    if (!loop.net_monitor().online()) {
        std::fprintf(stderr, "the loop went offline: a server call was made\n");
        return 2;
    }

    // Without the tracker: a new registry and loop over the same rows, on a system that reports
    // no events, so every answer comes from the scan cache and every file is looked at.
    loop_owner.reset();
    store.reset();
    util::set_os_for_tests(std::make_shared<ScanOnlyOs>());
    util::reset_platform_for_tests();
    store = std::make_shared<monitor::TilvoFileStore>();
    monitor::Monitor scan_loop(store);
    scan_loop.run();
    scan_loop.run();
    const double scan_ms = measure_ticks(scan_loop, *clock, ticks);
    util::set_os_for_tests(nullptr);
    if (!scan_loop.net_monitor().online()) {
        std::fprintf(stderr, "the loop went offline: a server call was made\n");
        return 2;
    }

    // The bare observation of the same files.
    const double r0 = cpu_seconds();
    std::size_t seen = 0;
    for (int i = 0; i < ticks; ++i) {
        if (i % 10 == 0) seen += util::scan_proc_open_files().size() > 0;
        for (const auto& p : paths) {
            struct stat st {};
            if (::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode)) ++seen;
        }
    }
    const double bare_ms = (cpu_seconds() - r0) * 1000.0 / ticks;

    for (pid_t pid : children) ::kill(pid, SIGKILL);
    for (pid_t pid : children) ::waitpid(pid, nullptr, 0);

    std::printf("files=%d ticks=%d other_processes=%zu (manual clock, 1 s per tick)\n", files, ticks, children.size());
    std::printf("  with_tracker cpu_ms_per_tick=%.3f per_file_us=%.3f scans_per_tick=%.3f status_reads_per_tick=%.1f "
                "most_in_a_tick=%zu\n",
                tick_ms, tick_ms * 1000.0 / files, scans_per_tick, looks_per_tick, most_reads);
    std::printf("  busy (a write each tick in %zu folders) cpu_ms_per_tick=%.3f\n", busy.size(), busy_ms);
    std::printf("  first minute (first looks, the first stray-file look of every file) cpu_ms_per_tick=%.3f\n",
                first_minute_ms);
    std::printf("  churn (another process opens and closes a file of a watched folder) scans_in_10_ticks=%zu\n", churn_scans);
    std::printf("  without_tracker cpu_ms_per_tick=%.3f\n", scan_ms);
    std::printf("  reference bare_observation cpu_ms_per_round=%.3f (%zu checks) ratio_to_bare=%.2f\n", bare_ms, seen,
                bare_ms > 0 ? tick_ms / bare_ms : 0.0);
    std::printf("  anon_mib_per_1000_files=%.3f (registry, records and tracker after the first ticks)\n",
                static_cast<double>(anon_after - anon_before) / 1024.0 * 1000.0 / files);
    std::printf("result cpu_ms_per_tick=%.3f per_file_us=%.3f no_tracker_cpu_ms_per_tick=%.3f scans_per_tick=%.3f "
                "churn_scans=%zu busy_cpu_ms_per_tick=%.3f reads_per_tick=%.1f most_reads=%zu "
                "first_minute_cpu_ms_per_tick=%.3f anon_mib_per_1000_files=%.3f\n",
                tick_ms, tick_ms * 1000.0 / files, scan_ms, scans_per_tick, churn_scans, busy_ms, looks_per_tick,
                most_reads, first_minute_ms,
                static_cast<double>(anon_after - anon_before) / 1024.0 * 1000.0 / files);

    util::set_clock_for_tests(nullptr);
    std::error_code ec;
    fs::remove_all(home, ec);
    return 0;
}

// The key=value pairs of the child's "result" line.
std::map<std::string, double> run_child(const std::string& self, int files, int ticks, int procs) {
    const std::string cmd = "'" + self + "' --child 1 --files " + std::to_string(files) + " --ticks " +
                            std::to_string(ticks) + " --procs " + std::to_string(procs);
    FILE* out = ::popen(cmd.c_str(), "r");
    if (!out) std::exit(2);
    std::map<std::string, double> result;
    char line[1024];
    while (std::fgets(line, sizeof line, out)) {
        if (std::strncmp(line, "result ", 7) != 0) {
            std::fputs(line, stdout);
            continue;
        }
        std::istringstream fields(line + 7);
        std::string kv;
        while (fields >> kv) {
            const auto eq = kv.find('=');
            if (eq != std::string::npos) result[kv.substr(0, eq)] = std::strtod(kv.c_str() + eq + 1, nullptr);
        }
    }
    if (::pclose(out) != 0 || result.empty()) {
        std::fprintf(stderr, "the run with %d files failed\n", files);
        std::exit(1);
    }
    std::fflush(stdout);
    return result;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<int> counts = {100, 1000, 10000};
    int ticks = 120;
    int procs = 0;
    bool is_child = false;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--files") == 0) {
            counts.clear();
            std::stringstream list(argv[i + 1]);
            std::string item;
            while (std::getline(list, item, ',')) counts.push_back(std::max(1, std::atoi(item.c_str())));
        }
        if (std::strcmp(argv[i], "--ticks") == 0) ticks = std::max(10, std::atoi(argv[i + 1]));
        if (std::strcmp(argv[i], "--procs") == 0) procs = std::atoi(argv[i + 1]);
        if (std::strcmp(argv[i], "--child") == 0) is_child = true;
    }
    if (is_child) return child(counts.front(), ticks, procs);

    const std::string self = fs::canonical("/proc/self/exe").string();
    // Each figure of the last line per count: its name there, the child's key, its precision.
    struct Figure {
        const char* name;
        const char* key;
        int digits;
        std::string text;
    };
    Figure figures[] = {
        {"cpu_ms_per_tick", "cpu_ms_per_tick", 3, {}},
        {"per_file_us", "per_file_us", 3, {}},
        {"no_tracker_cpu_ms_per_tick", "no_tracker_cpu_ms_per_tick", 3, {}},
        {"busy_cpu_ms_per_tick", "busy_cpu_ms_per_tick", 3, {}},
        {"status_reads_per_tick", "reads_per_tick", 1, {}},
        {"status_reads_most_in_a_tick", "most_reads", 0, {}},
        {"first_minute_cpu_ms_per_tick", "first_minute_cpu_ms_per_tick", 3, {}},
    };
    double scans = 0, churn = 0, anon = 0;
    for (int n : counts) {
        auto r = run_child(self, n, ticks, procs);
        for (auto& f : figures) {
            char buf[128];
            std::snprintf(buf, sizeof buf, " %s_%d=%.*f", f.name, n, f.digits, r[f.key]);
            f.text += buf;
        }
        scans = std::max(scans, r["scans_per_tick"]);
        churn = std::max(churn, r["churn_scans"]);
        anon = r["anon_mib_per_1000_files"];  // the largest count: the fixed part weighs least there
    }
    std::string line = "monitor_tick";
    for (const auto& f : figures) line += f.text;
    std::printf("%s scans_per_tick=%.3f churn_scans_per_10_ticks=%.0f anon_mib_per_1000_files=%.3f\n", line.c_str(),
                scans, churn, anon);
    return 0;
}
