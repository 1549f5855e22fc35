#include "platform/linux/open_tracker.h"

#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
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

std::string_view name_of(std::string_view key) { return key.substr(key.rfind('/') + 1); }

std::size_t found_in(const std::unordered_map<std::string, std::size_t>& fresh, const std::string& key) {
    auto f = fresh.find(key);
    return f == fresh.end() ? 0 : f->second;
}

std::uint32_t count_of(std::size_t n) {
    return static_cast<std::uint32_t>(std::min<std::size_t>(n, std::numeric_limits<std::uint32_t>::max()));
}

// A folder's key, and the names of its files that have an open count or a flag, each in an
// allocation of just its size: the key's made with the folder, the names' made with the first
// name and dropped with the last (a folder mostly has no such name, or one). Two blocks, so that
// a folder's first name leaves the key where it is: moving it would leave a gap of the key's
// size in the heap for every folder that a scan finds a file open in.
//   key:   [u32 key length][key]
//   names: [u32 size] then for each name [u32 count][u16 length][u8 flags][name].
class FolderNames {
public:
    static constexpr std::uint8_t OPENED = 1;  // opened since its last scan
    static constexpr std::uint8_t DIRTY = 2;   // to rescan
    struct Name {
        std::string_view name;
        std::uint32_t count = 0;
        std::uint8_t flags = 0;
    };

    FolderNames() = default;
    explicit FolderNames(std::string_view key) {
        key_ = std::make_unique_for_overwrite<char[]>(KEY_HEAD + key.size());
        const auto length = static_cast<std::uint32_t>(key.size());
        std::memcpy(key_.get(), &length, 4);
        std::memcpy(key_.get() + KEY_HEAD, key.data(), key.size());
    }

    // False once released.
    bool held() const { return key_ != nullptr; }
    std::string_view key() const {
        if (!key_) return std::string_view();
        std::uint32_t length;
        std::memcpy(&length, key_.get(), 4);
        return std::string_view(key_.get() + KEY_HEAD, length);
    }

    std::optional<Name> find(std::string_view name) const {
        const std::size_t at = locate(name);
        if (at == NONE) return std::nullopt;
        return name_at(at);
    }

    // Sets a name's count and flags; a name left with neither is dropped. A name longer than
    // any file name can be is not kept.
    void set(std::string_view name, std::uint32_t count, std::uint8_t flags) {
        const std::size_t at = locate(name);
        const bool keep = count != 0 || flags != 0;
        if (at != NONE && keep) {
            put32(at, count);
            names_[at + 6] = static_cast<char>(flags);
        } else if (at != NONE) {
            splice(at, ENTRY + name.size(), 0);
        } else if (keep && key_ && name.size() <= std::numeric_limits<std::uint16_t>::max()) {
            char* entry = splice(size(), 0, ENTRY + name.size());
            const auto len = static_cast<std::uint16_t>(name.size());
            std::memcpy(entry, &count, 4);
            std::memcpy(entry + 4, &len, 2);
            entry[6] = static_cast<char>(flags);
            std::memcpy(entry + ENTRY, name.data(), name.size());
        }
    }

    // Calls `change(name, count, flags)` with each name's count and flags to change; the names
    // left with neither are dropped at the end, in one go.
    template <class Change>
    void update_each(Change&& change) {
        std::size_t dropped = 0;
        for (std::size_t at = HEAD; at < size(); at = next(at)) {
            Name n = name_at(at);
            change(n.name, n.count, n.flags);
            put32(at, n.count);
            names_[at + 6] = static_cast<char>(n.flags);
            if (n.count == 0 && n.flags == 0) dropped += ENTRY + n.name.size();
        }
        if (dropped == 0) return;
        const std::size_t kept_size = size() - dropped;
        if (kept_size == HEAD) {
            names_.reset();
            return;
        }
        auto kept = std::make_unique_for_overwrite<char[]>(kept_size);
        std::size_t out = HEAD;
        for (std::size_t at = HEAD; at < size(); at = next(at)) {
            const Name n = name_at(at);
            if (n.count == 0 && n.flags == 0) continue;
            std::memcpy(kept.get() + out, names_.get() + at, next(at) - at);
            out += next(at) - at;
        }
        names_ = std::move(kept);
        put32(0, static_cast<std::uint32_t>(out));
    }

private:
    static constexpr std::size_t KEY_HEAD = 4;
    static constexpr std::size_t HEAD = 4;
    static constexpr std::size_t ENTRY = 7;
    static constexpr std::size_t NONE = std::numeric_limits<std::size_t>::max();

