// An unbounded queue that readers wait on, ended by `finish`: what was pushed before is still read.
#pragma once

#include "core/Cancellation.hpp"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <stop_token>
#include <utility>

namespace velmora {

template <class T>
class BlockingQueue {
public:
    // False (and the item dropped) once the queue is finished.
    bool push(T item) {
        {
            std::scoped_lock guard(lock_);
            if (finished_) return false;
            items_.push_back(std::move(item));
        }
        changed_.notify_one();
        return true;
    }
    void finish() {
        {
            std::scoped_lock guard(lock_);
            finished_ = true;
        }
        changed_.notify_all();
    }
    bool finished() const {
        std::scoped_lock guard(lock_);
        return finished_;
    }
    // The next item; none once finished and drained; CancellationError when `stop` comes first.
    std::optional<T> next(std::stop_token stop = {}) {
        std::unique_lock guard(lock_);
        if (!changed_.wait(guard, stop, [&] { return finished_ || !items_.empty(); })) throw CancellationError();
        return take();
    }
    std::optional<T> tryNext() {
        std::scoped_lock guard(lock_);
        return take();
    }

private:
    std::optional<T> take() {
        if (items_.empty()) return std::nullopt;
        std::optional<T> item(std::move(items_.front()));
        items_.pop_front();
        return item;
    }

    mutable std::mutex lock_;
    std::condition_variable_any changed_;
    std::deque<T> items_;
    bool finished_ = false;
};

}  // namespace velmora
