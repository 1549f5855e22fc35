// The POSIX system behind OsInterface: the seam's defaults of stat(2), utimensat(2) and
// open(2), commands through posix_spawnp, the open files of every process from /proc, and
// LinuxOs (Linux and other POSIX systems without their own implementation). Not built for
// Windows, whose own calls are in platform/windows/os_windows.cpp.
#include "util/platform.h"

#include <dirent.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#if defined(__linux__)
#include <sys/syscall.h>
#include <systemd/sd-daemon.h>
#endif
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cerrno>
#include <utility>
#include <cstring>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "const/client_const.h"
#include "const/util_const.h"
#include "log/log.h"
#include "util/file_info.h"
#include "util/host.h"
#if defined(__linux__)
#include "platform/linux/opener.h"
#endif

extern char** environ;

namespace tilvo::util {

namespace pc = path_const;
namespace uc = util_const;

// ---- OsInterface defaults of POSIX systems ----------------------------------------------------

bool OsInterface::can_open_read_write(const fs::path& entry) {
    const int fd = ::open(entry.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) return false;
    ::close(fd);
    return true;
}

namespace {

std::int64_t nanoseconds(const struct timespec& t) {
    return static_cast<std::int64_t>(t.tv_sec) * 1000000000LL + static_cast<std::int64_t>(t.tv_nsec);
}

// The modification and change times in nanoseconds, from whichever members this system's
// status has (POSIX st_mtim, the older BSD st_mtimespec), else the whole seconds.
template <class Status>
std::pair<std::int64_t, std::int64_t> fine_times(const Status& st) {
    if constexpr (requires { st.st_mtim; st.st_ctim; }) {
        return {nanoseconds(st.st_mtim), nanoseconds(st.st_ctim)};
    } else if constexpr (requires { st.st_mtimespec; st.st_ctimespec; }) {
        return {nanoseconds(st.st_mtimespec), nanoseconds(st.st_ctimespec)};
    } else {
        return {static_cast<std::int64_t>(st.st_mtime) * 1000000000LL, static_cast<std::int64_t>(st.st_ctime) * 1000000000LL};
    }
}

}  // namespace

sanitized_stat_tuple OsInterface::read_status(const fs::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        throw fs::filesystem_error(pc::MSG_CANNOT_READ_STATUS, path, std::error_code(errno, std::generic_category()));
    }
    sanitized_stat_tuple r;
    r.mode = st.st_mode;
    r.ino = st.st_ino;
    r.dev = st.st_dev;
    r.nlink = st.st_nlink;
    r.uid = st.st_uid;
    r.gid = st.st_gid;
    r.size = st.st_size;
    r.atime = st.st_atime;  // whole seconds on every POSIX system
    r.mtime = st.st_mtime;
    r.ctime = st.st_ctime;
    r.mtime_ns = fine_times(st).first;
    r.ctime_ns = fine_times(st).second;
    r.change_ns = r.ctime_ns;
    return r;
}

void OsInterface::write_times(const fs::path& path, const sanitized_stat_tuple& times) {
    // The change time cannot be set here.
    struct timespec ts[2] = {{static_cast<time_t>(times.atime), 0}, {static_cast<time_t>(times.mtime), 0}};
    if (::utimensat(AT_FDCWD, path.c_str(), ts, 0) != 0) {
        throw fs::filesystem_error(pc::MSG_CANNOT_SET_TIMES, path, std::error_code(errno, std::generic_category()));
    }
}

FileAttributes OsInterface::file_attributes(const fs::path&) { return FileAttributes{std::nullopt, pc::MSG_NO_FILE_ATTRIBUTES}; }

// ---- Commands ---------------------------------------------------------------------------------

int run_command(const std::vector<std::string>& argv) {
    if (argv.empty()) throw std::system_error(std::make_error_code(std::errc::invalid_argument), pc::MSG_SPAWN_FAILED);
    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = 0;
    const int err = ::posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ);
    if (err != 0) {
        throw std::system_error(err, std::generic_category(), std::string(pc::MSG_SPAWN_FAILED) + " " + argv[0]);
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
}

// ---- Open files of all processes (Linux) ------------------------------------------------------

