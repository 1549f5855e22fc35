#pragma once
// Observation of an edited file's local copy: modification time, size, whether an
// application holds it open and whether it still exists, each with the time it last changed.
// Times are wall-clock seconds with a fraction from util::clock(); 0 means "never".
// Used by the monitor thread alone.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tilvo::monitor {

class LocalFileStatus {
public:
    // `path` must outlive the object: a record's status views the record's own local path.
    explicit LocalFileStatus(std::string_view path);

    // Records one observation; an absent value was not observed. The size is kept only
    // together with a new modification time. Returns whether anything changed (then logs
    // "Local file status changed: {0}").
    bool update(std::optional<std::int64_t> mtime, std::int64_t size = 0, std::optional<bool> is_locked = std::nullopt,
                std::optional<bool> is_deleted = std::nullopt);

    // Missing for more than FILE_CLEANUP_DELAY at the last observation.
    bool should_cleanup() const;
    // Last change more than FILE_CHANGED_RECENTLY_TIME before the last observation.
    bool is_not_changed_recently() const;

    // "<short path>: mtime: <mtime> (<time>) is_locked: <flag> (<time>) is_deleted: <flag> (<time>)"
    std::string text() const;

    std::string_view path;  // its last three components name it in text()
    std::int64_t mtime = 0;
    std::int64_t size = 0;
    double mtime_updated = 0;
    bool is_locked = false;
    double is_locked_updated = 0;
    bool is_deleted = false;
    double is_deleted_updated = 0;
    double checked = 0;
    double updated = 0;
};

// The last three "/"-separated components of a path, joined with "/".
std::string short_path(std::string_view path);

}  // namespace tilvo::monitor
