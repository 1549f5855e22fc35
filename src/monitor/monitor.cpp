#include "monitor/monitor.h"

#include "util/clock.h"

namespace tilvo::monitor {

void OfflineMonitorThrottler::reset_offline_notifications() { _last_offline_modify_check = 0; }

bool OfflineMonitorThrottler::skip_fs_update() {
    const double now = util::clock().now();
    const bool skip = _last_offline_modify_check + monitor_const::OFFLINE_MODIFY_CHECK_INTERVAL > now;
    if (!skip) _last_offline_modify_check = now;
    return skip;
}

}  // namespace tilvo::monitor
