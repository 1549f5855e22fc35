#pragma once
// The platform seam: what the service asks of the operating system (open files of all
// processes, opening a document, host identity), one implementation per system, and the
// process-wide open-file cache `Platform`.
//
// Only LinuxOs, MacOs (platform/mac/os_mac.h) and WindowsOs (platform/windows/os_windows.h)
// talk to the system. The macOS and Windows rules are pure functions over an injected command
// runner / folder lister / opener, so they are tested on Linux as well (util/platform_rules.cpp).
// Everything else declared here is defined in the platform library (src/platform/): the
// defaults of OsInterface, the commands, the /proc scan and LinuxOs in posix/os_posix.cpp, the
// process-wide os() and Platform in platform.cpp; tilvo_util itself never calls them.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "const/path_const.h"
#include "util/file_info.h"
#include "util/paths.h"
#include "util/text_arena.h"

namespace tilvo::util {

namespace fs = std::filesystem;

class OpenTracker;

// What the host tells about itself; the inputs of the user agent and the host description.
struct HostFacts {
    System system = System::other;
    std::string host_name;       // network node name
    std::string system_name;     // first field of uname ("Linux")
    std::string kernel_release;  // release of the running kernel (Darwin's on macOS)
    std::string windows_release;
    std::string windows_version;
    std::string windows_service_pack;
    std::string mac_version;     // dotted macOS product version
    std::optional<std::string> locale;  // default locale, e.g. "en_US"; absent when none
    bool is_64bits = true;
};

// What reading a file's attributes (Windows) gave: the attribute bits, or the error's text.
struct FileAttributes {
    std::optional<std::uint32_t> value;
    std::string error;
};

// Which open files a scan keeps, by their lower-cased paths: every path below some folders,
// the files directly in some folders, some single files, or everything. A scan tests each
// descriptor's path here as it reads it, so that a foreign path costs no allocation; an empty
// filter keeps nothing, and a scan for it reads nothing.
class OpenFileFilter {
public:
    static OpenFileFilter everything();
    // Lower-cased paths without a trailing "/" (the root folder "/" aside).
    void add_tree(std::string folder);
    void add_folder(std::string folder);
    void add_file(std::string path);
    // Files directly in the folders for which `test(folder)` holds (called from the scan's
    // threads at once: it must be safe to call concurrently).
    void add_folder_test(std::function<bool(std::string_view folder)> test);
    bool matches(std::string_view path) const;
    bool empty() const { return !all_ && trees_.empty() && folders_.empty() && files_.empty() && !folder_test_; }

private:
    bool all_ = false;
    std::function<bool(std::string_view)> folder_test_;
    std::vector<std::string> trees_;  // each ending in "/"
    std::set<std::string, std::less<>> folders_;
    std::set<std::string, std::less<>> files_;
};

// The event count of a folder that the open tracker follows, readable without a lookup: it
// changes whenever an event names an entry of the folder (a file opened, closed, written,
// its attributes changed, created, renamed or deleted), when a scan changes what the tracker
// knows of a file in it, and for every folder when events were lost. A file of a folder whose
// count did not change since a look at it has the status and the open state it had then (its
// path aside: a folder above it may be renamed without an event here). No count while the
// tracker does not follow the folder (not seeded yet, or no longer watched: for good, a new
// watch of the folder has a counter of its own). Written by the tracker, read by any thread.
class FolderEvents {
public:
    std::optional<std::uint64_t> count() const {
        const std::uint64_t v = count_.load(std::memory_order_acquire);
        return v == 0 ? std::nullopt : std::optional<std::uint64_t>(v);
    }
    // The tracker's side.
    void follow() {
        if (count_.load(std::memory_order_relaxed) == 0) count_.store(1, std::memory_order_release);
    }
    void bump() {
        if (count_.load(std::memory_order_relaxed) != 0) count_.fetch_add(1, std::memory_order_acq_rel);
    }
    void stop() { count_.store(0, std::memory_order_release); }

private:
    std::atomic<std::uint64_t> count_{0};
};

// `path` without its trailing "/" (the root folder "/" stays as it is).
std::string without_trailing_slash(std::string path);

// One operating system, as the service uses it.
class OsInterface {
public:
    virtual ~OsInterface() = default;

    virtual System system() const = 0;

    // Lower-cased paths of the files that any process holds open and `wanted` keeps (POSIX
    // systems). Processes that cannot be inspected are skipped; other per-process errors are
    // logged and skipped.
    virtual std::unordered_set<std::string> list_open_files(const OpenFileFilter& wanted) = 0;

    // Opens a document with its default application. Throws when the opener cannot start.
    virtual void open_document(const fs::path& path) = 0;

    virtual HostFacts host_facts() const = 0;

