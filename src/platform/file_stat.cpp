#include <cmath>
#include <cstdint>
#include <utility>

#include "const/client_const.h"
#include "log/log.h"
#include "util/clock.h"
#include "util/file_info.h"
#include "util/platform.h"

namespace tilvo::util {

namespace pc = path_const;

sanitized_stat_tuple sanitized_stat(const fs::path& path) {
    OsInterface& system = os();
    sanitized_stat_tuple r = system.read_status(path);
    const auto now = static_cast<std::int64_t>(std::floor(clock().now()));
    bool fixed = false;
    const std::pair<std::int64_t*, const char*> times[] = {
        {&r.atime, pc::STAT_ATIME}, {&r.mtime, pc::STAT_MTIME}, {&r.ctime, pc::STAT_CTIME}};
    for (const auto& [value, name] : times) {
        if (*value < 1) {
            log::info(pc::MSG_FIXING_TIME, client_const::CTX_UTIL, name, path);
            *value = now;
            fixed = true;
        }
    }
    // A repaired (or missing) fine time follows its whole second.
    constexpr std::int64_t ns = 1000000000LL;
    if (r.mtime_ns / ns != r.mtime) r.mtime_ns = r.mtime * ns;
    if (r.ctime_ns / ns != r.ctime) r.ctime_ns = r.ctime * ns;
    // Where the system cannot store the change time, the record reports it as now all the same.
    if (fixed) system.write_times(path, r);
    return r;
}

std::int64_t get_lastmtime(const fs::path& localpath) { return sanitized_stat(localpath).mtime; }

void open_file(const fs::path& filepath) { os().open_document(filepath); }

bool is_locked(const fs::path& fpath) { return platform_obj().is_file_locked(fpath); }

bool is_locked_now(const fs::path& fpath) { return platform_obj().is_file_locked(fpath, true); }

}  // namespace tilvo::util
