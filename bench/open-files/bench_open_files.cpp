// Times one full open-file scan (the /proc walk behind is_locked) against the lsof command that
// lists the same set of paths, `lsof -n -P -w -K i -d 0-1048576 -F n` (no name look-ups, one row
// per process rather than per thread, only numbered descriptors, names only), over the same
// process table, in alternating order, at three loads: 100 holder processes x 4 open files,
// 500 x 10 and 100 x 1000. Each holder is a child that opens its own files and waits.
//
//   bench_open_files [--rounds N]      (default 15 rounds per load; medians count)
//
// Per load it prints both medians of wall and of CPU time (the scan's threads included; lsof's
// from wait4, its start included), the descriptors walked (every numbered descriptor of every
// process), the scan's time per descriptor and whether both saw every held file. It then runs
// one long-lived `lsof -r 1` (same options) and takes its CPU per listing over WARM_LISTINGS
// listings after the first, against the scan's CPU: lsof without its start-up. The scan as the
// service runs it (keeping only the files below one folder, here one that holds none) is timed
// too. The last line, at 500x10:
//   open_file_scan speedup_vs_lsof=<wall lsof / scan> us_per_descriptor=<scan wall>
//                  cpu_speedup_vs_lsof=<cpu lsof / scan> cpu_us_per_descriptor=<scan cpu>
//                  cpu_speedup_vs_warm_lsof=<warm lsof cpu per listing / scan cpu>
//                  kept_none_cpu_us_per_descriptor=<the service's filtered scan>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <unordered_set>
#include <vector>

#include "const/path_const.h"
#include "util/file_info.h"
#include "util/platform.h"

extern char** environ;

namespace fs = std::filesystem;

namespace {

const std::vector<std::string> LSOF = {"lsof", "-n", "-P", "-w", "-K", "i", "-d", "0-1048576", "-F", "n"};

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

pid_t spawn(const std::vector<std::string>& argv, const char* stdout_path) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, stdout_path, O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    const int err = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (err != 0) {
        std::fprintf(stderr, "cannot start %s: %s\n", argv[0].c_str(), std::strerror(err));
        std::exit(2);
    }
    return pid;
}

int wait_for(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
    }
    return status;
}

struct Timed {
    double wall = 0;
    double cpu = 0;  // user + system seconds
};

