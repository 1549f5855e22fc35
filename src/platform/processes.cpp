#include "platform/processes.h"

#include <cerrno>
#include <fstream>
#include <sstream>
#include <system_error>

#if !defined(_WIN32)
#include <signal.h>
#include <unistd.h>
#endif


namespace tilvo::util {

namespace fs = std::filesystem;

bool process_alive(std::int64_t pid) {
#if defined(_WIN32)
    (void)pid;
    return false;
#else
    if (pid <= 0 || pid > INT32_MAX) return false;
    return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
#endif
}

std::optional<double> process_start_time(std::int64_t pid) {
#if defined(__linux__)
    if (pid <= 0) return std::nullopt;
    std::ifstream stat_file("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat_file, line)) return std::nullopt;
    // The program name (field 2) may hold blanks and parentheses: fields are counted after the
    // last ')'. The start time is field 22, in clock ticks after boot.
    const auto close = line.rfind(')');
    if (close == std::string::npos) return std::nullopt;
    std::istringstream rest(line.substr(close + 1));
    std::string field;
    for (int i = 3; i <= 22; ++i) {
        if (!(rest >> field)) return std::nullopt;
    }
    double ticks = 0;
    try {
        ticks = std::stod(field);
    } catch (const std::exception&) {
        return std::nullopt;
    }
    std::ifstream system_stat("/proc/stat");
    for (std::string key; system_stat >> key;) {
        if (key == "btime") {
            double boot = 0;
            if (!(system_stat >> boot)) return std::nullopt;
            const long hz = ::sysconf(_SC_CLK_TCK);
            return boot + ticks / static_cast<double>(hz > 0 ? hz : 100);
        }
        system_stat.ignore(1 << 20, '\n');
    }
    return std::nullopt;
#else
    (void)pid;
    return std::nullopt;
#endif
}

std::string host_name() {
#if defined(_WIN32)
    return {};
#else
    char name[256] = {};
    if (::gethostname(name, sizeof name - 1) != 0) return {};
    return name;
#endif
}

namespace {

#if defined(__linux__)
// Calls `each(pid folder, pid)` for every process whose program name is one of `programs`; stops
// when it returns true, and returns whether one did.
template <typename F>
bool for_each_program(const std::vector<std::string>& programs, const fs::path& proc_root, F each) {
    std::error_code ec;
    for (fs::directory_iterator it(proc_root, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string pid = it->path().filename().string();
        if (pid.empty() || pid.size() > 10 || pid.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream comm(it->path() / "comm");
        std::string name;
        if (!std::getline(comm, name)) continue;
        bool match = false;
        for (const auto& p : programs) match = match || name == p;
        if (match && each(it->path(), std::stoll(pid))) return true;
    }
    return false;
}
#endif

}  // namespace

std::optional<std::vector<std::string>> process_arguments(std::int64_t pid) {
#if defined(__linux__)
    std::ifstream cmdline("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
    if (!cmdline) return std::nullopt;
    std::vector<std::string> args;
    for (std::string arg; std::getline(cmdline, arg, '\0');) args.push_back(arg);
    return args;
#else
    (void)pid;
    return std::nullopt;
#endif
}

std::vector<ProgramProcess> program_processes(const std::vector<std::string>& programs, const fs::path& proc_root) {
    std::vector<ProgramProcess> out;
#if defined(__linux__)
    for_each_program(programs, proc_root, [&](const fs::path& dir, std::int64_t pid) {
        (void)dir;
        if (auto args = process_arguments(pid)) out.push_back({pid, std::move(*args)});
        return false;
    });
#else
    (void)programs;
    (void)proc_root;
#endif
    return out;
}

bool program_holds(const std::vector<std::string>& programs, const std::vector<fs::path>& files,
                   const fs::path& proc_root) {
#if defined(__linux__)
    std::vector<std::string> wanted;
    for (const auto& f : files) {
        std::error_code ec;
        const fs::path resolved = fs::weakly_canonical(fs::absolute(f, ec), ec);
        wanted.push_back(ec ? f.string() : resolved.string());
    }
    return for_each_program(programs, proc_root, [&](const fs::path& dir, std::int64_t) {
        std::error_code fd_ec;
        for (fs::directory_iterator fd(dir / "fd", fd_ec), fd_end; !fd_ec && fd != fd_end; fd.increment(fd_ec)) {
            std::error_code link_ec;
            const fs::path target = fs::read_symlink(fd->path(), link_ec);
            if (link_ec) continue;
            for (const auto& w : wanted) {
                if (target == w) return true;
            }
        }
        return false;
    });
#else
    (void)programs;
    (void)files;
    (void)proc_root;
    return false;
#endif
}

}  // namespace tilvo::util
