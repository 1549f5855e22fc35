// The calls of macOS behind OsInterface. Built on Apple platforms; the unit tests build it
// elsewhere against a stub of <libproc.h> and <sys/sysctl.h> that answers from a table.
#include "platform/mac/os_mac.h"

#include <libproc.h>
#include <sys/sysctl.h>
#include <sys/types.h>
#include <sys/utsname.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <string>
#include <system_error>
#include <vector>

#include "const/client_const.h"
#include "const/os_mac_const.h"
#include "log/log.h"
#include "util/file_info.h"
#include "util/host.h"

namespace tilvo::util {

namespace mc = os_mac_const;
namespace pc = path_const;

namespace {

// Errors that mean the process cannot be inspected: no access, ended, or a zombie.
bool is_silent_proc_error(int err) { return err == EPERM || err == EACCES || err == ESRCH; }

void log_proc_error(int err, const std::string& where) {
    const std::string text = std::error_code(err, std::generic_category()).message() + ": " + where;
    log::info(log::pct(pc::MSG_OPEN_FILES_OSERROR, {text}), client_const::CTX_UTIL);
}

// The largest entry count whose byte size the calls' int size parameter can hold.
template <class T>
constexpr std::size_t max_entries() {
    return static_cast<std::size_t>(INT_MAX) / sizeof(T);
}

// Every process id; empty (and logged) when the list cannot be read.
std::vector<pid_t> list_pids() {
    const int estimate = proc_listallpids(nullptr, 0);
    if (estimate < 0) {
        log_proc_error(errno, mc::WHERE_LIST_PIDS);
        return {};
    }
    std::size_t capacity = static_cast<std::size_t>(estimate) + mc::PID_LIST_MARGIN;
    for (int attempt = 0;; ++attempt) {
        capacity = std::min(capacity, max_entries<pid_t>());
        std::vector<pid_t> pids(capacity);
        const int n = proc_listallpids(pids.data(), static_cast<int>(capacity * sizeof(pid_t)));
        if (n < 0) {
            log_proc_error(errno, mc::WHERE_LIST_PIDS);
            return {};
        }
        const std::size_t count = std::min(static_cast<std::size_t>(n), capacity);
        // A full buffer may have cut the list: take it again, twice as large.
        if (count < capacity || attempt + 1 >= mc::LIST_GROW_TRIES || capacity == max_entries<pid_t>()) {
            pids.resize(count);
            return pids;
        }
        capacity *= 2;
    }
}

// The descriptors of one process. Returns 0, or the errno that stopped the listing.
int list_fds(pid_t pid, std::vector<proc_fdinfo>& out) {
    out.clear();
    // The calls answer 0 both for "nothing" and for a failure; errno tells them apart.
    errno = 0;
    const int estimate = proc_pidinfo(pid, PROC_PIDLISTFDS, 0, nullptr, 0);
    if (estimate <= 0) return errno;  // 0: no descriptors (a zombie has none)
    std::size_t capacity = static_cast<std::size_t>(estimate) / PROC_PIDLISTFD_SIZE + mc::FD_LIST_MARGIN;
    for (int attempt = 0;; ++attempt) {
        capacity = std::min(capacity, max_entries<proc_fdinfo>());
        out.resize(capacity);
        errno = 0;
        const int bytes = proc_pidinfo(pid, PROC_PIDLISTFDS, 0, out.data(), static_cast<int>(capacity * PROC_PIDLISTFD_SIZE));
        if (bytes <= 0) {
            out.clear();
            return errno;
        }
        const std::size_t count = std::min(static_cast<std::size_t>(bytes) / PROC_PIDLISTFD_SIZE, capacity);
        if (count < capacity || attempt + 1 >= mc::LIST_GROW_TRIES || capacity == max_entries<proc_fdinfo>()) {
            out.resize(count);
            return 0;
        }
        capacity *= 2;
    }
}

// Adds the paths of one process's open files.
void scan_process(pid_t pid, const OpenFileFilter& wanted, std::string& lowered, std::unordered_set<std::string>& out) {
    std::vector<proc_fdinfo> fds;
    if (const int err = list_fds(pid, fds); err != 0) {
        if (!is_silent_proc_error(err)) log_proc_error(err, log::pct(mc::WHERE_LIST_FDS, {std::to_string(pid)}));
        return;
    }
    for (const proc_fdinfo& fd : fds) {
        // Sockets, pipes, kernel queues and the like name no file.
        if (fd.proc_fdtype != PROX_FDTYPE_VNODE) continue;
        struct vnode_fdinfowithpath info;
        std::memset(&info, 0, sizeof info);
        errno = 0;
        const int bytes = proc_pidfdinfo(pid, fd.proc_fd, PROC_PIDFDVNODEPATHINFO, &info, PROC_PIDFDVNODEPATHINFO_SIZE);
        if (bytes != static_cast<int>(PROC_PIDFDVNODEPATHINFO_SIZE)) {
            const int err = errno;
            // A descriptor closed meanwhile is simply gone; no access or an ended process
            // ends this process's scan without a word.
            if (err == 0 || err == EBADF || err == ENOENT) continue;
            if (!is_silent_proc_error(err)) {
                log_proc_error(err, log::pct(mc::WHERE_FD_PATH, {std::to_string(pid), std::to_string(fd.proc_fd)}));
            }
            return;
        }
        const char* path = info.pvip.vip_path;
        const std::size_t length = strnlen(path, sizeof info.pvip.vip_path);
        if (length == 0 || path[0] != '/') continue;
        lower_text_into(std::string_view(path, length), lowered);
        if (wanted.matches(lowered)) out.insert(lowered);
    }
}

// The text of a string sysctl; empty when it cannot be read.
std::string sysctl_text(const char* name) {
    std::size_t size = 0;
    if (sysctlbyname(name, nullptr, &size, nullptr, 0) != 0 || size == 0) return {};
    std::vector<char> buf(size);
    if (sysctlbyname(name, buf.data(), &size, nullptr, 0) != 0) return {};
    return std::string(buf.data(), strnlen(buf.data(), std::min(size, buf.size())));
}

}  // namespace

std::unordered_set<std::string> mac_list_open_files(const OpenFileFilter& wanted) {
    std::unordered_set<std::string> out;
    if (wanted.empty()) return out;
    std::string lowered;  // reused for every descriptor
    // The process list is read whole first: the table changes while the scan runs.
    for (const pid_t pid : list_pids()) scan_process(pid, wanted, lowered, out);
    return out;
}

HostFacts MacOs::host_facts() const {
    HostFacts f;
    f.system = System::mac;
    struct utsname u {};
    if (::uname(&u) == 0) {
        f.host_name = u.nodename;
        f.system_name = u.sysname;
        f.kernel_release = u.release;
    }
    f.mac_version = sysctl_text(mc::SYSCTL_PRODUCT_VERSION);
    f.locale = env_locale(read_env);
    f.is_64bits = is_64bits();
    return f;
}

}  // namespace tilvo::util