    std::uint32_t get32(std::size_t at) const {
        std::uint32_t v;
        std::memcpy(&v, names_.get() + at, 4);
        return v;
    }
    void put32(std::size_t at, std::uint32_t v) { std::memcpy(names_.get() + at, &v, 4); }
    // The names' block size; without a block, that of an empty one.
    std::size_t size() const { return names_ ? get32(0) : HEAD; }
    std::size_t name_size(std::size_t at) const {
        std::uint16_t len;
        std::memcpy(&len, names_.get() + at + 4, 2);
        return len;
    }
    std::size_t next(std::size_t at) const { return at + ENTRY + name_size(at); }
    Name name_at(std::size_t at) const {
        return {std::string_view(names_.get() + at + ENTRY, name_size(at)), get32(at),
                static_cast<std::uint8_t>(names_[at + 6])};
    }
    std::size_t locate(std::string_view name) const {
        for (std::size_t at = HEAD; at < size(); at = next(at)) {
            if (std::string_view(names_.get() + at + ENTRY, name_size(at)) == name) return at;
        }
        return NONE;
    }
    // Replaces `drop` bytes at `at` by a gap of `add` bytes, in a block of the new size (none
    // when no name is left); returns the gap.
    char* splice(std::size_t at, std::size_t drop, std::size_t add) {
        const std::size_t old_size = size();
        const std::size_t new_size = old_size - drop + add;
        if (new_size == HEAD) {
            names_.reset();
            return nullptr;
        }
        auto next_data = std::make_unique_for_overwrite<char[]>(new_size);
        if (names_) {
            std::memcpy(next_data.get(), names_.get(), at);
            std::memcpy(next_data.get() + at + add, names_.get() + at + drop, old_size - at - drop);
        }
        names_ = std::move(next_data);
        put32(0, static_cast<std::uint32_t>(new_size));
        return names_.get() + at;
    }

    std::unique_ptr<char[]> key_;
    std::unique_ptr<char[]> names_;
};

}  // namespace

struct OpenTracker::Folder {
    FolderEvents events;  // counts once seeded: a folder is seeded when its events are followed
    FolderNames names;
    int wd;
    std::uint32_t dirty = 0;  // its names to rescan

    Folder(int watch, std::string_view key) : names(key), wd(watch) {}
    bool seeded() const { return events.count().has_value(); }
    // Forgotten, and left in the index by watch until the call that forgot it ends.
    bool gone() const { return !names.held(); }
};

namespace {

constexpr std::size_t INDEX_MIN_SLOTS = 16;

std::size_t key_hash(std::string_view key) { return std::hash<std::string_view>()(key); }

}  // namespace

OpenTracker::Folder* OpenTracker::FolderIndex::find(std::string_view key) const {
    if (slots_.empty()) return nullptr;
    const std::size_t mask = slots_.size() - 1;
    // Never full: a free slot ends every run.
    for (std::size_t i = key_hash(key) & mask;; i = (i + 1) & mask) {
        Folder* f = slots_[i];
        if (!f || f->names.key() == key) return f;
    }
}

void OpenTracker::FolderIndex::place(Folder* folder) {
    const std::size_t mask = slots_.size() - 1;
    std::size_t i = key_hash(folder->names.key()) & mask;
    while (slots_[i]) i = (i + 1) & mask;
    slots_[i] = folder;
}

void OpenTracker::FolderIndex::rehash(std::size_t slots) {
    std::vector<Folder*> old(slots, nullptr);
    old.swap(slots_);
    for (Folder* f : old) {
        if (f) place(f);
    }
}

