#pragma once
// Observation of an edited file's local copy: modification time, size, whether an
// application holds it open and whether it still exists, each with the time it last changed.
// Times are wall-clock seconds with a fraction from util::clock(); 0 means "never".
// Used by the monitor thread alone.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tilvo::util {
class FolderEvents;
}

namespace tilvo::monitor {

// What tells one content of a file from the next without reading it: the modification time in
// nanoseconds, the size, the inode and the status change time. Two saves within one second
// differ in at least one of them (a save by rename gets a new inode, an in-place write a new
// change time even when it keeps the size and the coarse time).
struct FileStamp {
    std::int64_t mtime_ns = 0;
    std::int64_t size = 0;
    std::uint64_t ino = 0;
    std::int64_t ctime_ns = 0;
    std::int64_t mtime_seconds() const;
    bool operator==(const FileStamp&) const = default;
};

class LocalFileStatus {
public:
    // `path` must outlive the object: a record's status views the record's own local path.
    explicit LocalFileStatus(std::string_view path);

    // Records one observation; an absent value was not observed. A stamp that differs in any
    // field is a change of the content (`stamp` and `mtime_updated` follow it).
    // Returns whether anything changed (then logs "Local file status changed: {0}").
    bool update(std::optional<FileStamp> stamp, std::optional<bool> is_locked = std::nullopt,
                std::optional<bool> is_deleted = std::nullopt);
    // The same as an observation made at `now` (a time the caller has just read).
    bool update_at(double now, std::optional<FileStamp> stamp, std::optional<bool> is_locked,
                   std::optional<bool> is_deleted);
    // The same with a whole-second time and a size only.
    bool update(std::optional<std::int64_t> mtime, std::int64_t size = 0, std::optional<bool> is_locked = std::nullopt,
                std::optional<bool> is_deleted = std::nullopt);

    // Open across HOLD_CONFIRM_TIME of observations, and not closed since across
    // RELEASE_CONFIRM_TIME: what the lock policies take as "an application holds it".
    bool is_held() const { return held_; }
    // Seen closed at every observation of the last RELEASE_CONFIRM_TIME, with at least two of
    // them that far apart: what unlocking and deleting need.
    bool is_let_go() const;
    // The current stamp was seen by two observations at least SETTLE_TIME apart: no writer
    // changed the file in between, so its content can be read whole.
    bool is_settled() const;

    // Missing for more than FILE_CLEANUP_DELAY at the last observation.
    bool should_cleanup() const;
    // Last change more than FILE_CHANGED_RECENTLY_TIME before the last observation.
    bool is_not_changed_recently() const;

    // "<short path>: mtime: <mtime> (<time>) is_locked: <flag> (<time>) is_deleted: <flag> (<time>)"
    std::string text() const;

    // ---- Looks that can be left out ------------------------------------------------------------
    // The open tracker's count for the copy's folder now (util::FolderEvents), taken before a
    // look; nullopt when the tracker does not follow the folder. The folder's counter is asked
    // of the platform once, and again, at most once per FULL_LOOK_INTERVAL, only while it has
    // no count.
    std::optional<std::uint64_t> folder_count();
    // After a look (a status read and an open-file answer, `tracker_open`) under `count`: when
    // the look confirmed the stamp of the look before, later observations may reuse it while
    // the count stays and FULL_LOOK_INTERVAL has not passed. A look that saw a new stamp, no
    // file or no count leaves nothing to reuse: the next observation looks again.
    void looked(std::optional<std::uint64_t> count, bool tracker_open, bool confirmed);
    void forget_look() { look_count_ = 0; }
    // The open-file answer of the last look while the folder's count `count` (folder_count, read
    // for this look) is still the one that look confirmed: the tracker's answer for a file
    // changes only with an event or a scan result of its folder, and each of those moves the
    // count. Nothing when it may have changed: the periodic look then asks again.
    std::optional<bool> open_unchanged(std::optional<std::uint64_t> count) const;
    // Whether the last look still holds at `now`: no event in the folder since, and not yet due.
    bool look_holds(double now) const;
    // The open-file answer of the last look, and its folder count (for look_holds).
    bool looked_open() const { return look_open_; }
    std::uint64_t looked_count() const { return look_count_; }

    // Whole seconds of stamp.mtime_ns, and the size of the stamp.
    std::int64_t mtime() const { return stamp.mtime_seconds(); }
    std::int64_t size() const { return stamp.size; }

    std::string_view path;  // its last three components name it in text()
    FileStamp stamp;         // the last observed stamp (all 0 before the first)
    double mtime_updated = 0;  // when the stamp last changed
    double is_locked_updated = 0;
    double is_deleted_updated = 0;
    double checked = 0;
    double updated = 0;

private:
    // The hold state behind is_held and is_let_go: the first observation of the current run of
    // open (closed) observations, and whether that run is of open ones. 0: no run yet, or the
    // run began at time 0 (its next observation begins it again).
    double open_since() const { return run_open_ ? run_since_ : 0; }
    double closed_since() const { return run_open_ ? 0 : run_since_; }

    std::shared_ptr<const util::FolderEvents> folder_;
    std::uint64_t look_count_ = 0;  // the folder's count at the last look that can be reused; 0: none
    double next_look_ = 0;          // when a look is due whatever the events
    double ask_after_ = 0;          // the folder's counter is asked for again from then on
    double run_since_ = 0;

public:
    // The small members last, side by side (thousands of records hold one each).
    bool is_locked = false;
    bool is_deleted = false;

private:
    bool run_open_ = false;
    bool held_ = false;
    bool look_open_ = false;
};

// The last three "/"-separated components of a path, joined with "/".
std::string short_path(std::string_view path);

}  // namespace tilvo::monitor
