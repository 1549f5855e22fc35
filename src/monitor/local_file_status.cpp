#include "monitor/local_file_status.h"

#include <cmath>
#include <filesystem>
#include <functional>
#include <vector>

#include "const/client_const.h"
#include "const/monitor_const.h"
#include "log/log.h"
#include "util/clock.h"
#include "util/file_info.h"
#include "util/path_text.h"
#include "util/platform.h"

namespace tilvo::monitor {

namespace mc = tilvo::monitor_const;

std::string short_path(std::string_view path) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    while (true) {
        const std::size_t slash = path.find('/', start);
        parts.push_back(path.substr(start, slash == std::string::npos ? std::string::npos : slash - start));
        if (slash == std::string::npos) break;
        start = slash + 1;
    }
    const std::size_t first = parts.size() > 3 ? parts.size() - 3 : 0;
    std::string out;
    for (std::size_t i = first; i < parts.size(); ++i) {
        if (i > first) out += "/";
        out += parts[i];
    }
    return out;
}

LocalFileStatus::LocalFileStatus(std::string_view p) : path(p) {}

std::int64_t FileStamp::mtime_seconds() const {
    // Floor division: a time before 1970 still names the second it falls in.
    const std::int64_t s = mtime_ns / mc::NS_PER_SECOND;
    return (mtime_ns % mc::NS_PER_SECOND < 0) ? s - 1 : s;
}

bool LocalFileStatus::update(std::optional<std::int64_t> new_mtime, std::int64_t new_size,
                             std::optional<bool> new_is_locked, std::optional<bool> new_is_deleted) {
    std::optional<FileStamp> s;
    if (new_mtime) s = FileStamp{*new_mtime * mc::NS_PER_SECOND, new_size, 0, 0};
    return update(s, new_is_locked, new_is_deleted);
}

bool LocalFileStatus::update(std::optional<FileStamp> new_stamp, std::optional<bool> new_is_locked,
                             std::optional<bool> new_is_deleted) {
    return update_at(util::clock().now(), new_stamp, new_is_locked, new_is_deleted);
}

bool LocalFileStatus::update_at(double now, std::optional<FileStamp> new_stamp, std::optional<bool> new_is_locked,
                                std::optional<bool> new_is_deleted) {
    bool changed = false;
    if (new_stamp && (*new_stamp != stamp || mtime_updated == 0)) {
        stamp = *new_stamp;
        mtime_updated = now;
        changed = true;
    }
    if (new_is_locked && *new_is_locked != is_locked) {
        is_locked = *new_is_locked;
        is_locked_updated = now;
        changed = true;
    }
    if (new_is_locked) {
        // A run of the other kind, or none, begins anew.
        if (run_open_ != *new_is_locked || run_since_ == 0) {
            run_open_ = *new_is_locked;
            run_since_ = now;
        }
        if (run_open_ && now - run_since_ >= mc::HOLD_CONFIRM_TIME) held_ = true;
        if (!run_open_ && now - run_since_ >= mc::RELEASE_CONFIRM_TIME) held_ = false;
    }
    if (new_is_deleted && *new_is_deleted != is_deleted) {
        is_deleted = *new_is_deleted;
        is_deleted_updated = now;
        changed = true;
    }
    checked = now;
    if (!changed) return false;
    updated = now;
    log::info(mc::MSG_LOCAL_STATUS_CHANGED, client_const::CTX_MONITOR, text());
    return true;
}

bool LocalFileStatus::is_let_go() const {
    return !held_ && closed_since() > 0 && checked - closed_since() >= mc::RELEASE_CONFIRM_TIME;
}

bool LocalFileStatus::should_cleanup() const { return is_deleted && is_deleted_updated + mc::FILE_CLEANUP_DELAY < checked; }

bool LocalFileStatus::is_settled() const {
    return mtime_updated > 0 && !is_deleted && checked - mtime_updated >= mc::SETTLE_TIME;
}

bool LocalFileStatus::is_not_changed_recently() const { return updated + mc::FILE_CHANGED_RECENTLY_TIME < checked; }

std::optional<std::uint64_t> LocalFileStatus::folder_count() {
    if (folder_ && folder_->count()) return folder_->count();
    // A folder the tracker does not follow is asked about again once an interval, not at every
    // look (its watch, if any, comes with the record, before the record's first look).
    const double now = util::clock().now();
    if (now < ask_after_ && now >= ask_after_ - mc::FULL_LOOK_INTERVAL) return std::nullopt;
    const std::string_view folder = util::folder_text(path);
    if (!folder.empty()) folder_ = util::platform_obj().folder_events(util::path_from_utf8(folder));
    look_count_ = 0;  // a count of another counter: the last look cannot be reused
    const auto count = folder_ ? folder_->count() : std::nullopt;
    if (!count) ask_after_ = now + mc::FULL_LOOK_INTERVAL;
    return count;
}

std::optional<bool> LocalFileStatus::open_unchanged(std::optional<std::uint64_t> count) const {
    if (look_count_ == 0 || !count || *count != look_count_ || is_deleted) return std::nullopt;
    return look_open_;
}

void LocalFileStatus::looked(std::optional<std::uint64_t> count, bool tracker_open, bool confirmed) {
    const double now = checked;
    if (next_look_ == 0 || next_look_ > now + mc::FULL_LOOK_INTERVAL) {
        // The first look (or the clock went back): a phase of the interval from the path, so
        // that the files that came together are looked at over the whole interval, not all in
        // one tick. Looks after events leave the phase as it is.
        const double phase = static_cast<double>(std::hash<std::string_view>{}(path) % 1024) / 1024.0;
        next_look_ = now + mc::FULL_LOOK_INTERVAL * phase;
    }
    if (next_look_ <= now) {
        next_look_ += mc::FULL_LOOK_INTERVAL * (std::floor((now - next_look_) / mc::FULL_LOOK_INTERVAL) + 1);
    }
    look_open_ = tracker_open;
    look_count_ = (confirmed && count) ? *count : 0;
}

bool LocalFileStatus::look_holds(double now) const {
    if (look_count_ == 0 || !folder_ || is_deleted) return false;
    if (now >= next_look_ || now < checked) return false;
    return folder_->count() == look_count_;
}

std::string LocalFileStatus::text() const {
    const auto when = [](double t) { return log::to_text(util::timestamp_to_str(t)); };
    return log::pct(mc::LOCAL_STATUS_TEXT, {short_path(path), log::to_text(mtime()), when(mtime_updated), log::to_text(is_locked),
                                            when(is_locked_updated), log::to_text(is_deleted), when(is_deleted_updated)});
}

}  // namespace tilvo::monitor
