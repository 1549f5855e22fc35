#pragma once
// The watched-file registry: the edited-file records that the monitor loop drives.
//
// HTTP worker threads register (add_file) and deregister (delete_file) files and ask for the
// state of a file by its token (get_and_clear_webui_refresh_status); registrations and
// deregistrations only enter two queues under the registry lock, and the monitor thread
// drains them into the watched set at the start of each pass (get_tilvo_files), removals
// first. The watched set is changed only there (and by the constructor), so the monitor
// iterates it without a lock.
//
// Lock order: the registry lock may be held while the database lock is taken (building a
// record reads its user row), never the reverse; it is never held while a record's lock is
// taken, and never across a database insert or delete.
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "const/db_const.h"
#include "monitor/tilvo_file.h"

namespace tilvo::monitor {

// What the status endpoint reports for one token.
struct StatusEntry {
    std::uint32_t token = 0;
    std::string status;
    bool modified = false;  // the record's refresh flag was "required" (now cleared)
    bool operator==(const StatusEntry&) const = default;
};

// Records by a key that each record holds (KeyOf gives it), kept in one sorted array: an
// entry costs one pointer, where a tree or hash node would add its links and an allocation of
// its own per record, and a stored key its size. Lookups are binary searches; an insertion or
// erasure moves the entries after it (registrations come one at a time; a load of many is
// sorted once). Iterating gives (key, record) pairs made on the way.
template <class Key, Key (*KeyOf)(const TilvoFile&)>
class SortedRecords {
public:
    using FilePtr = std::shared_ptr<TilvoFile>;
    using value_type = std::pair<Key, const FilePtr&>;

    class const_iterator {
    public:
        using base = typename std::vector<FilePtr>::const_iterator;
        using iterator_category = std::forward_iterator_tag;
        using value_type = SortedRecords::value_type;
        using difference_type = std::ptrdiff_t;
        using reference = value_type;
        using pointer = void;
        // What `->` reaches: the pair, held for the expression.
        struct Arrow {
            value_type entry;
            const value_type* operator->() const { return &entry; }
        };

        const_iterator() = default;
        explicit const_iterator(base it) : it_(it) {}
        reference operator*() const { return value_type{KeyOf(**it_), *it_}; }
        Arrow operator->() const { return Arrow{**this}; }
        const_iterator& operator++() {
            ++it_;
            return *this;
        }
        const_iterator operator++(int) {
            const_iterator was = *this;
            ++it_;
            return was;
        }
        difference_type operator-(const const_iterator& other) const { return it_ - other.it_; }
        bool operator==(const const_iterator& other) const { return it_ == other.it_; }

    private:
        base it_{};
    };

    const_iterator begin() const { return const_iterator(entries_.begin()); }
    const_iterator end() const { return const_iterator(entries_.end()); }
    std::size_t size() const { return entries_.size(); }
    bool empty() const { return entries_.empty(); }
    template <class K>
    const_iterator lower_bound(const K& key) const {
        return const_iterator(std::lower_bound(entries_.begin(), entries_.end(), key,
                                               [](const FilePtr& e, const K& k) { return KeyOf(*e) < k; }));
    }
    template <class K>
    const_iterator find(const K& key) const {
        const auto it = lower_bound(key);
        return it != end() && it->first == key ? it : end();
    }
    template <class K>
    std::size_t count(const K& key) const {
        return find(key) != end() ? 1 : 0;
    }
    template <class K>
    const FilePtr& at(const K& key) const {
        const auto it = find(key);
        if (it == end()) throw std::out_of_range("record key");
        return entries_[static_cast<std::size_t>(it - begin())];
    }

    // Inserts when the record's key is new; true when inserted.
    bool emplace(FilePtr record) {
        const auto it = lower_bound(KeyOf(*record));
        if (it != end() && it->first == KeyOf(*record)) return false;
        insert_at(static_cast<std::size_t>(it - begin()), std::move(record));
        return true;
    }
    // Inserts, or replaces the record of an existing key.
    void assign(FilePtr record) {
        const auto it = lower_bound(KeyOf(*record));
        const auto index = static_cast<std::size_t>(it - begin());
        if (it != end() && it->first == KeyOf(*record)) {
            entries_[index] = std::move(record);
            return;
        }
        insert_at(index, std::move(record));
    }
    template <class K>
    void erase(const K& key) {
        const auto it = find(key);
        if (it != end()) entries_.erase(entries_.begin() + (it - begin()));
    }
    void clear() { entries_.clear(); }
    // Replaces the content with `entries` (any order): of equal keys, the first stays when
    // `keep_first`, else the last.
    void replace(std::vector<FilePtr> entries, bool keep_first) {
        if (!keep_first) std::reverse(entries.begin(), entries.end());
        std::stable_sort(entries.begin(), entries.end(),
                         [](const FilePtr& a, const FilePtr& b) { return KeyOf(*a) < KeyOf(*b); });
        entries.erase(std::unique(entries.begin(), entries.end(),
                                  [](const FilePtr& a, const FilePtr& b) { return KeyOf(*a) == KeyOf(*b); }),
                      entries.end());
        entries.shrink_to_fit();
        entries_ = std::move(entries);
    }

private:
    // Grows by an eighth instead of doubling: a full array of thousands of records does not
    // leave half of itself unused.
    void insert_at(std::size_t index, FilePtr entry) {
        if (entries_.size() == entries_.capacity()) entries_.reserve(entries_.size() + entries_.size() / 8 + 16);
        entries_.insert(entries_.begin() + static_cast<std::ptrdiff_t>(index), std::move(entry));
    }

