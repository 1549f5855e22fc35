#include "platform/linux/open_tracker.h"

#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "const/client_const.h"
#include "const/path_const.h"
#include "log/log.h"
#include "util/clock.h"
#include "util/file_info.h"
#include "util/platform.h"

namespace tilvo::util {

namespace pc = path_const;

namespace {

constexpr std::uint32_t WATCH_MASK = IN_OPEN | IN_CLOSE_WRITE | IN_CLOSE_NOWRITE | IN_MOVED_FROM | IN_MOVED_TO |
                                     IN_DELETE | IN_ONLYDIR
                                     // A file unlinked (or renamed over) while open reports no more
                                     // closes: its descriptors no longer name the path.
                                     | IN_EXCL_UNLINK;

std::string folder_of(const std::string& key) {
    const auto slash = key.rfind('/');
    return slash == std::string::npos ? std::string() : key.substr(0, slash);
}

}  // namespace

OpenTracker::OpenTracker(Scanner scan) : scan_(scan ? std::move(scan) : Scanner([] { return scan_proc_open_counts(); })) {
    fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd_ < 0) {
        log::warn(log::pct(pc::MSG_OPEN_TRACKER_NO_WATCH, {"inotify", std::strerror(errno)}), client_const::CTX_UTIL);
    }
}

OpenTracker::~OpenTracker() {
    if (fd_ >= 0) ::close(fd_);
}

std::string OpenTracker::resolve_folder(const fs::path& folder) {
    std::error_code ec;
    fs::path resolved = fs::weakly_canonical(fs::absolute(folder, ec), ec);
    if (ec || resolved.empty()) resolved = folder.lexically_normal();
    std::string s = resolved.string();
    while (s.size() > 1 && s.back() == '/') s.pop_back();
    return s;
}

void OpenTracker::watch_folders(const std::vector<fs::path>& folders) {
    if (fd_ < 0) return;
    // Resolving paths stays outside the lock.
    struct Wanted {
        std::string given, resolved, key;
    };
    std::vector<Wanted> wanted;
    for (const auto& f : folders) {
        std::string given = f.lexically_normal().string();
        while (given.size() > 1 && given.back() == '/') given.pop_back();
        {
            std::lock_guard<std::mutex> guard(mutex_);
            auto known = folder_key_.find(given);
            if (known != folder_key_.end() && wd_of_folder_.count(known->second)) continue;
            if (unwatchable_.count(given)) continue;  // tried once and logged: left to the scan
        }
        std::string resolved = resolve_folder(f);
        std::string key = lower_text(resolved);
        wanted.push_back({std::move(given), std::move(resolved), std::move(key)});
    }
    if (wanted.empty()) return;
    std::lock_guard<std::mutex> guard(mutex_);
    bool added = false;
    for (const auto& [given, resolved, key] : wanted) {
        folder_key_[given] = key;
        if (wd_of_folder_.count(key)) continue;
        const int wd = ::inotify_add_watch(fd_, resolved.c_str(), WATCH_MASK);
        if (wd < 0) {
            log::warn(log::pct(pc::MSG_OPEN_TRACKER_NO_WATCH, {resolved, std::strerror(errno)}), client_const::CTX_UTIL);
            unwatchable_.insert(given);
            continue;
        }
        folder_of_wd_[wd] = key;
        wd_of_folder_[key] = wd;
        added = true;
    }
    // Descriptions opened before the watch: one scan for every folder just added.
    if (added) {
        drain_locked(nullptr);
        rescan_locked(nullptr);
    }
}

