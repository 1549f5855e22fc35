#include "platform/linux/open_tracker.h"

#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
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
                                     // Changes of a file's content or status, and new names: they
                                     // count for the folder, nothing more.
                                     | IN_MODIFY | IN_ATTRIB | IN_CREATE
                                     // The folder itself renamed: its events no longer name the
                                     // paths it was watched under.
                                     | IN_MOVE_SELF
                                     // A file unlinked (or renamed over) while open reports no more
                                     // closes: its descriptors no longer name the path.
                                     | IN_EXCL_UNLINK;

std::string_view folder_of(std::string_view key) {
    const auto slash = key.rfind('/');
    return slash == std::string_view::npos ? std::string_view() : key.substr(0, slash);
}

std::size_t found_in(const std::unordered_map<std::string, std::size_t>& fresh, const std::string& key) {
    auto f = fresh.find(key);
    return f == fresh.end() ? 0 : f->second;
}

}  // namespace

OpenTracker::OpenTracker(Scanner scan)
    : scan_(scan ? std::move(scan)
                 : Scanner([](const OpenFileFilter& wanted) { return scan_proc_open_counts(pc::PROC_ROOT, wanted); })) {
    fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd_ < 0) {
        log::warn(log::pct(pc::MSG_OPEN_TRACKER_NO_WATCH, {"inotify", std::strerror(errno)}), client_const::CTX_UTIL);
    }
}

OpenTracker::~OpenTracker() {
    if (fd_ >= 0) ::close(fd_);
}

std::string OpenTracker::normal_folder(const fs::path& folder) {
    return without_trailing_slash(folder.lexically_normal().string());
}

std::string OpenTracker::resolve_folder(const fs::path& folder) {
    std::error_code ec;
    fs::path resolved = fs::weakly_canonical(fs::absolute(folder, ec), ec);
    if (ec || resolved.empty()) resolved = folder.lexically_normal();
    return without_trailing_slash(resolved.string());
}

int OpenTracker::watch_of_locked(const std::string& given) const {
    const std::string lowered = lower_text(given);
    if (auto it = wd_of_folder_.find(lowered); it != wd_of_folder_.end()) return it->second;
    if (auto it = alias_wd_.find(given); it != alias_wd_.end()) return it->second;
    return -1;
}

void OpenTracker::watch_folders(const std::vector<fs::path>& folders) {
    if (fd_ < 0) return;
    // Resolving paths stays outside the lock.
    struct Wanted {
        std::string given, resolved, key;
    };
    std::vector<Wanted> wanted;
    for (const auto& f : folders) {
        std::string given = normal_folder(f);
        {
            std::lock_guard<std::mutex> guard(mutex_);
            if (watch_of_locked(given) >= 0) continue;
            if (unwatchable_.count(given)) continue;  // tried once and logged: left to the scan
        }
        std::string resolved = resolve_folder(f);
        std::string key = lower_text(resolved);
        wanted.push_back({std::move(given), std::move(resolved), std::move(key)});
    }
    if (wanted.empty()) return;
    std::lock_guard<std::mutex> guard(mutex_);
    for (auto& [given, resolved, key] : wanted) {
        int wd = -1;
        if (auto known = wd_of_folder_.find(key); known != wd_of_folder_.end()) {
            wd = known->second;
        } else {
            wd = ::inotify_add_watch(fd_, resolved.c_str(), WATCH_MASK);
            if (wd < 0) {
                log::warn(log::pct(pc::MSG_OPEN_TRACKER_NO_WATCH, {resolved, std::strerror(errno)}),
                          client_const::CTX_UTIL);
                unwatchable_.insert(given);
                continue;
            }
            auto [slot, added] = folder_of_wd_.try_emplace(wd, key);
            if (added) {
                wd_of_folder_.emplace(slot->second, wd);
                events_[wd] = std::make_shared<FolderEvents>();  // counts once seeded
                // Descriptions opened before the watch: the next scan seeds the folder.
                unseeded_.insert(wd);
            }
        }
        if (lower_text(given) != key) alias_wd_[given] = wd;
    }
}

void OpenTracker::forget_folder_locked(int wd) {
    auto it = folder_of_wd_.find(wd);
    if (it == folder_of_wd_.end()) return;
    const std::string folder = it->second;
    const auto in_folder = [&folder](const std::string& key) { return folder_of(key) == folder; };
    std::erase_if(counts_, [&](const auto& c) { return in_folder(c.first); });
    std::erase_if(dirty_, in_folder);
    std::erase_if(opened_, in_folder);
    std::erase_if(alias_wd_, [wd](const auto& a) { return a.second == wd; });
    unseeded_.erase(wd);
    if (auto e = events_.find(wd); e != events_.end()) {
        e->second->stop();  // for good: whoever follows it looks again
        events_.erase(e);
    }
    wd_of_folder_.erase(folder);
    folder_of_wd_.erase(it);
}

