#pragma once
// Which files of the watched folders are open, kept from the kernel's open and close events
// (inotify) instead of scanning every descriptor of every process.
//
// Each watched folder gets a watch for opens, closes, renames and deletions. The tracker keeps
// a count per path (lower-cased, links resolved, as the scan gives them) and seeds it from one
// scan of all processes for all folders handed in together. An open is taken from its event
// alone, so a file is seen locked at the next update. A scan settles the rest, one per update
// for all the names concerned: names closed (the kernel merges equal unread events, so closes
// cannot simply be counted down), names renamed or deleted (saves by rename: the old file's
// descriptors no longer name the path), names whose events raced a scan, every name after the
// event queue overflowed, and all of them in a consistency scan at most every
// OPEN_TRACKER_RESYNC seconds. Like the scan, the tracker counts
// every process's descriptors, this one's included. Thread-safe.
#include <cstddef>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace tilvo::util {

namespace fs = std::filesystem;

class OpenTracker {
public:
    // Path -> descriptors naming it, over all processes.
    using Scanner = std::function<std::unordered_map<std::string, std::size_t>()>;

    explicit OpenTracker(Scanner scan = {});
    ~OpenTracker();
    OpenTracker(const OpenTracker&) = delete;
    OpenTracker& operator=(const OpenTracker&) = delete;

    // Watches the folders not yet watched; one scan seeds all of them. A folder that cannot be
    // watched is logged and left to the caller's scan.
    void watch_folders(const std::vector<fs::path>& folders);
    // Reads the queued events and rescans where they leave the counts uncertain.
    void update();
    // Whether some process holds `file` open, after an update; nullopt when its folder is not
    // watched.
    std::optional<bool> is_open(const fs::path& file);
    // Full scans run so far (the seed scans included).
    std::size_t scans() const;

private:
    void drain_locked(std::unordered_set<std::string>* touched);
    void rescan_locked(const std::unordered_set<std::string>* only);
    static std::string resolve_folder(const fs::path& folder);

    Scanner scan_;
    int fd_ = -1;
    mutable std::mutex mutex_;
    std::unordered_map<int, std::string> folder_of_wd_;      // watch -> folder key
    std::unordered_map<std::string, int> wd_of_folder_;      // folder key -> watch
    std::unordered_map<std::string, std::string> folder_key_;  // folder as given -> folder key
    std::unordered_map<std::string, std::size_t> counts_;    // file key -> open descriptors
    std::unordered_set<std::string> dirty_;                  // file keys to rescan
    std::unordered_set<std::string> unwatchable_;            // folders as given whose watch failed
    bool overflowed_ = false;
    std::optional<double> last_full_;
    std::size_t scans_ = 0;
};

}  // namespace tilvo::util
