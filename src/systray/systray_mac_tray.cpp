#include <algorithm>
#include <chrono>
#include <exception>

#include "const/client_const.h"
#include "log/log.h"
#include "systray/systray_mac.h"
#include "util/clock.h"

namespace tilvo::systray::mac {

namespace sc = systray_const;
using client_const::APP_NAME;
using client_const::CTX_SYSTRAY;

void Sender::notify(const std::string& title, const std::string& subtitle, const std::string& text) {
    log::info(sc::MSG_FILLED, CTX_SYSTRAY, log::pct(sc::MSG_MAC_NOTIFY, {title, subtitle, text}));
    try {
        if (!centre_->has_notification_class()) {
            log::warn(sc::MSG_NO_NOTIFICATION_CLASS, CTX_SYSTRAY);
            return;
        }
        centre_->deliver(title, subtitle, text);
    } catch (...) {
        log::exception(sc::MSG_MAC_NOTIFY_FAILED, CTX_SYSTRAY);
    }
}

Systray::Systray(CentreFactory make_centre, double startup_wait)
    : make_centre_(std::move(make_centre)), startup_wait_(startup_wait) {}

void Systray::start() {
    auto sender = std::make_shared<Sender>(make_centre_());
    {
        std::lock_guard<std::mutex> guard(mutex_);
        mac_notify_ = std::move(sender);
    }
    started_.notify_all();
}

bool Systray::wait_started(std::unique_lock<std::mutex>& lock) {
    const double deadline = util::clock().now() + startup_wait_;
    ++waiting_;
    // The deadline is read on the process clock; the condition variable only paces how often
    // the clock is read again, so a test clock that moves ends the wait as a real one would.
    while (!mac_notify_) {
        const double now = util::clock().now();
        seen_ = now;
        if (now >= deadline) break;
        const double slice = std::min(deadline - now, sc::STARTUP_WAIT_POLL);
        started_.wait_for(lock, std::chrono::duration<double>(slice));
    }
    --waiting_;
    return mac_notify_ != nullptr;
}

void Systray::show_popup(const std::string& title, const std::string& message) {
    std::shared_ptr<Sender> sender;
    {
        std::unique_lock<std::mutex> lock(mutex_);
        if (!mac_notify_ && !wait_started(lock)) {
            lock.unlock();
            log::warn(sc::MSG_NOT_INITIALIZED, CTX_SYSTRAY);
            return;
        }
        sender = mac_notify_;
    }
    sender->notify(APP_NAME, title, message);
}

int Systray::waiting() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return waiting_;
}

std::optional<double> Systray::waiter_seen() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return seen_;
}

}  // namespace tilvo::systray::mac