    std::vector<FilePtr> entries_;
};

inline std::string_view local_path_of(const TilvoFile& record) { return record.local_path; }
inline std::uint32_t token_of(const TilvoFile& record) { return record.local_file_token; }

class TilvoFileStore {
public:
    using FilePtr = std::shared_ptr<TilvoFile>;
    // By local path (the record's own local_path: the path is held once).
    using WatchedSet = SortedRecords<std::string_view, local_path_of>;

    // Loads every file row of the database (_reload_from_db).
    TilvoFileStore();
    TilvoFileStore(const TilvoFileStore&) = delete;
    TilvoFileStore& operator=(const TilvoFileStore&) = delete;

    // Inserts the file row (database failures propagate, the registry stays unchanged),
    // builds the record and queues it for the watched set; the token is indexed at once.
    // Returns the new token, also when no record could be built.
    std::uint32_t add_file(const std::string& local_path, const std::string& fs_path, std::int64_t local_user_id,
                           const std::string& status = db_const::STATUS_DOWNLOADED);

    // Deletes the row of (fs_path, local_user_id) and queues `local_path` for removal. When
    // the deleted row belonged to another local path (an earlier edit of the same server file
    // by the same user), that earlier edit is retired: its record is marked (it writes no row
    // any more), its path is queued for removal as well, and after the drain that removes it
    // the record is handed out once by take_retired. The new edit, registered next with
    // add_file, keeps the row of the pair. Returns that other local path, if any.
    // When `local_path` is itself a record that a newer edit replaced (the monitor discarding
    // a retired record), the row belongs to the newer edit and stays; only the path is queued.
    // Database failures propagate and nothing is queued.
    std::optional<std::string> delete_file(const std::string& local_path, const std::string& fs_path,
                                           std::int64_t local_user_id);

    // The token's entry (clearing the record's refresh flag), or absent for an unknown token.
    std::optional<StatusEntry> get_and_clear_webui_refresh_status(std::uint32_t local_file_token);

    // Monitor thread only: drains the queues (removals, then additions without duplicates,
    // then the token index is rebuilt) and returns the watched set. With both queues empty it
    // does nothing but that check, and, while records wait for their client, the relink below.
    const WatchedSet& get_tilvo_files();

    // Any thread: the edit handler asked the desktop to open `local_path` now. For
    // REEDIT_OPEN_GRACE seconds afterwards opened_recently is true for it.
    void note_opened(const std::string& local_path);
    bool opened_recently(const std::string& local_path);

    // Any thread (a token was handed over): records waiting for their client try again at the
    // next drain. Without a request they try every RELINK_INTERVAL seconds.
    void request_relink() { _relink_requested = true; }

    // Monitor thread, after get_tilvo_files: the local paths that entered and left the watched
    // set since the last call (at the first call, every record loaded at construction).
    struct Changes {
        std::vector<std::string> added;
        std::vector<std::string> removed;
    };
    Changes take_changes();

    // Monitor thread, after get_tilvo_files: the retired records that drains have taken out of
    // the watched set (or out of the add queue) since the last call, each handed out once.
    // Their local copies are for retire_record.
    std::vector<FilePtr> take_retired();

private:
    void _reload_from_db();
    void _add_tilvo_file_to_monitor_loop(const FilePtr& tilvo_file);
    void _log_adding(const TilvoFile& tilvo_file);
    void _rebuild_index();
    void _relink_waiting();

    WatchedSet _tilvo_files;
    SortedRecords<std::uint32_t, token_of> _token_index;
    std::map<std::string, FilePtr> _add_queue;
    std::set<std::string> _rm_queue;
    std::set<std::string> _retired_paths;  // the queued paths of retired records
    std::vector<FilePtr> _retired;         // retired records taken out by a drain, not yet handed out
    Changes _changes;                      // monitor thread: not yet taken by take_changes
    std::atomic<bool> _queued{false};  // set under _lock with every queued item
    std::map<std::string, double> _opened;  // local path -> when its opening was asked (under _lock)
    std::mutex _lock;
    // Monitor thread: records of the watched set waiting for their client, and the last try.
    std::size_t _awaiting_client = 0;
    double _last_relink = 0;
    std::atomic<bool> _relink_requested{false};
};

// The local copy of a retired record, handled as a give-up would: the copy is deleted when it
// is unchanged since its last upload or download, and rescued to the Desktop rescue folder
// (notice 9) when it holds changes that were never uploaded; the stray files of the edit folder
// are rescued and the folder removed once all of them were. A failed rescue leaves the file in
// place. Never touches the database or the server and never throws: a failure is logged.
// True when copy and folder are gone.
bool retire_record(TilvoFile& record);

}  // namespace tilvo::monitor