void OpenTracker::FolderIndex::insert(Folder* folder) {
    if ((size_ + 1) * 2 > slots_.size()) rehash(std::max(INDEX_MIN_SLOTS, slots_.size() * 2));
    place(folder);
    ++size_;
}

void OpenTracker::FolderIndex::erase(const Folder* folder) {
    if (slots_.empty()) return;
    const std::size_t mask = slots_.size() - 1;
    std::size_t gap = key_hash(folder->names.key()) & mask;
    while (slots_[gap] != folder) {
        if (!slots_[gap]) return;
        gap = (gap + 1) & mask;
    }
    // Close the gap: each later folder of the run moves into it unless the slot its key hashes
    // to lies after the gap (within the run, cyclically), where a look-up would stop short.
    for (std::size_t j = (gap + 1) & mask; slots_[j]; j = (j + 1) & mask) {
        const std::size_t home = key_hash(slots_[j]->names.key()) & mask;
        const bool stays = gap <= j ? (gap < home && home <= j) : (gap < home || home <= j);
        if (stays) continue;
        slots_[gap] = slots_[j];
        gap = j;
    }
    slots_[gap] = nullptr;
    --size_;
    if (slots_.size() > INDEX_MIN_SLOTS && size_ * 8 < slots_.size()) rehash(slots_.size() / 2);
}

