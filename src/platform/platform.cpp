// The process-wide parts of the platform seam: the operating system of this build, the
// open-file cache and the host identity asked of it.
#include "util/platform.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <mutex>
#if defined(__GLIBC__)
#include <malloc.h>
#endif
#if defined(__linux__)
#include <fcntl.h>
#include <unistd.h>
#endif

#include "const/client_const.h"
#include "const/service_const.h"
#include "const/util_const.h"
#include "log/log.h"
#include "util/clock.h"
#include "util/file_info.h"
#include "util/host.h"
#include "util/memo.h"
#include "util/paths.h"
#if defined(__linux__)
#include "platform/linux/open_tracker.h"
#endif
#if defined(_WIN32)
#include "platform/windows/os_windows.h"
#elif defined(__APPLE__)
#include "platform/mac/os_mac.h"
#include "util/path_text.h"
#endif

namespace tilvo::util {

namespace pc = path_const;
namespace uc = util_const;

// ---- OsInterface defaults ---------------------------------------------------------------------

std::vector<fs::path> OsInterface::list_folder(const fs::path& folder) {
    std::vector<fs::path> entries;
    for (const auto& entry : fs::directory_iterator(folder)) {
        std::error_code ec;
        if (entry.is_directory(ec)) continue;
        entries.push_back(entry.path().filename());
    }
    return entries;
}

// ---- Windows folder-entry test ---------------------------------------------------------------

// Here, with the OsInterface whose calls it makes, so the portable library needs nothing of the
// platform library.
bool windows_is_file_locked(const fs::path& fpath, OsInterface& os) {
    const fs::path folder = fpath.parent_path();
    std::vector<fs::path> entries;
    try {
        entries = os.list_folder(folder);
    } catch (const fs::filesystem_error& e) {
        log::warn(log::pct(pc::MSG_WINDOWS_LOCK_NO_DIR, {util::lossy_utf8_text(fpath), e.what()}), client_const::CTX_UTIL);
        return false;
    }
    for (const auto& entry : entries) {
        if (!os.can_open_read_write(folder / entry)) return true;
    }
    return false;
}

// ---- Process-wide os --------------------------------------------------------------------------

namespace {

std::atomic<OsInterface*> g_os{nullptr};
std::mutex g_os_mutex;
// Replaced objects stay alive until exit so that no caller is left with a dangling reference.
std::vector<std::shared_ptr<OsInterface>>& os_store() {
    static auto* store = new std::vector<std::shared_ptr<OsInterface>>();
    return *store;
}
OsInterface* real_os() {
    static OsInterface* real = [] {
#if defined(_WIN32)
        std::shared_ptr<OsInterface> p = make_windows_os();
#elif defined(__APPLE__)
        std::shared_ptr<OsInterface> p = std::make_shared<MacOs>();
#else
        auto p = std::make_shared<LinuxOs>();
#endif
        os_store().push_back(p);
        return p.get();
    }();
    return real;
}

}  // namespace

OsInterface& os() {
    if (OsInterface* o = g_os.load(std::memory_order_acquire)) return *o;
    std::lock_guard<std::mutex> guard(g_os_mutex);
    if (!g_os.load(std::memory_order_acquire)) g_os.store(real_os(), std::memory_order_release);
    return *g_os.load(std::memory_order_acquire);
}

void set_os_for_tests(std::shared_ptr<OsInterface> replacement) {
    std::lock_guard<std::mutex> guard(g_os_mutex);
    if (!replacement) {
        g_os.store(real_os(), std::memory_order_release);
        return;
    }
    os_store().push_back(replacement);
    g_os.store(replacement.get(), std::memory_order_release);
}

// ---- Platform ---------------------------------------------------------------------------------

Platform::Platform(double timeout, std::shared_ptr<OsInterface> os, std::vector<fs::path> scan_roots)
    : timeout_(timeout), os_(std::move(os)), roots_(std::move(scan_roots)) {}

Platform::~Platform() = default;

void Platform::watch_folders(const std::vector<fs::path>& added, const std::vector<fs::path>& removed) {
    drop_stale_cache();
    release_free_memory_when_grown();
#if defined(__linux__)
    if (!os_ref().tracks_opens()) return;
    std::call_once(tracker_once_, [this] {
        tracker_owner_ = std::make_unique<OpenTracker>();
        tracker_.store(tracker_owner_.get(), std::memory_order_release);
    });
    OpenTracker* tracker = tracker_.load(std::memory_order_acquire);
    if (!removed.empty()) tracker->unwatch_folders(removed);
    if (!added.empty()) tracker->watch_folders(added);
    tracker->update();
#else
    (void)added;
    (void)removed;
#endif
}

// The tracker's counts hold while it is brought up to date each tick, that is while the system
// is one whose events it follows.
std::optional<std::uint64_t> Platform::folder_changes(const fs::path& folder) {
#if defined(__linux__)
    if (OpenTracker* tracker = tracker_.load(std::memory_order_acquire); tracker && os_ref().tracks_opens()) {
        return tracker->folder_changes(folder);
    }
#endif
    (void)folder;
    return std::nullopt;
}

std::shared_ptr<const FolderEvents> Platform::folder_events(const fs::path& folder) {
#if defined(__linux__)
    if (OpenTracker* tracker = tracker_.load(std::memory_order_acquire); tracker && os_ref().tracks_opens()) {
        return tracker->folder_events(folder);
    }
#endif
    (void)folder;
    return nullptr;
}

std::size_t Platform::tracked_folders() const {
#if defined(__linux__)
    if (OpenTracker* tracker = tracker_.load(std::memory_order_acquire)) return tracker->folders();
#endif
    return 0;
}

std::size_t Platform::scans() const {
    std::size_t n = 0;
#if defined(__linux__)
    if (OpenTracker* tracker = tracker_.load(std::memory_order_acquire)) n += tracker->scans();
#endif
    std::lock_guard<std::mutex> guard(mutex_);
    return n + scans_;
}

OsInterface& Platform::os_ref() const { return os_ ? *os_ : util::os(); }

void Platform::drop_stale_cache() {
    std::lock_guard<std::mutex> guard(mutex_);
    if (!timed_out_locked()) return;
    // Thousands of watched files leave as many entries here, of no use once stale.
    lsof_.reset();
    resolved_.reset();
}

bool Platform::timed_out_locked() const { return !last_load_ || clock().now() - *last_load_ > timeout_; }

bool Platform::is_timeout() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return timed_out_locked();
}

