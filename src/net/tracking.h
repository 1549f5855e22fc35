#pragma once
// Device tracking: registers this device with the file server of every stored user.
//
// Runs on the engine's periodic task every DEVICE_TRACKING_FREQUENCY seconds and once on a
// one-shot timer INITIAL_DEVICE_TRACKING_DELAY seconds after start. Holds no state.
//
// The posts that a token hand-over asks for run on one worker thread (TrackingQueue), whatever
// the number of hand-overs: a server that hangs holds that thread, never one more per call.
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>

namespace tilvo::net {

class Tracking {
public:
    // One pass: makes sure a client exists in the cache for every stored user (a user whose
    // client cannot be made is logged and skipped), then posts the device record through every
    // cached client.
    void run();
};

// One worker thread running queued calls in order, at most one waiting call per key: a call
// queued while one for the same key waits replaces it (the waiting one is dropped, the new one
// keeps the old one's place). The thread starts with the first call and ends with the queue.
class TrackingQueue {
public:
    using Call = std::function<void()>;

    TrackingQueue() = default;
    // Lets the running call finish, drops the waiting ones and joins the thread.
    ~TrackingQueue();
    TrackingQueue(const TrackingQueue&) = delete;
    TrackingQueue& operator=(const TrackingQueue&) = delete;

    // Queues the call under `key`; a call that throws is caught (the caller logs inside it).
    void submit(const std::string& key, Call call);
    // Calls waiting, the running one not counted.
    std::size_t pending() const;

private:
    void run();

    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::string> order_;    // keys of the waiting calls, oldest first
    std::map<std::string, Call> calls_;  // the waiting call of each key
    bool stopping_ = false;
    std::thread thread_;
};

// The process's queue of hand-over tracking posts (never destroyed: it may run while the
// process exits).
TrackingQueue& handover_tracking();

}  // namespace tilvo::net
