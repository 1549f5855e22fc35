#pragma once
// The monitor loop.
//
// OfflineMonitorThrottler: while the service is offline the loop observes the watched files
// at most every OFFLINE_MODIFY_CHECK_INTERVAL seconds. Used by the monitor thread alone.
#include "const/monitor_loop_const.h"

namespace tilvo::monitor {

class OfflineMonitorThrottler {
public:
    OfflineMonitorThrottler() = default;

    // The next offline tick observes the files whatever the time (called on going offline).
    void reset_offline_notifications();
    // Whether this offline tick must leave the files alone: true while fewer than
    // OFFLINE_MODIFY_CHECK_INTERVAL seconds have passed since the last observing tick;
    // otherwise the current time becomes the last observing tick.
    bool skip_fs_update();

private:
    double _last_offline_modify_check = 0;
};

}  // namespace tilvo::monitor
