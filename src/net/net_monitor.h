#pragma once
// The network monitor: the service's online flag and the thread that pings its way back
// online once the monitor loop has declared the network lost.
//
// While online the thread sleeps. set_offline() wakes it; it then pings through the owner's
// function at once, every OFFLINE_PING_INTERVAL seconds while pings fail and every
// RECOVERING_PING_INTERVAL seconds while they succeed, and goes back online after
// PING_COUNT_TO_RECOVER successful pings in a row. The owner learns of every change of the
// flag through its callback. It knows nothing of files or servers.
//
// Threads: the monitor loop calls set_offline() and reads online(); this object's thread
// pings; the owner's shutdown path calls stop() and join(). Every change of the flag and the
// counter happens under one re-entrant lock, which the thread holds for its whole loop except
// while it waits, so set_offline() and stop() wait while a ping is in flight. Pings and the
// callback run with that lock held, on the thread that changed the flag (the caller of
// set_offline() for offline, this thread for online); being re-entrant, it lets a callback
// call set_offline() again. online() reads an atomic flag without the lock.
//
// Waits run on the process clock (util::ClockCondition), so tests move a manual clock instead
// of sleeping.
#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

#include "const/net_const.h"
#include "util/clock.h"

namespace tilvo::net {

class NetworkMonitor {
public:
    // True when the server answered. Reports failure by returning false; an exception
    // counts as a failed ping and is logged.
    using PingFunc = std::function<bool()>;
    // Called with the new flag whenever it changes.
    using OnlineCallback = std::function<void(bool)>;

    explicit NetworkMonitor(PingFunc ping_func, OnlineCallback online_callback = nullptr,
                            double offline_ping_interval = net_const::OFFLINE_PING_INTERVAL,
                            double recovering_ping_interval = net_const::RECOVERING_PING_INTERVAL,
                            int ping_count_to_recover = net_const::PING_COUNT_TO_RECOVER);
    // Stops the thread and waits for it.
    ~NetworkMonitor();
    NetworkMonitor(const NetworkMonitor&) = delete;
    NetworkMonitor& operator=(const NetworkMonitor&) = delete;

    // Starts the thread (once; later calls do nothing).
    void start();
    // Under the lock: the flag goes offline (nothing happens when it already is).
    void set_offline();
    // Under the lock: sets the stop event and wakes the thread, which ends at its next check.
    // Not restarted afterwards.
    void stop();
    // Waits for the thread to end (after stop()).
    void join();

    bool online() const { return online_.load(); }

    // The thread body.
    void run();

    // Tests: whether the thread is waiting and has seen the clock's latest time.
    bool is_waiting() const { return _cv.idle(); }

    const double offline_ping_interval;
    const double recovering_ping_interval;
    const int ping_count_to_recover;

private:
    bool _ping();
    // With the lock held.
    void _set_online_flag(bool value);

    PingFunc ping_func_;
    OnlineCallback online_callback_;
    std::atomic<bool> online_{true};
    int _successful_ping_counter = 0;
    bool _quit = false;
    bool _woken = false;  // a wake-up was sent since the thread last looked at the flag
    std::recursive_mutex _lock;
    util::ClockCondition _cv;
    std::thread thread_;
    std::mutex thread_mutex_;  // guards thread_ (start and join)
};

}  // namespace tilvo::net