void OpenTracker::unwatch_folders(const std::vector<fs::path>& folders) {
    if (fd_ < 0) return;
    std::lock_guard<std::mutex> guard(mutex_);
    for (const auto& f : folders) {
        const std::string given = normal_folder(f);
        unwatchable_.erase(given);
        const int wd = watch_of_locked(given);
        if (wd < 0) continue;
        // The watch's own IN_IGNORED event then names a watch that is no longer known.
        ::inotify_rm_watch(fd_, wd);
        forget_folder_locked(wd);
    }
}

void OpenTracker::drain_locked(Touched* touched) {
    alignas(struct inotify_event) char buf[pc::OPEN_TRACKER_EVENT_BUFFER];
    // Only the events queued when the drain begins: a process that opens and closes a file
    // without pause would otherwise keep the queue from ever running dry.
    int queued = 0;
    if (::ioctl(fd_, FIONREAD, &queued) != 0) queued = 0;
    for (long left = queued; left > 0;) {
        const ssize_t n = ::read(fd_, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            return;  // EAGAIN: the queue is empty
        }
        if (n == 0) return;
        left -= n;
        for (ssize_t off = 0; off < n;) {
            const auto* ev = reinterpret_cast<const struct inotify_event*>(buf + off);
            off += static_cast<ssize_t>(sizeof(struct inotify_event) + ev->len);
            if (ev->mask & IN_Q_OVERFLOW) {
                // Events were lost: any file of any folder may have changed.
                overflowed_ = true;
                for (auto& [wd, events] : events_) events->bump();
                continue;
            }
            auto it = folder_of_wd_.find(ev->wd);
            if (it == folder_of_wd_.end()) continue;
            if (ev->mask & IN_IGNORED) {
                // The folder is gone: its files fall back to the caller's scan.
                forget_folder_locked(ev->wd);
                continue;
            }
            if (ev->mask & IN_MOVE_SELF) {
                // Renamed: its files fall back to the caller's scan, like a folder that is gone.
                ::inotify_rm_watch(fd_, ev->wd);
                forget_folder_locked(ev->wd);
                continue;
            }
            if (ev->len == 0 || ev->name[0] == '\0') continue;  // the folder itself
            if (auto e = events_.find(ev->wd); e != events_.end()) e->second->bump();
            if (!(ev->mask & (IN_OPEN | IN_CLOSE_WRITE | IN_CLOSE_NOWRITE | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE))) {
                continue;  // a write, an attribute change or a new name: open counts stay
            }
            const std::string key = it->second + "/" + lower_text(ev->name);
            if (ev->mask & IN_OPEN) {
                ++counts_[key];
                opened_.insert(key);
                if (touched) ++(*touched)[key];
            } else if (ev->mask & (IN_CLOSE_WRITE | IN_CLOSE_NOWRITE)) {
                // The queue merges an event equal to the one before it that is still unread, so
                // two opens or two closes may arrive as one, and a descriptor shared by forked
                // processes closes once for all of them: a count from events alone can be off
                // either way. Only the close of the one descriptor that the last scan found,
                // with no open since, is certain; any other close is settled by a scan.
                auto c = counts_.find(key);
                const bool certain = c != counts_.end() && c->second == 1 && !opened_.count(key) &&
                                     !dirty_.count(key) && !touched;
                if (c != counts_.end() && c->second > 0) --c->second;
                if (!certain) dirty_.insert(key);
                if (touched) touched->try_emplace(key, 0);
            } else if (ev->mask & (IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE)) {
                // The descriptors that named this path may name another one now.
                dirty_.insert(key);
                if (touched) touched->try_emplace(key, 0);
            }
        }
    }
}

