#include "platform/thread.h"
#include "net/tracking.h"

#include "api/api.h"
#include "const/client_const.h"
#include "const/net_const.h"
#include "db/db.h"
#include "log/log.h"

namespace tilvo::net {

void Tracking::run() {
    for (const db::UserRow& row : db::get_all_cfs_user_identities()) {
        try {
            api::get_pelnor_obj(row.username, row.fs_url);
        } catch (const std::exception& e) {
            log::exception(log::pct(net_const::MSG_TRACKING_ERROR, {e.what()}), client_const::CTX_TRACKING);
        }
    }
    api::post_device_tracking_info();
}

TrackingQueue::~TrackingQueue() {
    std::thread t;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
        order_.clear();
        calls_.clear();
        t = std::move(thread_);
    }
    wake_.notify_all();
    if (t.joinable()) t.join();
}

void TrackingQueue::submit(const std::string& key, Call call) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (stopping_) return;
        auto [it, fresh] = calls_.insert_or_assign(key, std::move(call));
        if (fresh) order_.push_back(key);
        if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
    }
    wake_.notify_one();
}

std::size_t TrackingQueue::pending() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_.size();
}

void TrackingQueue::run() {
    platform::set_thread_name(net_const::HANDOVER_THREAD_NAME);
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        wake_.wait(lock, [this] { return stopping_ || !order_.empty(); });
        if (stopping_) return;
        const std::string key = std::move(order_.front());
        order_.pop_front();
        Call call = std::move(calls_.at(key));
        calls_.erase(key);
        lock.unlock();
        try {
            call();
        } catch (...) {
        }
        lock.lock();
    }
}

TrackingQueue& handover_tracking() {
    static TrackingQueue* queue = new TrackingQueue();
    return *queue;
}

}  // namespace tilvo::net