std::optional<double> Platform::last_load() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return last_load_;
}

void Platform::load() {
    std::lock_guard<std::mutex> guard(mutex_);
    if (timed_out_locked()) scan_locked();
}

void Platform::refresh_root_keys_locked() {
    root_keys_.clear();
#ifndef _WIN32  // Windows answers by the folder-entry test: its scans keep nothing
    for (const auto& root : roots_) {
        root_keys_.push_back(without_trailing_slash(lower_text(root.lexically_normal().string())));
        std::error_code ec;
        const fs::path resolved = fs::weakly_canonical(fs::absolute(root, ec), ec);
        if (!ec && !resolved.empty()) root_keys_.push_back(without_trailing_slash(lower_text(resolved.string())));
    }
#endif
    root_keys_known_ = true;
}

void Platform::scan_locked() {
    // The roots are resolved again at each scan: a link on the way may change like any file.
    refresh_root_keys_locked();
    OpenFileFilter wanted;
    for (const auto& key : root_keys_) wanted.add_tree(key);
    // Files outside the roots stay in the scans while they are asked about.
    for (auto it = outside_.begin(); it != outside_.end();) {
        if (it->second.scanned && !it->second.asked) {
            it = outside_.erase(it);
            continue;
        }
        it->second.scanned = true;
        it->second.asked = false;
        wanted.add_file(it->first);
        ++it;
    }
    // The scan runs under the lock: two threads never scan at once.
    lsof_.reset();
    resolved_.reset();
    {
        const std::unordered_set<std::string> found = os_ref().list_open_files(wanted);
        auto kept = std::make_unique<ArenaTextSet>();
        for (const auto& path : found) kept->insert(path);
        lsof_ = std::move(kept);
    }
    ++scans_;
    last_load_ = clock().now();
}

