// The process-wide parts of the platform seam: the operating system of this build, the
// open-file cache and the host identity asked of it.
#include "util/platform.h"

#include <algorithm>
#include <atomic>
#include <mutex>

#include "const/client_const.h"
#include "const/util_const.h"
#include "log/log.h"
#include "util/clock.h"
#include "util/file_info.h"
#include "util/host.h"
#include "util/memo.h"
#if defined(__linux__)
#include "platform/linux/open_tracker.h"
#endif
#if defined(_WIN32)
#include "platform/windows/os_windows.h"
#elif defined(__APPLE__)
#include "platform/mac/os_mac.h"
#endif

namespace tilvo::util {

namespace uc = util_const;

// ---- OsInterface defaults ---------------------------------------------------------------------

std::vector<fs::path> OsInterface::list_folder(const fs::path& folder) {
    std::vector<fs::path> entries;
    for (const auto& entry : fs::directory_iterator(folder)) entries.push_back(entry.path().filename());
    return entries;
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

Platform::Platform(double timeout, std::shared_ptr<OsInterface> os) : timeout_(timeout), os_(std::move(os)) {}

Platform::~Platform() = default;

void Platform::watch_folders(const std::vector<fs::path>& folders) {
#if defined(__linux__)
    if (!os_ref().tracks_opens()) return;
    std::call_once(tracker_once_, [this] {
        tracker_owner_ = std::make_unique<OpenTracker>();
        tracker_.store(tracker_owner_.get(), std::memory_order_release);
    });
    OpenTracker* tracker = tracker_.load(std::memory_order_acquire);
    tracker->watch_folders(folders);
    tracker->update();
#else
    (void)folders;
#endif
}

OsInterface& Platform::os_ref() const { return os_ ? *os_ : util::os(); }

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
    if (!timed_out_locked()) return;
    // The scan runs under the lock: two threads never scan at once.
    std::unordered_set<std::string> fresh = os_ref().list_open_files();
    lsof_ = std::move(fresh);
    resolved_.clear();
    last_load_ = clock().now();
}

bool Platform::is_file_locked(const fs::path& fpath) {
    OsInterface& o = os_ref();
    if (o.system() == System::windows) return windows_is_file_locked(fpath, o);
#ifdef _WIN32
    return false;  // a Windows build lists no open files of processes
#else
#if defined(__linux__)
    if (OpenTracker* tracker = tracker_.load(std::memory_order_acquire); tracker && o.tracks_opens()) {
        if (auto open = tracker->is_open(fpath)) return *open;
    }
#endif
    load();
    // Descriptor targets are absolute with symbolic links resolved; the path as given is
    // looked up, and its resolved form too when that differs.
    const std::string given = lower_text(fpath.string());
    {
        std::lock_guard<std::mutex> guard(mutex_);
        if (lsof_.count(given)) return true;
        auto it = resolved_.find(fpath.string());
        if (it != resolved_.end()) return !it->second.empty() && lsof_.count(it->second) > 0;
    }
    std::error_code ec;
    const fs::path resolved = fs::weakly_canonical(fs::absolute(fpath, ec), ec);
    std::string alt;
    if (!ec && !resolved.empty()) {
        alt = lower_text(resolved.string());
        if (alt == given) alt.clear();
    }
    std::lock_guard<std::mutex> guard(mutex_);
    resolved_[fpath.string()] = alt;
    return !alt.empty() && lsof_.count(alt) > 0;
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
    platform_store().push_back(std::make_unique<Platform>());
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