namespace {

template <class ByWd>
auto wd_position(ByWd& by_wd, int wd) {
    return std::lower_bound(by_wd.begin(), by_wd.end(), wd, [](const auto& f, int w) { return f->wd < w; });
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

OpenTracker::Folder* OpenTracker::folder_of_wd_locked(int wd) const {
    auto it = wd_position(by_wd_, wd);
    return it != by_wd_.end() && (*it)->wd == wd && !(*it)->gone() ? it->get() : nullptr;
}

OpenTracker::Folder* OpenTracker::folder_of_key_locked(std::string_view key) const {
    return by_key_.find(key);
}

OpenTracker::Folder* OpenTracker::watched_locked(const std::string& given) const {
    if (Folder* f = folder_of_key_locked(lower_text(given))) return f;
    if (auto it = alias_wd_.find(given); it != alias_wd_.end()) return folder_of_wd_locked(it->second);
    return nullptr;
}

void OpenTracker::set_name_locked(Folder& folder, std::string_view name, std::uint32_t count, std::uint8_t flags) {
    const auto dirty = [&] {
        const auto n = folder.names.find(name);
        return n && (n->flags & FolderNames::DIRTY);
    };
    const bool dirty_before = dirty();
    folder.names.set(name, count, flags);
    const bool dirty_now = dirty();  // as kept: a name too long to hold is not
    if (dirty_now && !dirty_before) {
        ++folder.dirty;
        ++dirty_;
    } else if (dirty_before && !dirty_now) {
        --folder.dirty;
        --dirty_;
    }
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
            if (watched_locked(given)) continue;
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
        if (const Folder* known = folder_of_key_locked(key)) {
            wd = known->wd;
        } else {
            wd = ::inotify_add_watch(fd_, resolved.c_str(), WATCH_MASK);
            if (wd < 0) {
                log::warn(log::pct(pc::MSG_OPEN_TRACKER_NO_WATCH, {resolved, std::strerror(errno)}),
                          client_const::CTX_UTIL);
                unwatchable_.insert(given);
                continue;
            }
            // Watches come in increasing order, until they wrap around.
            auto at = wd_position(by_wd_, wd);
            if (at == by_wd_.end() || (*at)->wd != wd) {
                at = by_wd_.insert(at, std::make_shared<Folder>(wd, key));
                by_key_.insert(at->get());
                // Descriptions opened before the watch: the next scan seeds the folder.
                ++unseeded_;
            }
        }
        if (lower_text(given) != key) alias_wd_[given] = wd;
    }
}

void OpenTracker::forget_folder_locked(int wd) {
    Folder* found = folder_of_wd_locked(wd);
    if (!found) return;
    Folder& folder = *found;
    dirty_ -= folder.dirty;
    folder.dirty = 0;
    if (!folder.seeded()) --unseeded_;
    std::erase_if(alias_wd_, [wd](const auto& a) { return a.second == wd; });
    folder.events.stop();  // for good: whoever follows it looks again
    by_key_.erase(&folder);
    // Whoever still follows the events keeps the block, not the names.
    folder.names = FolderNames();
    // Out of the index by watch at the end of the call, all at once: a call that forgets many
    // folders moves the rest of the index once.
    forgotten_ = true;
}

void OpenTracker::drop_forgotten_locked() {
    if (!forgotten_) return;
    std::erase_if(by_wd_, [](const auto& f) { return f->gone(); });
    forgotten_ = false;
}

void OpenTracker::unwatch_folders(const std::vector<fs::path>& folders) {
    if (fd_ < 0) return;
    std::lock_guard<std::mutex> guard(mutex_);
    for (const auto& f : folders) {
        const std::string given = normal_folder(f);
        unwatchable_.erase(given);
        const Folder* folder = watched_locked(given);
        if (!folder) continue;
        const int wd = folder->wd;
        // The watch's own IN_IGNORED event then names a watch that is no longer known.
        ::inotify_rm_watch(fd_, wd);
        forget_folder_locked(wd);
    }
    drop_forgotten_locked();
}

void OpenTracker::drain_locked(Touched* touched) {
    static_assert(pc::OPEN_TRACKER_EVENT_BUFFER >= sizeof(struct inotify_event) + NAME_MAX + 1,
                  "a read needs room for one event with the longest name");
    alignas(struct inotify_event) char buf[pc::OPEN_TRACKER_EVENT_BUFFER];
    std::string name;
    std::string key;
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
                for (const auto& f : by_wd_) f->events.bump();
                continue;
            }
            Folder* folder = folder_of_wd_locked(ev->wd);
            if (!folder) continue;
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
            folder->events.bump();
            if (!(ev->mask & (IN_OPEN | IN_CLOSE_WRITE | IN_CLOSE_NOWRITE | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE))) {
                continue;  // a write, an attribute change or a new name: open counts stay
            }
            lower_text_into(std::string_view(ev->name), name);
            const auto was = folder->names.find(name);
            std::uint32_t count = was ? was->count : 0;
            std::uint8_t flags = was ? was->flags : 0;
            if (touched) {
                key.assign(folder->names.key());
                key += '/';
                key += name;
            }
            if (ev->mask & IN_OPEN) {
                if (count < std::numeric_limits<std::uint32_t>::max()) ++count;
                set_name_locked(*folder, name, count, flags | FolderNames::OPENED);
                if (touched) ++(*touched)[key];
            } else if (ev->mask & (IN_CLOSE_WRITE | IN_CLOSE_NOWRITE)) {
                // The queue merges an event equal to the one before it that is still unread, so
                // two opens or two closes may arrive as one, and a descriptor shared by forked
                // processes closes once for all of them: a count from events alone can be off
                // either way. Only the close of the one descriptor that the last scan found,
                // with no open since, is certain; any other close is settled by a scan.
                const bool certain =
                    count == 1 && !(flags & (FolderNames::OPENED | FolderNames::DIRTY)) && !touched;
                if (count > 0) --count;
                set_name_locked(*folder, name, count, certain ? flags : flags | FolderNames::DIRTY);
                if (touched) touched->try_emplace(key, 0);
            } else {
                // Moved or deleted: the descriptors that named this path may name another one now.
                set_name_locked(*folder, name, count, flags | FolderNames::DIRTY);
                if (touched) touched->try_emplace(key, 0);
            }
        }
    }
}

