#include "report/worker.h"

#include <condition_variable>
#include <thread>

#include "const/report_const.h"
#include "platform/thread.h"

namespace tilvo::report {

// One generation of the worker: its queue and its thread's state. Shared with the thread, which
// is detached, so a generation outlives a shutdown that stopped waiting for it.
struct BackgroundWorker::Core {
    std::mutex mutex;
    std::condition_variable wake;  // a task arrived or the queue closed
    util::ClockCondition drained;  // the queue ran empty with no task running
    std::deque<Task> queue;
    bool closed = false;
    bool busy = false;
    bool done = false;             // the thread has ended
    FailureFn on_failure;
    // Generations a shutdown stopped waiting for: this one runs no task before they have ended,
    // so two threads never run tasks (and touch the state the tasks share) at the same time.
    std::vector<std::shared_ptr<Core>> earlier;
};

BackgroundWorker::BackgroundWorker(FailureFn on_failure, std::size_t capacity)
    : on_failure_(std::move(on_failure)), capacity_(capacity ? capacity : report_const::WORKER_QUEUE_CAPACITY) {}

BackgroundWorker::~BackgroundWorker() {
    std::vector<std::shared_ptr<Core>> generations;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        core_.reset();
        generations = std::move(generations_);
    }
    for (const auto& core : generations) {
        std::unique_lock<std::mutex> lock(core->mutex);
        core->closed = true;
        core->wake.notify_all();
        while (!core->done) core->drained.wait_until(lock, std::nullopt);
    }
}

void BackgroundWorker::run(std::shared_ptr<Core> core) {
    platform::set_thread_name(report_const::WORKER_THREAD_NAME);
    for (const auto& before : core->earlier) {
        std::unique_lock<std::mutex> lock(before->mutex);
        while (!before->done) before->drained.wait_until(lock, std::nullopt);
    }
    core->earlier.clear();
    for (;;) {
        Task task;
        {
            std::unique_lock<std::mutex> lock(core->mutex);
            core->wake.wait(lock, [&] { return !core->queue.empty() || core->closed; });
            if (core->queue.empty()) {
                core->busy = false;
                core->done = true;
                core->drained.notify_all();
                return;
            }
            task = std::move(core->queue.front());
            core->queue.pop_front();
            core->busy = true;
        }
        try {
            task();
        } catch (...) {
            if (core->on_failure) {
                try {
                    core->on_failure();
                } catch (...) {
                }
            }
        }
        {
            std::lock_guard<std::mutex> lock(core->mutex);
            core->busy = false;
            if (core->queue.empty()) core->drained.notify_all();
        }
    }
}

bool BackgroundWorker::submit(Task task) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!core_) {
        std::erase_if(generations_, [](const std::shared_ptr<Core>& core) {
            std::lock_guard<std::mutex> core_lock(core->mutex);
            return core->done;
        });
        core_ = std::make_shared<Core>();
        core_->on_failure = on_failure_;
        core_->earlier = generations_;  // those not known to have ended
        generations_.push_back(core_);
        std::thread(run, core_).detach();
    }
    {
        std::lock_guard<std::mutex> core_lock(core_->mutex);
        if (core_->queue.size() >= capacity_) return false;
        core_->queue.push_back(std::move(task));
    }
    core_->wake.notify_one();
    return true;
}

bool BackgroundWorker::shutdown(double timeout) {
    std::shared_ptr<Core> core;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        core = std::move(core_);
    }
    if (!core) return true;
    std::unique_lock<std::mutex> lock(core->mutex);
    core->closed = true;
    core->wake.notify_all();
    const double deadline = util::clock().now() + timeout;
    for (;;) {
        if (core->queue.empty() && !core->busy) return true;
        if (util::clock().now() >= deadline) return false;
        core->drained.wait_until(lock, deadline);
    }
}

bool BackgroundWorker::is_alive() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return core_ != nullptr;
}

std::size_t BackgroundWorker::pending() const {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!core_) return 0;
    std::lock_guard<std::mutex> core_lock(core_->mutex);
    return core_->queue.size();
}

}  // namespace tilvo::report