namespace {

bool all_digits(const char* s) {
    if (!*s) return false;
    for (; *s; ++s) {
        if (*s < '0' || *s > '9') return false;
    }
    return true;
}

// Errors that mean the process cannot be inspected: no access, ended, or a zombie.
bool is_silent_proc_error(int err) { return err == EACCES || err == EPERM || err == ENOENT || err == ESRCH; }

void log_proc_error(int err, const std::string& where) {
    const std::string text = std::error_code(err, std::generic_category()).message() + ": " + where;
    log::info(log::pct(pc::MSG_OPEN_FILES_OSERROR, {text}), client_const::CTX_UTIL);
}

#if defined(__linux__)
// Reads folder entries (the kernel's layout, which glibc's dirent64 has) with getdents64
// straight into `buf`; returns the bytes read, 0 at the end, -1 on an error (errno set).
// This skips the DIR set-up of opendir (fstat, fcntl, allocation) for each of the hundreds of
// folders that one scan reads.
long read_entries(int fd, char* buf, std::size_t size) { return ::syscall(SYS_getdents64, fd, buf, size); }

// Calls `each(name)` for every entry of the open folder `fd`; returns 0 or the errno of a failed read.
template <class F>
int for_each_entry(int fd, F&& each) {
    alignas(struct dirent64) char buf[16384];
    for (;;) {
        const long n = read_entries(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        if (n == 0) return 0;
        for (long off = 0; off < n;) {
            const auto* d = reinterpret_cast<const struct dirent64*>(buf + off);
            off += d->d_reclen;
            if (!each(d->d_name)) return 0;
        }
    }
}
#else
// Other POSIX systems (no /proc there, but the scan builds): readdir over a duplicate of `fd`.
template <class F>
int for_each_entry(int fd, F&& each) {
    const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (copy < 0) return errno;
    DIR* dir = ::fdopendir(copy);
    if (!dir) {
        const int err = errno;
        ::close(copy);
        return err;
    }
    int err = 0;
    for (;;) {
        errno = 0;
        const struct dirent* d = ::readdir(dir);
        if (!d) {
            err = errno;
            break;
        }
        if (!each(d->d_name)) break;
    }
    ::closedir(dir);
    return err;
}
#endif

void add_path(std::unordered_set<std::string>& out, const std::string& path) { out.insert(path); }
void add_path(std::unordered_map<std::string, std::size_t>& out, const std::string& path) {
    if (auto it = out.find(path); it != out.end()) {
        ++it->second;
    } else {
        out.emplace(path, 1);
    }
}
void merge_part(std::unordered_set<std::string>& out, std::unordered_set<std::string>& part) { out.merge(part); }
void merge_part(std::unordered_map<std::string, std::size_t>& out, std::unordered_map<std::string, std::size_t>& part) {
    for (auto& [path, n] : part) out[path] += n;
}

// What one scanning thread reuses for every descriptor: the link's target and its lower-cased
// form. Only a kept path is copied out of them.
struct ScanBuffers {
    char target[4096];
    std::string lowered;
};

// "<pid>/fd" into `out` (at least 32 bytes).
void fd_dir_of(std::uint32_t pid, char* out, std::size_t size) {
    auto [end, ec] = std::to_chars(out, out + size - 4, pid);
    (void)ec;
    std::memcpy(end, "/fd", 4);
}

// Adds the targets of one process's descriptors that name a path the filter keeps.
template <class Out>
void scan_fds(int proc_fd, std::uint32_t pid, const OpenFileFilter& wanted, ScanBuffers& buf, Out& out,
              const fs::path& proc_root) {
    char fd_dir[32];
    fd_dir_of(pid, fd_dir, sizeof fd_dir);
    const int dfd = ::openat(proc_fd, fd_dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd < 0) {
        if (!is_silent_proc_error(errno)) log_proc_error(errno, (proc_root / fd_dir).string());
        return;
    }
    const int err = for_each_entry(dfd, [&](const char* name) {
        if (name[0] == '.') return true;
        const ssize_t n = ::readlinkat(dfd, name, buf.target, sizeof buf.target);
        if (n < 0) {
            // Access is decided per process: one refusal means all its descriptors are refused.
            // A descriptor closed meanwhile is simply gone.
            return errno != EACCES && errno != EPERM;
        }
        // Sockets, pipes and anonymous descriptors do not name a path.
        if (n == 0 || buf.target[0] != '/') return true;
        lower_text_into(std::string_view(buf.target, static_cast<std::size_t>(n)), buf.lowered);
        if (wanted.matches(buf.lowered)) add_path(out, buf.lowered);
        return true;
    });
    ::close(dfd);
    if (err != 0 && !is_silent_proc_error(err)) log_proc_error(err, (proc_root / fd_dir).string());
}

std::size_t scan_threads() {
    const unsigned hw = std::thread::hardware_concurrency();
    return std::clamp<std::size_t>(hw, 1, pc::OPEN_FILES_SCAN_THREADS);
}

bool parse_pid(const char* s, std::uint32_t& pid) {
    if (!all_digits(s)) return false;
    const char* end = s + std::strlen(s);
    auto [p, ec] = std::from_chars(s, end, pid);
    return ec == std::errc() && p == end;
}

template <class Out>
Out scan_proc(const fs::path& proc_root, const OpenFileFilter& wanted) {
    Out out;
    if (wanted.empty()) return out;  // nothing to keep: nothing to read
    const int proc_fd = ::open(proc_root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (proc_fd < 0) {
        log_proc_error(errno, proc_root.string());
        return out;
    }
    // The process list is read whole first: the table changes while the scan runs.
    std::vector<std::uint32_t> pids;
    const int err = for_each_entry(proc_fd, [&](const char* name) {
        std::uint32_t pid = 0;
        if (parse_pid(name, pid)) pids.push_back(pid);
        return true;
    });
    if (err != 0) log_proc_error(err, proc_root.string());
    // The work is nearly all in the kernel and per process, so a few threads share the list.
    const std::size_t workers = std::min<std::size_t>(
        scan_threads(), std::max<std::size_t>(1, pids.size() / pc::OPEN_FILES_PROCS_PER_THREAD));
    if (workers <= 1) {
        auto buf = std::make_unique<ScanBuffers>();
        for (const auto pid : pids) scan_fds(proc_fd, pid, wanted, *buf, out, proc_root);
    } else {
        std::vector<Out> parts(workers);
        std::vector<std::exception_ptr> errors(workers);
        std::vector<std::thread> threads;
        threads.reserve(workers);
        for (std::size_t w = 0; w < workers; ++w) {
            threads.emplace_back([&, w] {
                try {
                    auto buf = std::make_unique<ScanBuffers>();
                    for (std::size_t i = w; i < pids.size(); i += workers) {
                        scan_fds(proc_fd, pids[i], wanted, *buf, parts[w], proc_root);
                    }
                } catch (...) {
                    errors[w] = std::current_exception();
                }
            });
        }
        for (auto& t : threads) t.join();
        for (auto& part : parts) merge_part(out, part);
        parts.clear();
        // What the threads allocated goes back to the system, not to idle arenas.
        release_free_memory();
        for (auto& e : errors) {
            if (e) {
                ::close(proc_fd);
                std::rethrow_exception(e);
            }
        }
    }
    ::close(proc_fd);
    return out;
}

}  // namespace

std::unordered_set<std::string> scan_proc_open_files(const fs::path& proc_root, const OpenFileFilter& wanted) {
    return scan_proc<std::unordered_set<std::string>>(proc_root, wanted);
}

std::unordered_map<std::string, std::size_t> scan_proc_open_counts(const fs::path& proc_root,
                                                                   const OpenFileFilter& wanted) {
    return scan_proc<std::unordered_map<std::string, std::size_t>>(proc_root, wanted);
}

// ---- LinuxOs ----------------------------------------------------------------------------------

std::unordered_set<std::string> LinuxOs::list_open_files(const OpenFileFilter& wanted) {
    return scan_proc_open_files(pc::PROC_ROOT, wanted);
}

#if defined(__linux__)
bool LinuxOs::tracks_opens() const { return true; }
#else
bool LinuxOs::tracks_opens() const { return false; }
#endif

void LinuxOs::open_document(const fs::path& path) { xdg_open_file(path, run_); }

#if defined(__linux__)
CommandRunner LinuxOs::default_runner() { return run_detached; }
void LinuxOs::notify_ready() { (void)::sd_notify(0, uc::NOTIFY_READY); }
#else
CommandRunner LinuxOs::default_runner() { return run_command; }
void LinuxOs::notify_ready() {}
#endif

HostFacts LinuxOs::host_facts() const {
    HostFacts f;
    f.system = System::other;
    struct utsname u {};
    if (::uname(&u) == 0) {
        f.host_name = u.nodename;
        f.system_name = u.sysname;
        f.kernel_release = u.release;
    }
    f.locale = env_locale(read_env);
    f.is_64bits = is_64bits();
    return f;
}

}  // namespace tilvo::util