void OpenTracker::rescan_locked(bool full) {
    overflowed_ = false;
    // Only the files of the watched folders are kept: the scan allocates nothing for the others.
    OpenFileFilter wanted;
    wanted.add_folder_test([this](std::string_view folder) { return by_key_.find(folder) != nullptr; });
    const std::unordered_map<std::string, std::size_t> fresh = scan_(wanted);
    ++scans_;
    // Events queued while the scan ran may or may not be in it: settled last.
    Touched touched;
    drain_locked(&touched);
    if (full) {
        for (const auto& f : by_wd_) {
            if (!f->gone()) f->events.follow();
        }
        unseeded_ = 0;
        last_full_ = clock().now();
    }
    // The names known, or only those to rescan, take the scan's count; a folder with a file
    // whose count the scan changes counts that.
    std::string key;
    for (const auto& f : by_wd_) {
        Folder& folder = *f;
        if (!full && folder.dirty == 0) continue;
        bool changed = false;
        folder.names.update_each([&](std::string_view name, std::uint32_t& count, std::uint8_t& flags) {
            if (!full && !(flags & FolderNames::DIRTY)) return;
            key.assign(folder.names.key());
            key += '/';
            key += name;
            const std::uint32_t now = count_of(found_in(fresh, key));
            changed = changed || now != count;
            count = now;
            if (flags & FolderNames::DIRTY) {
                --folder.dirty;
                --dirty_;
            }
            flags = 0;
        });
        if (changed) folder.events.bump();
    }
    if (full) {
        // Files the tracker knew nothing of.
        for (const auto& [path, n] : fresh) {
            Folder* folder = n == 0 ? nullptr : folder_of_key_locked(folder_of(path));
            if (!folder) continue;
            const std::string_view name = name_of(path);
            if (folder->names.find(name)) continue;
            set_name_locked(*folder, name, count_of(n), 0);
            folder->events.bump();
        }
    }
    // A name touched meanwhile counts as open when the scan found it or an open came after,
    // until the next update's scan settles it.
    for (const auto& [path, opens] : touched) {
        Folder* folder = folder_of_key_locked(folder_of(path));
        if (!folder) continue;  // forgotten meanwhile
        const std::string_view name = name_of(path);
        const auto was = folder->names.find(name);
        set_name_locked(*folder, name, count_of(std::max(found_in(fresh, path), opens)),
                        (was ? was->flags : 0) | FolderNames::DIRTY);
        folder->events.bump();
    }
}

void OpenTracker::update() {
    if (fd_ < 0) return;
    std::lock_guard<std::mutex> guard(mutex_);
    if (by_wd_.empty()) return;
    drain_locked(nullptr);
    const bool full = overflowed_ || unseeded_ > 0 || !last_full_ ||
                      clock().now() - *last_full_ >= pc::OPEN_TRACKER_RESYNC;
    if (full || dirty_ > 0) rescan_locked(full);
    drop_forgotten_locked();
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
    const std::string lowered = lower_text(name);
    std::lock_guard<std::mutex> guard(mutex_);
    const Folder* f = folder_of_key_locked(key);
    if (!f) {
        if (given.empty()) given = std::string(folder);
        auto alias = alias_wd_.find(given);
        if (alias == alias_wd_.end()) return std::nullopt;
        f = folder_of_wd_locked(alias->second);
        if (!f) return std::nullopt;
    }
    if (!f->seeded()) return std::nullopt;
    const auto n = f->names.find(lowered);
    return n && n->count > 0;
}

std::optional<std::uint64_t> OpenTracker::folder_changes(const fs::path& folder) {
    const auto events = folder_events(folder);
    return events ? events->count() : std::nullopt;
}

std::shared_ptr<const FolderEvents> OpenTracker::folder_events(const fs::path& folder) {
    const std::string given = normal_folder(folder);
    std::lock_guard<std::mutex> guard(mutex_);
    const Folder* f = watched_locked(given);
    if (!f) return nullptr;
    // The folder's own block: it outlives the watch for whoever still follows it.
    const auto& owner = *wd_position(by_wd_, f->wd);
    return std::shared_ptr<const FolderEvents>(owner, &owner->events);
}

std::size_t OpenTracker::scans() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return scans_;
}

std::size_t OpenTracker::folders() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return by_wd_.size();
}

}  // namespace tilvo::util