void OpenTracker::drain_locked(std::unordered_set<std::string>* touched) {
    alignas(struct inotify_event) char buf[pc::OPEN_TRACKER_EVENT_BUFFER];
    for (;;) {
        const ssize_t n = ::read(fd_, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            return;  // EAGAIN: the queue is empty
        }
        if (n == 0) return;
        for (ssize_t off = 0; off < n;) {
            const auto* ev = reinterpret_cast<const struct inotify_event*>(buf + off);
            off += static_cast<ssize_t>(sizeof(struct inotify_event) + ev->len);
            if (ev->mask & IN_Q_OVERFLOW) {
                overflowed_ = true;
                continue;
            }
            auto it = folder_of_wd_.find(ev->wd);
            if (it == folder_of_wd_.end()) continue;
            if (ev->mask & IN_IGNORED) {
                // The folder is gone: its files fall back to the caller's scan.
                const std::string folder = it->second;
                wd_of_folder_.erase(folder);
                folder_of_wd_.erase(it);
                for (auto c = counts_.begin(); c != counts_.end();) {
                    c = folder_of(c->first) == folder ? counts_.erase(c) : std::next(c);
                }
                continue;
            }
            if (ev->len == 0 || ev->name[0] == '\0') continue;  // the folder itself
            const std::string key = it->second + "/" + lower_text(ev->name);
            if (touched) touched->insert(key);
            if (ev->mask & IN_OPEN) {
                ++counts_[key];
            } else if (ev->mask & (IN_CLOSE_WRITE | IN_CLOSE_NOWRITE)) {
                // The queue merges an event equal to the one before it that is still unread, so
                // two opens or two closes may arrive as one: a count from events alone can be off
                // either way. A close is therefore settled by a scan of the names it touched.
                auto c = counts_.find(key);
                if (c != counts_.end() && c->second > 0) --c->second;
                dirty_.insert(key);
            } else if (ev->mask & (IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE)) {
                // The descriptors that named this path may name another one now.
                dirty_.insert(key);
            }
        }
    }
}

void OpenTracker::rescan_locked(const std::unordered_set<std::string>* only) {
    overflowed_ = false;
    std::unordered_map<std::string, std::size_t> fresh = scan_();
    ++scans_;
    // Events queued while the scan ran may or may not be in it: their names are scanned again.
    std::unordered_set<std::string> touched;
    drain_locked(&touched);
    if (only) {
        for (const auto& key : *only) {
            auto f = fresh.find(key);
            counts_[key] = f == fresh.end() ? 0 : f->second;
        }
        for (const auto& key : *only) dirty_.erase(key);
    } else {
        counts_.clear();
        for (auto& [path, n] : fresh) {
            if (wd_of_folder_.count(folder_of(path))) counts_[path] = n;
        }
        dirty_.clear();
        last_full_ = clock().now();
    }
    for (const auto& key : touched) {
        auto f = fresh.find(key);
        counts_[key] = f == fresh.end() ? 0 : f->second;
        dirty_.insert(key);
    }
}

void OpenTracker::update() {
    if (fd_ < 0) return;
    std::lock_guard<std::mutex> guard(mutex_);
    if (wd_of_folder_.empty()) return;
    drain_locked(nullptr);
    for (std::size_t pass = 0; pass < pc::OPEN_TRACKER_SETTLE_PASSES; ++pass) {
        const bool resync = overflowed_ || !last_full_ || clock().now() - *last_full_ >= pc::OPEN_TRACKER_RESYNC;
        if (resync) {
            rescan_locked(nullptr);
        } else if (!dirty_.empty()) {
            const std::unordered_set<std::string> only = dirty_;
            rescan_locked(&only);
        } else {
            break;
        }
    }
}

std::optional<bool> OpenTracker::is_open(const fs::path& file) {
    std::string given = file.parent_path().lexically_normal().string();
    while (given.size() > 1 && given.back() == '/') given.pop_back();
    std::lock_guard<std::mutex> guard(mutex_);
    auto f = folder_key_.find(given);
    if (f == folder_key_.end() || !wd_of_folder_.count(f->second)) return std::nullopt;
    auto c = counts_.find(f->second + "/" + lower_text(file.filename().string()));
    return c != counts_.end() && c->second > 0;
}

std::size_t OpenTracker::scans() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return scans_;
}

}  // namespace tilvo::util
