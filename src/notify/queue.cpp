#include "notify/queue.h"

#include "log/log.h"

namespace tilvo::notify {

std::optional<std::string> find(const Data& data, const std::string& key) {
    for (const auto& [k, v] : data) {
        if (k == key) return v;
    }
    return std::nullopt;
}

std::string data_text(const std::optional<Data>& data) {
    if (!data) return "None";
    std::string out = "{";
    bool first = true;
    for (const auto& [k, v] : *data) {
        if (!first) out += ", ";
        first = false;
        out += log::repr(k) + ": " + log::repr(v);
    }
    out += "}";
    return out;
}

void Queue::push(Entry entry) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        entries_.push_back(std::move(entry));
    }
    cv_.notify_one();
}

// GCC 12 at -O2 reports the moved-from optional vector of an entry as maybe uninitialised,
// a known false positive of that compiler.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
std::optional<Entry> Queue::pop(std::chrono::duration<double> timeout) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!cv_.wait_for(lock, timeout, [this] { return !entries_.empty(); })) return std::nullopt;
    Entry entry = std::move(entries_.front());
    entries_.pop_front();
    return entry;
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

std::size_t Queue::size() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return entries_.size();
}

void Queue::clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    entries_.clear();
}

Queue& queue() {
    static Queue instance;
    return instance;
}

}  // namespace tilvo::notify