void OpenTracker::rescan_locked(const std::unordered_set<std::string>* only) {
    overflowed_ = false;
    // Only the files of the watched folders are kept: the scan allocates nothing for the others.
    OpenFileFilter wanted;
    wanted.add_folder_test([this](std::string_view folder) { return wd_of_folder_.count(folder) > 0; });
    std::unordered_map<std::string, std::size_t> fresh = scan_(wanted);
    ++scans_;
    // What the answers were: a folder with a file whose count the scan changes counts that.
    const std::unordered_map<std::string, std::size_t> before = counts_;
    // Events queued while the scan ran may or may not be in it.
    Touched touched;
    drain_locked(&touched);
    if (only) {
        for (const auto& key : *only) {
            counts_[key] = found_in(fresh, key);
            dirty_.erase(key);
            opened_.erase(key);
        }
    } else {
        counts_.clear();
        for (auto& [path, n] : fresh) {
            if (wd_of_folder_.count(folder_of(path))) counts_[path] = n;
        }
        dirty_.clear();
        opened_.clear();
        unseeded_.clear();
        for (auto& [wd, events] : events_) events->follow();
        last_full_ = clock().now();
    }
    // A name touched meanwhile counts as open when the scan found it or an open came after,
    // until the next update's scan settles it.
    for (const auto& [key, opens] : touched) {
        counts_[key] = std::max(found_in(fresh, key), opens);
        dirty_.insert(key);
    }
    std::erase_if(counts_, [](const auto& c) { return c.second == 0; });
    for (const auto& [key, n] : counts_) {
        if (found_in(before, key) != n) bump_folder_of_locked(key);
    }
    for (const auto& [key, n] : before) {
        if (!counts_.count(key)) bump_folder_of_locked(key);
    }
}

void OpenTracker::bump_folder_of_locked(std::string_view key) {
    auto wd = wd_of_folder_.find(folder_of(key));
    if (wd == wd_of_folder_.end()) return;
    if (auto e = events_.find(wd->second); e != events_.end()) e->second->bump();
}

void OpenTracker::update() {
    if (fd_ < 0) return;
    std::lock_guard<std::mutex> guard(mutex_);
    if (folder_of_wd_.empty()) return;
    drain_locked(nullptr);
    const bool full = overflowed_ || !unseeded_.empty() || !last_full_ ||
                      clock().now() - *last_full_ >= pc::OPEN_TRACKER_RESYNC;
    if (full) {
        rescan_locked(nullptr);
    } else if (!dirty_.empty()) {
        const std::unordered_set<std::string> only = std::move(dirty_);
        dirty_.clear();
        rescan_locked(&only);
    }
}

namespace {

// Whether `folder` is absolute and already in its normal form (no empty, "." or ".." parts, no
// trailing "/"), as the paths of the watched files are: then it needs no normalising.
bool plain_folder(std::string_view folder) {
    if (folder.empty() || folder.front() != '/') return false;
    if (folder.size() == 1) return true;
    if (folder.back() == '/') return false;
    for (std::size_t i = 0; i < folder.size();) {
        const std::size_t end = std::min(folder.find('/', i + 1), folder.size());
        const std::string_view part = folder.substr(i + 1, end - i - 1);
        if (part.empty() || part == "." || part == "..") return false;
        i = end;
    }
    return true;
}

}  // namespace

std::optional<bool> OpenTracker::is_open(const fs::path& file) {
    // Asked once a tick for every watched file: the plain case costs one lower-cased key.
    const std::string& text = file.native();
    const auto slash = text.rfind('/');
    const std::string_view folder =
        slash == std::string::npos ? std::string_view() : std::string_view(text).substr(0, slash == 0 ? 1 : slash);
    const std::string_view name = slash == std::string::npos ? std::string_view(text) : std::string_view(text).substr(slash + 1);
    std::string key;
    std::string given;
    if (plain_folder(folder)) {
        lower_text_into(folder, key);
    } else {
        given = normal_folder(file.parent_path());
        key = lower_text(given);
    }
    std::lock_guard<std::mutex> guard(mutex_);
    int wd = -1;
    if (auto it = wd_of_folder_.find(key); it != wd_of_folder_.end()) {
        wd = it->second;
    } else {
        if (given.empty()) given = std::string(folder);
        auto alias = alias_wd_.find(given);
        if (alias == alias_wd_.end()) return std::nullopt;
        wd = alias->second;
        key = folder_of_wd_.at(wd);
    }
    if (unseeded_.count(wd)) return std::nullopt;
    key += '/';
    key += lower_text(name);
    auto c = counts_.find(key);
    return c != counts_.end() && c->second > 0;
}

std::optional<std::uint64_t> OpenTracker::folder_changes(const fs::path& folder) {
    const auto events = folder_events(folder);
    return events ? events->count() : std::nullopt;
}

std::shared_ptr<const FolderEvents> OpenTracker::folder_events(const fs::path& folder) {
    const std::string given = normal_folder(folder);
    std::lock_guard<std::mutex> guard(mutex_);
    const int wd = watch_of_locked(given);
    if (wd < 0) return nullptr;
    auto e = events_.find(wd);
    return e == events_.end() ? nullptr : e->second;
}

std::size_t OpenTracker::scans() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return scans_;
}

std::size_t OpenTracker::folders() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return folder_of_wd_.size();
}

}  // namespace tilvo::util