double cpu_of(const rusage& ru) {
    return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
           static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// This process's CPU time, every thread's.
double self_cpu() {
    rusage ru{};
    ::getrusage(RUSAGE_SELF, &ru);
    return cpu_of(ru);
}

Timed run_lsof(const char* out) {
    const auto start = std::chrono::steady_clock::now();
    const pid_t pid = spawn(LSOF, out);
    int status = 0;
    rusage ru{};
    while (::wait4(pid, &status, 0, &ru) < 0) {
    }
    const double t = seconds_since(start);
    if (!WIFEXITED(status) || WEXITSTATUS(status) == 127) {
        std::fprintf(stderr, "lsof did not run\n");
        std::exit(2);
    }
    return {t, cpu_of(ru)};
}

template <class F>
Timed timed(F&& f) {
    const auto start = std::chrono::steady_clock::now();
    const double c0 = self_cpu();
    f();
    return {seconds_since(start), self_cpu() - c0};
}

constexpr int WARM_LISTINGS = 8;

// CPU seconds of a process and its waited-for children, from /proc/<pid>/stat.
double proc_cpu(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto close = text.rfind(')');
    if (close == std::string::npos) return 0;
    std::vector<std::string> f;
    std::string item;
    for (std::size_t i = close + 2; i <= text.size(); ++i) {
        if (i == text.size() || text[i] == ' ') {
            f.push_back(item);
            item.clear();
        } else {
            item += text[i];
        }
    }
    // Fields 14-17 of the file (utime, stime, cutime, cstime) are 11-14 after the state.
    double ticks = 0;
    for (int k = 11; k <= 14 && k < static_cast<int>(f.size()); ++k) ticks += std::strtod(f[k].c_str(), nullptr);
    return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// A long-running `lsof -r 1`: its CPU per listing over WARM_LISTINGS listings after its first.
double warm_lsof_cpu() {
    int p[2];
    if (::pipe(p) != 0) std::exit(2);
    std::vector<std::string> argv = LSOF;
    argv.push_back("-r");
    argv.push_back("1");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, p[1], 1);
    posix_spawn_file_actions_addclose(&actions, p[0]);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    pid_t pid = -1;
    if (::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ) != 0) std::exit(2);
    posix_spawn_file_actions_destroy(&actions);
    ::close(p[1]);
    FILE* out = ::fdopen(p[0], "r");
    char line[8192];
    int markers = 0;
    double first = 0, last = 0;
    // Each listing ends with a marker line "m".
    while (markers <= WARM_LISTINGS && std::fgets(line, sizeof line, out)) {
        if (line[0] != 'm') continue;
        ++markers;
        if (markers == 1) first = proc_cpu(pid);
        last = proc_cpu(pid);
    }
    ::kill(pid, SIGKILL);
    wait_for(pid);
    std::fclose(out);
    if (markers <= WARM_LISTINGS) {
        std::fprintf(stderr, "lsof -r gave %d listings\n", markers);
        std::exit(2);
    }
    return (last - first) / WARM_LISTINGS;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// Every numbered descriptor of every process: what the scan walks.
std::size_t count_descriptors() {
    std::size_t n = 0;
    DIR* proc = ::opendir("/proc");
    while (dirent* e = ::readdir(proc)) {
        if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
        DIR* fds = ::opendir(("/proc/" + std::string(e->d_name) + "/fd").c_str());
        if (!fds) continue;
        while (dirent* f = ::readdir(fds)) n += f->d_name[0] != '.';
        ::closedir(fds);
    }
    ::closedir(proc);
    return n;
}

// Starts `holders` children, each holding `files` files of its own open under `dir`.
std::vector<pid_t> start_holders(const fs::path& dir, int holders, int files) {
    int ready[2];
    if (::pipe(ready) != 0) std::exit(2);
    std::vector<pid_t> pids;
    for (int h = 0; h < holders; ++h) {
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::close(ready[0]);
            rlimit lim{};
            ::getrlimit(RLIMIT_NOFILE, &lim);
            lim.rlim_cur = lim.rlim_max;
            ::setrlimit(RLIMIT_NOFILE, &lim);
            for (int k = 0; k < files; ++k) {
                const std::string name = (dir / ("held-" + std::to_string(h) + "-" + std::to_string(k))).string();
                if (::open(name.c_str(), O_RDWR | O_CREAT, 0600) < 0) ::_exit(1);
            }
            const char one = 1;
            if (::write(ready[1], &one, 1) != 1) ::_exit(1);
            ::pause();
            ::_exit(0);
        }
        pids.push_back(pid);
    }
    ::close(ready[1]);
    char c;
    for (int h = 0; h < holders; ++h) {
        if (::read(ready[0], &c, 1) != 1) {
            std::fprintf(stderr, "a holder did not start\n");
            std::exit(2);
        }
    }
    ::close(ready[0]);
    return pids;
}

struct Figures {
    double speedup = 0;
    double us_per_descriptor = 0;
    double cpu_speedup = 0;
    double cpu_us_per_descriptor = 0;
    double warm_cpu_speedup = 0;
    double kept_none_cpu_us_per_descriptor = 0;
};