bool Platform::below_roots_locked(const std::string& key) {
    if (!root_keys_known_) refresh_root_keys_locked();
    for (const auto& root : root_keys_) {
        if (key.size() > root.size() && key.starts_with(root) && (root.back() == '/' || key[root.size()] == '/')) {
            return true;
        }
    }
    return false;
}

#ifndef _WIN32
std::string Platform::resolved_form(const fs::path& fpath, const std::string& given) {
    {
        std::lock_guard<std::mutex> guard(mutex_);
        if (resolved_) {
            if (const std::string_view* known = resolved_->find(fpath.string())) return std::string(*known);
        }
    }
    // Resolving stays outside the lock.
    std::error_code ec;
    const fs::path resolved = fs::weakly_canonical(fs::absolute(fpath, ec), ec);
    std::string alt;
    if (!ec && !resolved.empty()) {
        alt = lower_text(resolved.string());
        if (alt == given) alt.clear();
    }
    std::lock_guard<std::mutex> guard(mutex_);
    if (!resolved_) resolved_ = std::make_unique<ArenaTextMap>();
    resolved_->set(fpath.string(), alt);
    return alt;
}
#endif

bool Platform::is_file_locked(const fs::path& fpath, [[maybe_unused]] bool now) {
    OsInterface& o = os_ref();
    if (o.system() == System::windows) return windows_is_file_locked(fpath, o);
#ifdef _WIN32
    return false;  // a Windows build lists no open files of processes
#else
#if defined(__linux__)
    if (OpenTracker* tracker = tracker_.load(std::memory_order_acquire); !now && tracker && o.tracks_opens()) {
        if (auto open = tracker->is_open(fpath)) return *open;
    }
#endif
    // Descriptor targets are absolute with symbolic links resolved; the path as given is
    // looked up, and its resolved form too when that differs.
    const std::string given = lower_text(fpath.string());
    const std::string alt = resolved_form(fpath, given);
    std::lock_guard<std::mutex> guard(mutex_);
    bool rescan = now || timed_out_locked();
    if (!below_roots_locked(given) && (alt.empty() || !below_roots_locked(alt))) {
        for (const std::string* key : {&given, &alt}) {
            if (key->empty()) continue;
            Asked& asked = outside_[*key];
            asked.asked = true;
            if (!asked.scanned) rescan = true;  // not in the last scan: scanned now
        }
    }
    if (rescan) scan_locked();
    return lsof_ && (lsof_->contains(given) || (!alt.empty() && lsof_->contains(alt)));
#endif
}

const std::string& Platform::get_name() {
    static const Cached<std::string> name = cached([] { return platform_name(os().system()); });
    return name();
}

const std::string& Platform::get_os_version() {
    static const Cached<std::string> version = cached([] { return platform_os_version(os().host_facts()); });
    return version();
}

const std::string& Platform::get_bitness() {
    static const Cached<std::string> bits = cached([] { return std::string(is_64bits() ? uc::BITS_64 : uc::BITS_32); });
    return bits();
}

// ---- Allocator --------------------------------------------------------------------------------

void release_free_memory() {
#if defined(__GLIBC__)
    ::malloc_trim(0);
#endif
}

