#include "platform/thread.h"
#include "service/engine.h"

#include <algorithm>
#include <chrono>

#include "const/client_const.h"
#include "const/service_const.h"
#include "log/log.h"

namespace tilvo::service {

Engine::~Engine() { stop(); }

void Engine::subscribe(std::string name, int priority, Hook start, Hook stop) {
    std::lock_guard<std::mutex> lock(mutex_);
    plugins_.push_back(Plugin{std::move(name), priority, std::move(start), std::move(stop)});
}

void Engine::add_periodic(std::string name, double period_seconds, Hook fn) {
    auto task = std::make_unique<Task>();
    task->name = std::move(name);
    task->period = period_seconds;
    task->fn = std::move(fn);
    Task* raw = task.get();
    std::lock_guard<std::mutex> lock(mutex_);
    tasks_.push_back(std::move(task));
    // Registered on a running engine: the task starts at once.
    if (running_) raw->thread = std::thread([this, raw] { run_task(*raw); });
}

void Engine::run_task(Task& task) {
    platform::set_thread_name(task.name);
    using clock = std::chrono::steady_clock;
    auto next = clock::now();
    const auto period = std::chrono::duration_cast<clock::duration>(std::chrono::duration<double>(task.period));
    for (;;) {
        next += period;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            if (cv_.wait_until(lock, next, [this] { return !running_; })) return;
        }
        try {
            task.fn();
        } catch (...) {
            log::exception(service_const::LOG_TASK_FAILED, client_const::CTX_CLIENT, task.name);
        }
        // A call that overran its period is followed by the next one without a backlog.
        if (clock::now() > next) next = clock::now();
    }
}

void Engine::start() {
    std::vector<Plugin> plugins;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (running_) return;
        running_ = true;
        stopped_ = false;
        plugins = plugins_;
        // The periodic tasks start with their own priority among the plug-ins.
        plugins.push_back(Plugin{"tasks", TASKS_PRIORITY,
                                 [this] {
                                     std::lock_guard<std::mutex> l(mutex_);
                                     for (auto& t : tasks_) {
                                         if (!t->thread.joinable()) {
                                             Task* raw = t.get();
                                             t->thread = std::thread([this, raw] { run_task(*raw); });
                                         }
                                     }
                                 },
                                 nullptr});
    }
    std::stable_sort(plugins.begin(), plugins.end(),
                     [](const Plugin& a, const Plugin& b) { return a.priority < b.priority; });
    for (auto& p : plugins) {
        if (p.start) p.start();
    }
}

void Engine::block() {
    std::unique_lock<std::mutex> lock(mutex_);
    cv_.wait(lock, [this] { return stopped_; });
}

void Engine::stop() {
    std::vector<Plugin> plugins;
    std::vector<std::thread> threads;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!running_) return;
        running_ = false;
        plugins = plugins_;
        for (auto& t : tasks_) {
            if (t->thread.joinable()) threads.push_back(std::move(t->thread));
        }
    }
    cv_.notify_all();
    for (auto& t : threads) {
        if (t.get_id() == std::this_thread::get_id()) t.detach();
        else t.join();
    }
    std::stable_sort(plugins.begin(), plugins.end(),
                     [](const Plugin& a, const Plugin& b) { return a.priority > b.priority; });
    for (auto& p : plugins) {
        if (p.stop) {
            try {
                p.stop();
            } catch (...) {
                log::exception(service_const::LOG_STOP_FAILED, client_const::CTX_CLIENT, p.name);
            }
        }
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopped_ = true;
    }
    cv_.notify_all();
}

}  // namespace tilvo::service
