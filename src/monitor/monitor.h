#pragma once
// The monitor loop: one tick a second drives every watched file.
//
// Online, a tick observes each watched record and runs its processing pass; a connection error
// in a pass switches the network monitor offline. Offline, a tick only observes the records,
// at most every OFFLINE_MODIFY_CHECK_INTERVAL seconds, and tells the user about changes that
// cannot be saved yet, while the network monitor pings the server of the record that failed.
//
// Threads: run, both routines and the throttler run on the monitor's periodic task, one call
// at a time; the records and the watched set belong to that thread. _ping runs on the network
// monitor's thread, and so does _online_callback when the service comes back online.
// _failing_file is written by the monitor thread and read by the network monitor thread, under
// failing_lock_ (a leaf lock, held only to copy the pointers, never across the ping). The
// record it names is shared: it and its client stay usable for pings after the monitor
// discarded it.
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "const/monitor_loop_const.h"
#include "net/net_monitor.h"

namespace tilvo::api {
class Pelnor;
}

namespace tilvo::monitor {

class TilvoFile;
class TilvoFileStore;

// While offline the loop observes the watched files at most every
// OFFLINE_MODIFY_CHECK_INTERVAL seconds. Used by the monitor thread alone.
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

class Monitor {
public:
    // Intervals and count of the network monitor; the defaults are the service's.
    struct NetSchedule {
        double offline_ping_interval = net_const::OFFLINE_PING_INTERVAL;
        double recovering_ping_interval = net_const::RECOVERING_PING_INTERVAL;
        int ping_count_to_recover = net_const::PING_COUNT_TO_RECOVER;
    };

    // Stores the registry, creates the throttler and the network monitor (with _ping and
    // _online_callback) and starts the network monitor's thread. The records the registry
    // loaded get pass counters spread over PRESERVE_UNEXPECTED_POLICY_INTERVAL, so that their
    // stray-file looks fall in different ticks.
    explicit Monitor(std::shared_ptr<TilvoFileStore> filestore);
    Monitor(std::shared_ptr<TilvoFileStore> filestore, NetSchedule schedule);
    // Stops the network monitor and waits for its thread.
    ~Monitor();
    Monitor(const Monitor&) = delete;
    Monitor& operator=(const Monitor&) = delete;

    // One tick: the offline routine when the network monitor says offline, otherwise the
    // online routine.
    void run();
    void _watch_folders();
    void _online_rotuine();
    // Errors are not caught here: they end the tick.
    void _offline_routine();

    // Network monitor thread: whether the server of the failing file answers its online check
    // (true, with a log line, when no file failed yet).
    bool _ping();
    void _online_callback(bool value);

    // Replaced edits (handed out by the registry), online and offline alike: each is observed,
    // kept while an application holds its copy, and then handled by retire_record (deleted
    // when unchanged, rescued when changed). Never a server call.
    void _handle_retired();
    // Every UNOWNED_SWEEP_INTERVAL seconds: the edit folders that neither a row nor a replaced
    // edit of this monitor owns (sweep_unowned_folders), such as folders kept at start-up while
    // a file in them was held open.
    void _sweep_unowned();
    // Replaced edits still waiting for their application to let go.
    std::size_t retired_waiting() const { return retired_.size(); }

    // A changed copy that was not yet seen settled is observed and processed once more in the
    // same tick, SETTLE_TIME after its change. This waits until the process clock reads the
    // given time (by default a timed wait on util::clock(); tests that drive a manual clock from
    // the monitor's own thread move it instead).
    std::function<void(double deadline)> settle_wait;

    net::NetworkMonitor& net_monitor() { return *net_monitor_; }
    // The record whose server call last failed with a connection error, or null.
    std::shared_ptr<TilvoFile> failing_file() const;

private:
    void set_failing_file(const std::shared_ptr<TilvoFile>& record);
    // Observes and processes one record of the online tick; true when it is to be looked at
    // again this tick (changed, not yet settled).
    bool _process_one(const std::shared_ptr<TilvoFile>& record);

    std::vector<std::shared_ptr<TilvoFile>> retired_;
    double last_unowned_sweep_ = 0;
    std::shared_ptr<TilvoFileStore> filestore;
    OfflineMonitorThrottler fs_throttler;
    mutable std::mutex failing_lock_;
    std::shared_ptr<TilvoFile> _failing_file;
    // The failing file's client, taken with it, so the ping never reads the record's fields,
    // which belong to the monitor thread.
    std::shared_ptr<api::Pelnor> failing_client_;
    // Last: created, and its thread started, once everything it may call exists.
    std::unique_ptr<net::NetworkMonitor> net_monitor_;
};

}  // namespace tilvo::monitor
