#pragma once
// The service engine: plug-ins started and stopped by priority, periodic tasks, and a
// block-until-stopped for the main thread.
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tilvo::service {

class Engine {
public:
    using Hook = std::function<void()>;

    // Priority of the periodic tasks and of the listener: both start before the tray (80).
    static constexpr int TASKS_PRIORITY = 50;
    static constexpr int LISTENER_PRIORITY = 75;

    Engine() = default;
    ~Engine();
    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;

    // Start hooks run in ascending priority, stop hooks in descending priority.
    void subscribe(std::string name, int priority, Hook start, Hook stop);
    // A thread that waits `period_seconds`, calls `fn`, and repeats until the engine stops;
    // one call never overlaps the next. A throwing call is logged and the task goes on.
    void add_periodic(std::string name, double period_seconds, Hook fn);

    void start();
    // Blocks the calling thread until stop() is called from elsewhere.
    void block();
    void stop();

private:
    struct Plugin {
        std::string name;
        int priority;
        Hook start;
        Hook stop;
    };
    struct Task {
        std::string name;
        double period;
        Hook fn;
        std::thread thread;
    };
    void run_task(Task& task);

    std::mutex mutex_;
    std::condition_variable cv_;
    bool running_ = false;
    bool stopped_ = false;
    std::vector<Plugin> plugins_;
    std::vector<std::unique_ptr<Task>> tasks_;
};

}  // namespace tilvo::service
