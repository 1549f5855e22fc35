// Times one full open-file scan (the /proc walk behind is_locked) against `lsof -n -P -w` run over
// the same process table, alternating the two, and prints the ratio of the medians on its last
// line: "open_file_scan speedup_vs_lsof=<ratio>".
//
//   bench_open_files [--rounds N] [--holders N]
//
// --holders starts N helper processes that each hold a few files open (default 100), so that the
// table looks like a busy desktop's; they are stopped at the end.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "util/file_info.h"
#include "util/platform.h"

extern char** environ;

namespace fs = std::filesystem;

namespace {

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

pid_t spawn(const std::vector<std::string>& argv, bool quiet) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (quiet) {
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    }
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

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
    int rounds = 15;
    int holders = 100;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string opt = argv[i];
        if (opt == "--rounds") rounds = std::max(1, std::atoi(argv[i + 1]));
        if (opt == "--holders") holders = std::max(0, std::atoi(argv[i + 1]));
    }

    char tmpl[] = "/tmp/tilvo-bench-open-files-XXXXXX";
    if (!::mkdtemp(tmpl)) return 2;
    const fs::path dir = tmpl;
    std::vector<pid_t> helpers;
    for (int h = 0; h < holders; ++h) {
        const std::string base = (dir / ("held-" + std::to_string(h))).string();
        for (int k = 0; k < 4; ++k) std::fclose(std::fopen((base + "-" + std::to_string(k)).c_str(), "w"));
        helpers.push_back(spawn({"/bin/sh", "-c",
                                 "exec 3<\"$0-0\" 4<\"$0-1\" 5<\"$0-2\" 6<\"$0-3\"; exec sleep 600", base},
                                true));
    }
    // Let every helper reach its sleep with its files open.
    for (int tries = 0; tries < 500; ++tries) {
        std::size_t seen = 0;
        const auto files = tilvo::util::scan_proc_open_files();
        for (const auto& f : files) seen += f.rfind(tilvo::util::lower_text(dir.string()), 0) == 0;
        if (seen >= static_cast<std::size_t>(holders) * 4) break;
        ::usleep(10000);
    }

    std::vector<double> scan_times;
    std::vector<double> lsof_times;
    std::size_t files_seen = 0;
    for (int r = 0; r < rounds; ++r) {
        auto start = std::chrono::steady_clock::now();
        files_seen = tilvo::util::scan_proc_open_files().size();
        scan_times.push_back(seconds_since(start));

        start = std::chrono::steady_clock::now();
        const int status = wait_for(spawn({"lsof", "-n", "-P", "-w"}, true));
        lsof_times.push_back(seconds_since(start));
        if (!WIFEXITED(status) || WEXITSTATUS(status) == 127) {
            std::fprintf(stderr, "lsof did not run\n");
            return 2;
        }
    }

    for (pid_t pid : helpers) ::kill(pid, SIGKILL);
    for (pid_t pid : helpers) wait_for(pid);
    std::error_code ec;
    fs::remove_all(dir, ec);

    const double scan = median(scan_times);
    const double lsof = median(lsof_times);
    std::printf("rounds=%d holders=%d distinct_open_paths=%zu\n", rounds, holders, files_seen);
    std::printf("median open_file_scan=%.6f s  lsof=%.6f s\n", scan, lsof);
    std::printf("open_file_scan speedup_vs_lsof=%.1f\n", scan > 0 ? lsof / scan : 0.0);
    return 0;
}
