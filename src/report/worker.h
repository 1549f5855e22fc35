#pragma once
// The background worker of the error reporter: one thread that runs submitted tasks one at a
// time, in the order they were submitted.
//
// submit() starts the thread on first use and after a shutdown, so a worker that was switched
// off accepts and runs tasks again. shutdown() closes the current queue, waits on the process
// clock (util::ClockCondition) for at most `timeout` seconds for the queued tasks to finish and
// returns; tasks still queued then run on the old thread, which ends when its queue is empty.
// A thread started after such a shutdown first waits until every older one has ended, so tasks
// never run on two threads at once.
// A task submitted to a full queue (report_const::WORKER_QUEUE_CAPACITY) is dropped. A task that
// throws is handed to the failure callback and the worker goes on.
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "util/clock.h"

namespace tilvo::report {

class BackgroundWorker {
public:
    using Task = std::function<void()>;
    // Called on the worker thread, inside the catch block of a failed task.
    using FailureFn = std::function<void()>;

    explicit BackgroundWorker(FailureFn on_failure = nullptr, std::size_t capacity = 0);
    // Closes the queue and waits until every thread of this worker (also those that a shutdown
    // stopped waiting for) has run its queue and ended, so no task outlives the worker.
    ~BackgroundWorker();
    BackgroundWorker(const BackgroundWorker&) = delete;
    BackgroundWorker& operator=(const BackgroundWorker&) = delete;

    // False when the task was dropped (full queue).
    bool submit(Task task);
    // Returns true when the queue ran empty within `timeout` seconds of the process clock.
    bool shutdown(double timeout);

    // Tests: whether a thread is accepting tasks, and how many wait in its queue.
    bool is_alive() const;
    std::size_t pending() const;

private:
    struct Core;
    static void run(std::shared_ptr<Core> core);

    FailureFn on_failure_;
    std::size_t capacity_;
    mutable std::mutex mutex_;  // guards core_ and generations_
    std::shared_ptr<Core> core_;
    std::vector<std::shared_ptr<Core>> generations_;  // every thread started and not known ended
};

}  // namespace tilvo::report