Figures measure(const fs::path& base, int holders, int files, int rounds) {
    const fs::path dir = base / (std::to_string(holders) + "x" + std::to_string(files));
    fs::create_directories(dir);
    const std::vector<pid_t> pids = start_holders(dir, holders, files);
    const std::string prefix = tilvo::util::lower_text(dir.string() + "/");

    // Both must see every held file.
    const std::string listing = (base / "lsof.txt").string();
    run_lsof(listing.c_str());
    std::unordered_set<std::string> lsof_held;
    {
        std::ifstream in(listing);
        std::string line;
        while (std::getline(in, line)) {
            if (line.size() > 1 && line[0] == 'n') {
                std::string path = tilvo::util::lower_text(line.substr(1));
                if (path.rfind(prefix, 0) == 0) lsof_held.insert(path);
            }
        }
    }
    std::size_t scan_held = 0;
    for (const auto& p : tilvo::util::scan_proc_open_files()) scan_held += p.rfind(prefix, 0) == 0;
    const std::size_t descriptors = count_descriptors();

    // The service's scan: everything read, only the files below its temporary folder kept.
    tilvo::util::OpenFileFilter kept_none;
    kept_none.add_tree(tilvo::util::lower_text((base / "no-such-temporary-folder").string()));

    std::vector<double> scan_times, lsof_times, scan_cpu, lsof_cpu, kept_none_cpu;
    for (int r = 0; r < rounds; ++r) {
        for (int k = 0; k < 3; ++k) {
            const int which = (k + r) % 3;
            if (which == 0) {
                const Timed t = timed([] { (void)tilvo::util::scan_proc_open_files(); });
                scan_times.push_back(t.wall);
                scan_cpu.push_back(t.cpu);
            } else if (which == 1) {
                const Timed t = run_lsof("/dev/null");
                lsof_times.push_back(t.wall);
                lsof_cpu.push_back(t.cpu);
            } else {
                const Timed t = timed([&] { (void)tilvo::util::scan_proc_open_files(tilvo::path_const::PROC_ROOT, kept_none); });
                kept_none_cpu.push_back(t.cpu);
            }
        }
    }
    const double warm = warm_lsof_cpu();
    for (pid_t pid : pids) ::kill(pid, SIGKILL);
    for (pid_t pid : pids) wait_for(pid);
    std::error_code ec;
    fs::remove_all(dir, ec);

    const double scan = median(scan_times);
    const double lsof = median(lsof_times);
    const double cpu = median(scan_cpu);
    const double held_cpu = median(lsof_cpu);
    const double per = static_cast<double>(std::max<std::size_t>(descriptors, 1));
    const std::size_t held = static_cast<std::size_t>(holders) * static_cast<std::size_t>(files);
    Figures f;
    f.speedup = scan > 0 ? lsof / scan : 0.0;
    f.us_per_descriptor = scan * 1e6 / per;
    f.cpu_speedup = cpu > 0 ? held_cpu / cpu : 0.0;
    f.cpu_us_per_descriptor = cpu * 1e6 / per;
    f.warm_cpu_speedup = cpu > 0 ? warm / cpu : 0.0;
    f.kept_none_cpu_us_per_descriptor = median(kept_none_cpu) * 1e6 / per;
    std::printf("load %dx%d: descriptors=%zu held_seen scan=%zu/%zu lsof=%zu/%zu\n"
                "  wall median scan=%.6f s lsof=%.6f s speedup=%.1f us_per_descriptor=%.3f\n"
                "  cpu median scan=%.6f s lsof=%.6f s speedup=%.1f us_per_descriptor=%.3f\n"
                "  warm lsof -r cpu per listing=%.6f s speedup=%.1f; service scan (keeps none) cpu us_per_descriptor=%.3f\n",
                holders, files, descriptors, scan_held, held, lsof_held.size(), held, scan, lsof, f.speedup,
                f.us_per_descriptor, cpu, held_cpu, f.cpu_speedup, f.cpu_us_per_descriptor, warm, f.warm_cpu_speedup,
                f.kept_none_cpu_us_per_descriptor);
    std::fflush(stdout);
    if (scan_held != held || lsof_held.size() != held) {
        std::fprintf(stderr, "the scan and lsof do not list the same held files\n");
        std::exit(1);
    }
    return f;
}

}  // namespace

int main(int argc, char** argv) {
    int rounds = 15;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::string(argv[i]) == "--rounds") rounds = std::max(1, std::atoi(argv[i + 1]));
    }
    char tmpl[] = "/tmp/tilvo-bench-open-files-XXXXXX";
    if (!::mkdtemp(tmpl)) return 2;
    const fs::path base = tmpl;
    std::printf("rounds=%d per load, alternating order; reference: lsof -n -P -w -K i -d 0-1048576 -F n\n", rounds);
    measure(base, 100, 4, rounds);
    const Figures main_load = measure(base, 500, 10, rounds);
    measure(base, 100, 1000, rounds);
    std::error_code ec;
    fs::remove_all(base, ec);
    std::printf("open_file_scan speedup_vs_lsof=%.1f us_per_descriptor=%.2f cpu_speedup_vs_lsof=%.1f "
                "cpu_us_per_descriptor=%.2f cpu_speedup_vs_warm_lsof=%.1f kept_none_cpu_us_per_descriptor=%.2f\n",
                main_load.speedup, main_load.us_per_descriptor, main_load.cpu_speedup, main_load.cpu_us_per_descriptor,
                main_load.warm_cpu_speedup, main_load.kept_none_cpu_us_per_descriptor);
    return 0;
}
