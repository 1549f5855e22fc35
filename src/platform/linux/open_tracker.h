#pragma once
// Which files of the watched folders are open, kept from the kernel's open and close events
// (inotify) instead of scanning every descriptor of every process.
//
// Each watched folder gets a watch for opens, closes, writes, attribute changes, creations,
// renames and deletions; every event of an entry counts for its folder (FolderEvents), so that
// a consumer can leave a file alone while its folder is quiet. The tracker keeps
// a count per path (lower-cased, links resolved, as the scan gives them), seeded by a scan of
// all processes that keeps only the files of the watched folders. An open is taken from its
// event alone, so a file is seen locked at the next update. A close settles the count by
// itself when it ends the only descriptor that the last scan found and no open came since;
// otherwise (the kernel merges equal unread events, so two opens may arrive as one) the name
// is rescanned. So are names renamed or deleted (saves by rename: the old file's descriptors
// no longer name the path), names whose events raced a scan, every name after the event queue
// overflowed, folders not yet seeded, and all of them in a consistency scan at most every
// OPEN_TRACKER_RESYNC seconds. An update runs one scan at most, shared by all of these; names
// whose events came while it ran wait for the next update. Like the scan, the tracker counts
// every process's descriptors, this one's included. Thread-safe.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace tilvo::util {

namespace fs = std::filesystem;

class OpenFileFilter;
class FolderEvents;

class OpenTracker {
public:
    // Path -> descriptors naming it, over all processes, for the paths the filter keeps.
    using Scanner = std::function<std::unordered_map<std::string, std::size_t>(const OpenFileFilter&)>;

    explicit OpenTracker(Scanner scan = {});
    ~OpenTracker();
    OpenTracker(const OpenTracker&) = delete;
    OpenTracker& operator=(const OpenTracker&) = delete;

    // Watches the folders not yet watched; the next update's scan seeds them all. A folder that
    // cannot be watched is logged once and left to the caller's scan.
    void watch_folders(const std::vector<fs::path>& folders);
    // Stops watching these folders; their files are left to the caller's scan.
    void unwatch_folders(const std::vector<fs::path>& folders);
    // Reads the queued events and runs the one scan, if any, that they and the new folders need.
    void update();
    // Whether some process holds `file` open, after an update; nullopt when its folder is not
    // watched or not seeded yet.
    std::optional<bool> is_open(const fs::path& file);
    // For consumers that follow a folder's files: the folder's event count (FolderEvents:
    // opens, closes, writes, attribute changes, creations, renames and deletions of its
    // entries, and scans that changed an open count of one of its files); nullopt when the
    // folder is not watched or not seeded yet. Read after an update.
    std::optional<std::uint64_t> folder_changes(const fs::path& folder);
    // The counter behind folder_changes, to follow without a lookup; null when not watched.
    std::shared_ptr<const FolderEvents> folder_events(const fs::path& folder);
    // Full or partial scans run so far (the seed scans included).
    std::size_t scans() const;
    // Folders watched now.
    std::size_t folders() const;

private:
    // A watched folder in one block: its event count, its watch, its key (lower-cased, links
    // resolved) and the names of its files that have an open count or a flag (opened since the
    // last scan, to rescan), the key and the names each in a text of its own. The index by
    // watch owns it; whoever follows the folder's events shares it, and keeps only the block
    // once the folder is forgotten.
    // Names of folders not watched are never kept.
    struct Folder;
    // The index by key: one lookup for the folder of every descriptor that a scan reads. An
    // open-addressed table of the folders (linear probing, at most half full, halved when an
    // eighth full): a slot per folder and as many free, where a hash set adds a node and a
    // bucket per folder.
    class FolderIndex {
    public:
        Folder* find(std::string_view key) const;
        void insert(Folder* folder);  // a folder whose key is not in the index yet
        void erase(const Folder* folder);

    private:
        void rehash(std::size_t slots);
        void place(Folder* folder);
        std::vector<Folder*> slots_;  // a power of two of them, or none
        std::size_t size_ = 0;
    };
    // Names touched by events while a scan ran (file keys), with the opens among them.
    using Touched = std::unordered_map<std::string, std::size_t>;
    void drain_locked(Touched* touched);
    // A scan of every watched folder's files (full) or of the names to rescan only.
    void rescan_locked(bool full);
    void forget_folder_locked(int wd);
    void drop_forgotten_locked();
    Folder* folder_of_wd_locked(int wd) const;
    Folder* folder_of_key_locked(std::string_view key) const;
    // The folder as given (normalised), or null.
    Folder* watched_locked(const std::string& given) const;
    // Sets a name's count and flags, keeping the counts of names to rescan; a name with neither
    // leaves its folder.
    void set_name_locked(Folder& folder, std::string_view name, std::uint32_t count, std::uint8_t flags);
    static std::string normal_folder(const fs::path& folder);
    static std::string resolve_folder(const fs::path& folder);

    Scanner scan_;
    int fd_ = -1;
    mutable std::mutex mutex_;
    std::vector<std::shared_ptr<Folder>> by_wd_;  // ordered by watch
    FolderIndex by_key_;
    std::unordered_map<std::string, int> alias_wd_;  // folder as given -> watch, where its key differs
    std::unordered_set<std::string> unwatchable_;    // folders as given whose watch failed
    std::size_t unseeded_ = 0;                       // folders the next scan seeds
    std::size_t dirty_ = 0;                          // names to rescan, over all folders
    bool forgotten_ = false;                         // folders forgotten, still in by_wd_
    bool overflowed_ = false;
    std::optional<double> last_full_;
    std::size_t scans_ = 0;
};

}  // namespace tilvo::util