namespace {

// The process's resident anonymous memory, in bytes (resident less file-backed pages); 0 when
// it cannot be read, or where there is no /proc/self/statm.
[[maybe_unused]] std::size_t resident_anonymous() {
#if defined(__linux__)
    static const long page = ::sysconf(_SC_PAGESIZE);
    const int fd = ::open("/proc/self/statm", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    char text[128];
    const ssize_t n = ::read(fd, text, sizeof text - 1);
    ::close(fd);
    if (n <= 0) return 0;
    text[n] = '\0';
    unsigned long size = 0, resident = 0, shared = 0;
    if (std::sscanf(text, "%lu %lu %lu", &size, &resident, &shared) != 3 || resident < shared) return 0;
    return static_cast<std::size_t>(resident - shared) * static_cast<std::size_t>(page);
#else
    return 0;
#endif
}

}  // namespace

bool release_free_memory_when_grown() {
#if defined(__GLIBC__)
#if __GLIBC_PREREQ(2, 33)
    // Two counts, each against its value after the last return or the least seen since (reuse
    // lowers them): the free bytes below the top of the heaps (the top itself is trimmed as it
    // grows), and the resident anonymous memory. The second catches free memory that came back
    // into use and was freed again: the free bytes are then the same as after the return, but
    // their pages are resident again.
    constexpr std::size_t NONE = static_cast<std::size_t>(-1);
    static std::atomic<std::size_t> base_free{NONE};
    static std::atomic<std::size_t> base_resident{NONE};
    const auto held_free = [] {
        const struct mallinfo2 info = ::mallinfo2();
        return info.fordblks - std::min(info.fordblks, info.keepcost);
    };
    // Whether `now` is at least FREED_BYTES_TO_RETURN above the least seen, which it lowers.
    const auto grew = [](std::atomic<std::size_t>& least, std::size_t now) {
        const std::size_t seen = least.load(std::memory_order_relaxed);
        if (seen == NONE || now < seen) {
            least.store(now, std::memory_order_relaxed);
            return false;
        }
        return now - seen >= pc::FREED_BYTES_TO_RETURN;
    };
    const bool free_grew = grew(base_free, held_free());
    const bool resident_grew = grew(base_resident, resident_anonymous());
    if (!free_grew && !resident_grew) return false;
    ::malloc_trim(0);
    base_free.store(held_free(), std::memory_order_relaxed);
    base_resident.store(resident_anonymous(), std::memory_order_relaxed);
    return true;
#endif
#endif
    return false;
}

void bound_allocator_caches() {
#if defined(__GLIBC__)
    ::mallopt(M_MMAP_THRESHOLD, static_cast<int>(service_const::MALLOC_MMAP_THRESHOLD_BYTES));
    ::mallopt(M_TRIM_THRESHOLD, static_cast<int>(service_const::MALLOC_TRIM_THRESHOLD_BYTES));
#endif
}

void limit_allocator_arenas() {
#if defined(__GLIBC__)
    ::mallopt(M_ARENA_MAX, static_cast<int>(pc::ALLOCATOR_ARENAS));
#endif
}

// ---- Process-wide Platform --------------------------------------------------------------------

namespace {

std::mutex g_platform_mutex;
std::atomic<Platform*> g_platform{nullptr};
std::vector<std::unique_ptr<Platform>>& platform_store() {
    static auto* store = new std::vector<std::unique_ptr<Platform>>();
    return *store;
}

}  // namespace

Platform& platform_obj() {
    if (Platform* p = g_platform.load(std::memory_order_acquire)) return *p;
    std::lock_guard<std::mutex> guard(g_platform_mutex);
    if (Platform* p = g_platform.load(std::memory_order_acquire)) return *p;
#ifdef _WIN32
    std::vector<fs::path> roots;  // no scans of processes there
#else
    std::vector<fs::path> roots{temp_folder_path()};
#endif
    platform_store().push_back(std::make_unique<Platform>(pc::OPEN_FILES_TIMEOUT, nullptr, std::move(roots)));
    g_platform.store(platform_store().back().get(), std::memory_order_release);
    return *platform_store().back();
}

void reset_platform_for_tests() {
    std::lock_guard<std::mutex> guard(g_platform_mutex);
    g_platform.store(nullptr, std::memory_order_release);
}

// ---- Host identity ----------------------------------------------------------------------------

std::string get_user_agent_string() {
    static std::once_flag once;
    static std::string agent;
    std::call_once(once, [] {
        std::string text = build_user_agent(os().host_facts());
        log::info(log::pct(uc::MSG_USER_AGENT, {text}), client_const::CTX_UTIL);
        agent = std::move(text);
    });
    return agent;
}

HostInfo get_host_info() { return build_host_info(os().host_facts()); }

}  // namespace tilvo::util
