#pragma once
// Small wrappers: run an operation under a lock, remember its results.
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <tuple>
#include <type_traits>
#include <utility>

namespace tilvo::util {

// Wraps `op` so that every call holds `lock` from start to end. The caller owns the lock and
// chooses whether it is re-entrant; the lock must outlive the wrapper.
template <class Mutex, class F>
auto synchronized(Mutex& lock, F op) {
    return [&lock, op = std::move(op)](auto&&... args) -> decltype(auto) {
        std::lock_guard<Mutex> guard(lock);
        return op(std::forward<decltype(args)>(args)...);
    };
}

// A function whose results are remembered by the values of its arguments for the life of the
// wrapper; a call that throws remembers nothing. Two first calls at once may both compute.
template <class R, class... Args>
class Memoized {
public:
    using Key = std::tuple<std::decay_t<Args>...>;

    explicit Memoized(std::function<R(Args...)> op) : state_(std::make_shared<State>(std::move(op))) {}

    R operator()(Args... args) const {
        Key key(args...);
        {
            std::lock_guard<std::mutex> guard(state_->mutex);
            auto it = state_->memo.find(key);
            if (it != state_->memo.end()) return it->second;
        }
        R result = state_->op(std::forward<Args>(args)...);
        std::lock_guard<std::mutex> guard(state_->mutex);
        return state_->memo.emplace(std::move(key), std::move(result)).first->second;
    }

private:
    struct State {
        explicit State(std::function<R(Args...)> f) : op(std::move(f)) {}
        std::function<R(Args...)> op;
        std::mutex mutex;
        std::map<Key, R> memo;
    };
    std::shared_ptr<State> state_;
};

template <class R, class... Args>
Memoized<R, Args...> memoize(std::function<R(Args...)> op) {
    return Memoized<R, Args...>(std::move(op));
}
template <class F>
auto memoize(F op) {
    return memoize(std::function(std::move(op)));
}

// For an operation without arguments: the first successful call stores the result, every
// later call returns it. A call that throws stores nothing, so the next call runs it again.
template <class R>
class Cached {
public:
    explicit Cached(std::function<R()> op) : state_(std::make_shared<State>(std::move(op))) {}

    const R& operator()() const {
        // Not std::call_once: where it rests on pthread_once (mingw-w64's winpthreads), a call
        // that throws leaves it locked for good, and the retry would wait for ever.
        if (const R* v = state_->ready.load(std::memory_order_acquire)) return *v;
        std::lock_guard<std::mutex> lock(state_->mutex);
        if (!state_->value) {
            state_->value.emplace(state_->op());
            state_->ready.store(&*state_->value, std::memory_order_release);
        }
        return *state_->value;
    }

private:
    struct State {
        explicit State(std::function<R()> f) : op(std::move(f)) {}
        std::function<R()> op;
        std::mutex mutex;
        std::optional<R> value;
        std::atomic<const R*> ready{nullptr};
    };
    std::shared_ptr<State> state_;
};

template <class F>
auto cached(F op) {
    using R = std::decay_t<std::invoke_result_t<F&>>;
    return Cached<R>(std::function<R()>(std::move(op)));
}

}  // namespace tilvo::util
