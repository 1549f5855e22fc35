#pragma once
// The process-wide notification queue: an unbounded, thread-safe first-in first-out queue.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tilvo::notify {

// Data of an entry: named texts in the order they were given ("message", "title", ...).
using Data = std::vector<std::pair<std::string, std::string>>;

// The value of `key` in `data`, or absent.
std::optional<std::string> find(const Data& data, const std::string& key);

// Text form of entry data as the notifier logs it: {'message': 'x', 'title': 'y'}, or None.
std::string data_text(const std::optional<Data>& data);

struct Entry {
    int cmd = 0;
    std::optional<Data> data;  // absent for commands that carry none
};

class Queue {
public:
    void push(Entry entry);
    // The oldest entry, waiting at most `timeout` for one to arrive; absent on time-out.
    std::optional<Entry> pop(std::chrono::duration<double> timeout);
    std::size_t size() const;
    void clear();

private:
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<Entry> entries_;
};

// The one queue of the process.
Queue& queue();

}  // namespace tilvo::notify
