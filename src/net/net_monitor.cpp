#include "platform/thread.h"
#include "net/net_monitor.h"

#include <exception>
#include <utility>

#include "const/client_const.h"
#include "log/log.h"

namespace tilvo::net {

using client_const::CTX_UTIL;

NetworkMonitor::NetworkMonitor(PingFunc ping_func, OnlineCallback online_callback, double offline_ping_interval,
                               double recovering_ping_interval, int ping_count_to_recover)
    : offline_ping_interval(offline_ping_interval),
      recovering_ping_interval(recovering_ping_interval),
      ping_count_to_recover(ping_count_to_recover),
      ping_func_(std::move(ping_func)),
      online_callback_(std::move(online_callback)) {}

NetworkMonitor::~NetworkMonitor() {
    stop();
    join();
}

void NetworkMonitor::start() {
    std::lock_guard<std::mutex> guard(thread_mutex_);
    if (thread_.joinable()) return;
    thread_ = std::thread([this] {
        platform::set_thread_name(net_const::NET_MONITOR_THREAD_NAME);
        run();
    });
}

void NetworkMonitor::set_offline() {
    std::lock_guard<std::recursive_mutex> guard(_lock);
    _set_online_flag(false);
}

void NetworkMonitor::stop() {
    std::lock_guard<std::recursive_mutex> guard(_lock);
    _quit = true;
    _woken = true;
    _cv.notify_all();
}

void NetworkMonitor::join() {
    std::thread t;
    {
        std::lock_guard<std::mutex> guard(thread_mutex_);
        t = std::move(thread_);
    }
    if (t.joinable()) t.join();
}

void NetworkMonitor::run() {
    std::unique_lock<std::recursive_mutex> lock(_lock);
    std::optional<double> wait_time;
    while (!_quit) {
        _woken = false;
        if (!online_.load()) {
            if (_ping()) {
                ++_successful_ping_counter;
                log::info(net_const::MSG_RECOVERING, CTX_UTIL, log::arg("success", _successful_ping_counter),
                          log::arg("to_recover", ping_count_to_recover));
                wait_time = recovering_ping_interval;
                if (_successful_ping_counter >= ping_count_to_recover) _set_online_flag(true);
            } else {
                _successful_ping_counter = 0;
                wait_time = offline_ping_interval;
            }
        }
        if (_quit) break;
        // The flag changed during this round (a callback went offline again): look at once
        // instead of waiting for a wake-up that came before the wait.
        if (_woken) continue;
        // While online a time-out only leads to the next wait.
        std::optional<double> deadline;
        if (wait_time) deadline = util::clock().now() + *wait_time;
        _cv.wait_until(lock, deadline);
    }
}

bool NetworkMonitor::_ping() {
    try {
        return ping_func_();
    } catch (...) {
        log::warn(net_const::MSG_PING_FAILED, CTX_UTIL,
                  log::arg("ex", log::describe_exception(std::current_exception())));
        return false;
    }
}

void NetworkMonitor::_set_online_flag(bool value) {
    if (value == online_.load()) return;
    online_.store(value);
    if (!value) _successful_ping_counter = 0;
    if (online_callback_) {
        try {
            online_callback_(value);
        } catch (...) {
            log::warn(net_const::MSG_CALLBACK_FAILED, CTX_UTIL,
                      log::arg("ex", log::describe_exception(std::current_exception())));
        }
    }
    _woken = true;
    _cv.notify_all();
}

}  // namespace tilvo::net
