#include "util/timer.h"

#include <thread>

#include "const/client_const.h"
#include "const/util_const.h"
#include "log/log.h"

namespace tilvo::util {

std::shared_ptr<OneShotTimer> OneShotTimer::start(double delay_seconds, Fn fn) {
    auto timer = std::make_shared<OneShotTimer>(clock().now() + delay_seconds, std::move(fn));
    std::thread([timer] { timer->run(); }).detach();
    return timer;
}

void OneShotTimer::run() {
    {
        std::unique_lock<std::mutex> lock(mutex_);
        while (!cancelled_ && clock().now() < deadline_) cv_.wait_until(lock, deadline_);
        if (cancelled_) return;
        fired_ = true;
    }
    try {
        fn_();
    } catch (...) {
        log::exception(util_const::MSG_TIMER_FAILED, client_const::CTX_UTIL,
                       log::describe_exception(std::current_exception()));
    }
}

void OneShotTimer::cancel() {
    std::lock_guard<std::mutex> lock(mutex_);
    cancelled_ = true;
    cv_.notify_all();
}

bool OneShotTimer::fired() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return fired_;
}

}  // namespace tilvo::util
