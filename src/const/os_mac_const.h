#pragma once
// Tunables and texts of the macOS operating-system calls: the open-file listing and the
// product version.
#include <cstddef>

namespace tilvo::os_mac_const {

// Room added to the size that the system estimates for a listing, in entries: processes and
// descriptors may appear between the estimate and the listing.
inline constexpr std::size_t PID_LIST_MARGIN = 64;
inline constexpr std::size_t FD_LIST_MARGIN = 16;
// A listing that fills its buffer may have been cut: the buffer is doubled and the listing
// taken again, at most this many times; then what was listed is used.
inline constexpr int LIST_GROW_TRIES = 8;

// The sysctl that holds the dotted macOS product version.
inline constexpr const char* SYSCTL_PRODUCT_VERSION = "kern.osproductversion";

// Where a per-process error happened, after its description in the open-files log line.
inline constexpr const char* WHERE_LIST_PIDS = "proc_listallpids";
inline constexpr const char* WHERE_LIST_FDS = "proc_pidinfo(PROC_PIDLISTFDS) of process %s";
inline constexpr const char* WHERE_FD_PATH = "proc_pidfdinfo(PROC_PIDFDVNODEPATHINFO) of process %s, descriptor %s";

}  // namespace tilvo::os_mac_const