    // Windows folder-entry test: the entries of a folder in listing order, its sub-folders left
    // out (a folder never opens for writing, and no program holds one as it holds a file; throws
    // fs::filesystem_error when it cannot be listed) and whether an entry opens for reading
    // and writing. The defaults use std::filesystem and open(2) (CreateFile, sharing reading and
    // writing, in a Windows build).
    virtual std::vector<fs::path> list_folder(const fs::path& folder);
    virtual bool can_open_read_write(const fs::path& entry);

    // File status, times and attributes; the defaults are this build's system calls (stat(2)
    // and utimensat(2), or the Win32 calls in a Windows build).
    // The status of a file, symbolic links followed, times as whole seconds (st_ctime is the
    // creation time on Windows). Throws fs::filesystem_error.
    virtual sanitized_stat_tuple read_status(const fs::path& path);
    // Writes repaired times back: on Windows a regular file is opened for writing with no
    // sharing and gets its creation, access and write times from ctime, atime and mtime; a
    // folder on Windows, and anything elsewhere, gets access and modification times only.
    // Throws fs::filesystem_error (on Windows also while another program holds the file).
    virtual void write_times(const fs::path& path, const sanitized_stat_tuple& times);
    // The file attributes of Windows; other systems have none and answer with an error text.
    virtual FileAttributes file_attributes(const fs::path& path);

    // Whether this is the running kernel, whose open and close events may stand in for scans.
    virtual bool tracks_opens() const { return false; }

    // Tells the service manager that started us, if any, that the service is ready (the
    // listener is bound). Nothing on systems without one.
    virtual void notify_ready() {}
};

// Runs a command (argv[0] looked up through PATH, no shell), waits, returns its exit status.
// Throws std::system_error when it cannot be started.
using CommandRunner = std::function<int(const std::vector<std::string>& argv)>;

// The real runner: posix_spawnp and waitpid. A status that is not an exit gives 128 + signal.
int run_command(const std::vector<std::string>& argv);

// Opening rules. macOS: "open" <path>; on a non-zero status "open" "-R" <path>, whose status
// is ignored. Other POSIX systems: "xdg-open" <path>; a non-zero status throws
// std::runtime_error naming it (the document did not open).
void mac_open_file(const fs::path& path, const CommandRunner& run);
void xdg_open_file(const fs::path& path, const CommandRunner& run);

// Windows rule: the file counts as held open when any entry of its folder fails to open for
// reading and writing; false (and a warning) when the folder cannot be listed.
bool windows_is_file_locked(const fs::path& fpath, OsInterface& os);

// Open files of every process found under `proc_root` (normally "/proc"): each "<pid>/fd"
// link's target, lower-cased, that `wanted` keeps. Unreadable, vanished and zombie processes
// are skipped silently; another error is logged at info level and that process skipped.
// Nothing is allocated for a descriptor that the filter does not keep.
std::unordered_set<std::string> scan_proc_open_files(const fs::path& proc_root = path_const::PROC_ROOT,
                                                     const OpenFileFilter& wanted = OpenFileFilter::everything());
// The same scan, counting the descriptors that name each path (a description shared by
// several descriptors or processes counts once for each).
std::unordered_map<std::string, std::size_t> scan_proc_open_counts(
    const fs::path& proc_root = path_const::PROC_ROOT, const OpenFileFilter& wanted = OpenFileFilter::everything());

// Linux (and other POSIX systems without their own implementation).
class LinuxOs : public OsInterface {
public:
    // The default runner starts the opener outside the service (platform/linux/opener.h) on Linux.
    explicit LinuxOs(CommandRunner run = default_runner()) : run_(std::move(run)) {}
    static CommandRunner default_runner();
    System system() const override { return System::other; }
    bool tracks_opens() const override;
    std::unordered_set<std::string> list_open_files(const OpenFileFilter& wanted) override;
    void open_document(const fs::path& path) override;
    HostFacts host_facts() const override;
    void notify_ready() override;

private:
    CommandRunner run_;
};

// The process-wide operating system (MacOs on macOS, WindowsOs on Windows, LinuxOs on Linux).
OsInterface& os();
// Tests only: replaces it; nullptr restores the real one.
void set_os_for_tests(std::shared_ptr<OsInterface> os);

// The locale as a desktop program reads it from the environment: the first non-empty of
// LC_ALL, LC_CTYPE and LANG, cut before any "." or "@"; absent for none, "C" and "POSIX".
std::optional<std::string> env_locale(const EnvReader& env);

// The open-file cache and the platform queries.
class Platform {
public:
    // `os` nullptr: the process-wide os() at each use. A scan keeps the open files below
    // `scan_roots` (the service's temporary folder) and the files outside them that were asked
    // about since the scan before; the first question about another file rescans at once.
    explicit Platform(double timeout = path_const::OPEN_FILES_TIMEOUT, std::shared_ptr<OsInterface> os = nullptr,
                      std::vector<fs::path> scan_roots = {});
    ~Platform();

