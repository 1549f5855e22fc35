#include "monitor/local_file_status.h"

#include <vector>

#include "const/client_const.h"
#include "const/monitor_const.h"
#include "log/log.h"
#include "util/clock.h"
#include "util/file_info.h"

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

bool LocalFileStatus::update(std::optional<std::int64_t> new_mtime, std::int64_t new_size,
                             std::optional<bool> new_is_locked, std::optional<bool> new_is_deleted) {
    const double now = util::clock().now();
    bool changed = false;
    if (new_mtime && *new_mtime != mtime) {
        mtime = *new_mtime;
        size = new_size;
        mtime_updated = now;
        changed = true;
    }
    if (new_is_locked && *new_is_locked != is_locked) {
        is_locked = *new_is_locked;
        is_locked_updated = now;
        changed = true;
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

bool LocalFileStatus::should_cleanup() const { return is_deleted && is_deleted_updated + mc::FILE_CLEANUP_DELAY < checked; }

bool LocalFileStatus::is_not_changed_recently() const { return updated + mc::FILE_CHANGED_RECENTLY_TIME < checked; }

std::string LocalFileStatus::text() const {
    const auto when = [](double t) { return log::to_text(util::timestamp_to_str(t)); };
    return log::pct(mc::LOCAL_STATUS_TEXT, {short_path(path), log::to_text(mtime), when(mtime_updated), log::to_text(is_locked),
                                            when(is_locked_updated), log::to_text(is_deleted), when(is_deleted_updated)});
}

}  // namespace tilvo::monitor
