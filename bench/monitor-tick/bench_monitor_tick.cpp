// CPU time of the monitor's tick over 1,000 watched files (real files in a temporary folder, a
// real state database, one user whose server is never called because no policy acts), next to
// a bare observation of the same files measured in the same run: an existence test and a stat
// per file, plus the open-file scan of /proc once every 10 rounds, as the tick's own cache does.
//
//   bench_monitor_tick [--files N] [--ticks N] [--procs N]
//
// `--procs N` starts N other processes (sleeping children) first, so that every scan of /proc
// has them to walk. The tick is measured twice: with the open tracker answering the watched
// files from the kernel's open and close events, and without it (every answer from the scan
// cache, rescanned every 10 s).
//
// The process clock is a manual one moved 1 s per tick, so the open-file cache expires and the
// stray-file scan of every 60th pass comes round as they do in a running service; the ticks
// themselves run back to back. Last line:
//   monitor_tick cpu_ms_per_tick=<x> per_file_us=<y> no_tracker_cpu_ms_per_tick=<z>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "const/db_const.h"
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

// The real system with the open tracker left out.
struct ScanOnlyOs : util::LinuxOs {
    bool tracks_opens() const override { return false; }
};

double measure_ticks(monitor::Monitor& loop, util::ManualClock& clock, int ticks) {
    const double t0 = cpu_seconds();
    for (int i = 0; i < ticks; ++i) {
        clock.advance(1);
        loop.run();
    }
    return (cpu_seconds() - t0) * 1000.0 / ticks;
}

}  // namespace

int main(int argc, char** argv) {
    int files = 1000;
    int ticks = 120;
    int procs = 0;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--files") == 0) files = std::atoi(argv[i + 1]);
        if (std::strcmp(argv[i], "--ticks") == 0) ticks = std::atoi(argv[i + 1]);
        if (std::strcmp(argv[i], "--procs") == 0) procs = std::atoi(argv[i + 1]);
    }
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

    auto store = std::make_shared<monitor::TilvoFileStore>();
    monitor::Monitor loop(store);
    if (store->get_tilvo_files().size() != static_cast<std::size_t>(files)) {
        std::fprintf(stderr, "only %zu of %d files are watched\n", store->get_tilvo_files().size(), files);
        return 2;
    }
    // Without the tracker first: its watches would otherwise stay behind.
    util::set_os_for_tests(std::make_shared<ScanOnlyOs>());
    loop.run();  // warm-up: the first observation of every file is a change and is logged
    const double scan_ms = measure_ticks(loop, *clock, ticks);
    util::set_os_for_tests(nullptr);
    loop.run();  // the watches and their seed scan
    const double tick_ms = measure_ticks(loop, *clock, ticks);
    if (!loop.net_monitor().online()) {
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
    std::printf("without_tracker cpu_ms_per_tick=%.3f\n", scan_ms);
    std::printf("with_tracker cpu_ms_per_tick=%.3f\n", tick_ms);
    std::printf("reference bare_observation cpu_ms_per_round=%.3f (%zu checks)\n", bare_ms, seen);
    std::printf("monitor_tick ratio_to_bare_observation=%.2f\n", bare_ms > 0 ? tick_ms / bare_ms : 0.0);
    std::printf("monitor_tick cpu_ms_per_tick=%.3f per_file_us=%.3f no_tracker_cpu_ms_per_tick=%.3f\n", tick_ms,
                tick_ms * 1000.0 / files, scan_ms);

    util::set_clock_for_tests(nullptr);
    std::error_code ec;
    fs::remove_all(home, ec);
    return 0;
}