    // Once per monitor tick, the folders of the watched files that came and went since the last
    // call: on Linux the files of the watched folders are answered from the open tracker
    // (platform/linux/open_tracker.h), which this call brings up to date; other files, and every file
    // elsewhere, from the scan cache. A scan cache past its time-out is dropped here (the next
    // question scans again anyway), and the allocator's free memory is given back once it grew.
    void watch_folders(const std::vector<fs::path>& added, const std::vector<fs::path>& removed = {});
    // Scans of the open tracker and of the cache so far.
    std::size_t scans() const;
    // Folders the open tracker watches now (0 where there is none).
    std::size_t tracked_folders() const;
    // Whether some process holds `fpath` open: for a file of a folder the tracker watches from
    // the tracker, on other POSIX files from the cached open-file set (rescanned when stale),
    // on Windows by the folder-entry test.
    // `now`: from a scan made for this question, neither the tracker's events nor the cache,
    // which may not have seen an open of the last moments yet.
    bool is_file_locked(const fs::path& fpath, bool now = false);
    // The open tracker's count of events in a watched folder (OpenTracker::folder_changes);
    // nothing when the tracker does not watch it.
    std::optional<std::uint64_t> folder_changes(const fs::path& folder);
    // The open tracker's counter of a watched folder, to follow it without a lookup; null when
    // the tracker does not watch it.
    std::shared_ptr<const FolderEvents> folder_events(const fs::path& folder);
    // Rescans when there was no scan yet or the last one is older than the time-out.
    void load();
    // More than `timeout` seconds since the last scan (true before the first).
    bool is_timeout() const;

    double timeout() const { return timeout_; }
    std::optional<double> last_load() const;

    // "Windows", "Mac" or "" (other systems); computed once.
    static const std::string& get_name();
    // Windows release, macOS product version or kernel release; computed once.
    static const std::string& get_os_version();
    // "64bit" or "32bit"; computed once.
    static const std::string& get_bitness();

private:
    OsInterface& os_ref() const;
    bool timed_out_locked() const;
    void drop_stale_cache();
    void scan_locked();
    void refresh_root_keys_locked();
    bool below_roots_locked(const std::string& key);
    // The lower-cased form of `fpath` with symbolic links resolved, "" when it is `given`.
    std::string resolved_form(const fs::path& fpath, const std::string& given);

    // A file outside the roots that was asked about: kept by the scans while it is asked.
    struct Asked {
        bool scanned = false;  // the last scan kept it
        bool asked = true;     // asked about since the last scan
    };

    const double timeout_;
    std::shared_ptr<OsInterface> os_;
    const std::vector<fs::path> roots_;
    mutable std::mutex mutex_;  // guards everything below; held during a scan
    std::optional<double> last_load_;
    std::size_t scans_ = 0;
    std::vector<std::string> root_keys_;  // the roots lower-cased, as given and resolved
    bool root_keys_known_ = false;
    std::unordered_map<std::string, Asked> outside_;
    // The open files that the last scan kept (null: none). This and the resolved forms below
    // live in arenas of their own (util/text_arena.h): dropped whole, they leave no holes.
    std::unique_ptr<ArenaTextSet> lsof_;
    // Path as given -> the lower-cased form with symbolic links resolved, when it differs ("" when
    // it does not or cannot be resolved). Emptied with each scan, so a link that changes is seen
    // within one time-out, like the open files themselves; resolving costs a lookup per path
    // component, which the once-a-second check of every watched file would otherwise pay.
    std::unique_ptr<ArenaTextMap> resolved_;
#if defined(__linux__)
    std::once_flag tracker_once_;
    std::atomic<OpenTracker*> tracker_{nullptr};  // set once, by the first watch_folders
    std::unique_ptr<OpenTracker> tracker_owner_;
#endif
};

// Memory the allocator holds free is given back to the system (after a scan); nothing where
// the allocator has no such call.
void release_free_memory();
// The same once the allocator holds at least FREED_BYTES_TO_RETURN more free, or the process
// that much more resident anonymous memory, than after the last time it gave memory back (or
// than the least seen since): called once a tick, a quiet tick costs a look at the
// allocator's counts and at /proc/self/statm. True when memory was given back.
bool release_free_memory_when_grown();
// Fixed allocator thresholds: a large block (a request body, an answer) gets its own mapping and
// is returned to the system when freed, and freed memory at the top of a thread's heap is
// trimmed, instead of the thresholds growing with the largest block ever freed. Nothing where
// the allocator has no such setting.
void bound_allocator_caches();
// Bounds the allocator's per-thread arenas, so that short-lived threads (those of a scan) leave
// no arenas behind; called once at start. Nothing where the allocator has no such setting.
void limit_allocator_arenas();

// The process-wide Platform object (scans kept to the temporary folder), created once under a
// lock.
Platform& platform_obj();
// Tests only: drops the process-wide Platform object (the next use makes a new one).
void reset_platform_for_tests();

}  // namespace tilvo::util
