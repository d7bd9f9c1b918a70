// A result delivered exactly once and awaited with a stop token: the first `resolve` or `fail`
// wins, later ones are ignored and say so.
#pragma once

#include "core/Cancellation.hpp"

#include <condition_variable>
#include <exception>
#include <mutex>
#include <optional>
#include <stop_token>
#include <utility>

namespace velmora {

template <class T>
class OneShot {
public:
    bool resolve(T value) {
        {
            std::scoped_lock guard(lock_);
            if (done_) return false;
            value_.emplace(std::move(value));
            done_ = true;
        }
        changed_.notify_all();
        return true;
    }
    bool fail(std::exception_ptr error) {
        {
            std::scoped_lock guard(lock_);
            if (done_) return false;
            error_ = std::move(error);
            done_ = true;
        }
        changed_.notify_all();
        return true;
    }
    bool isSet() const {
        std::scoped_lock guard(lock_);
        return done_;
    }
    // The value, or the error it failed with; CancellationError when `stop` comes first.
    T wait(std::stop_token stop = {}) {
        std::unique_lock guard(lock_);
        if (!changed_.wait(guard, stop, [&] { return done_; })) throw CancellationError();
        if (error_) std::rethrow_exception(error_);
        return *value_;
    }

    // For the one waiter of a result, once: like wait, but the value or the error moves out to the
    // waiter, so the thread that delivered it keeps no share of it (an error object is then released
    // by the thread that handled it).
    T take(std::stop_token stop = {}) {
        std::unique_lock guard(lock_);
        if (!changed_.wait(guard, stop, [&] { return done_; })) throw CancellationError();
        if (error_) {
            std::exception_ptr error = std::move(error_);
            error_ = nullptr;
            guard.unlock();
            std::rethrow_exception(error);
        }
        T value = std::move(*value_);
        value_.reset();
        return value;
    }

private:
    mutable std::mutex lock_;
    std::condition_variable_any changed_;
    bool done_ = false;
    std::optional<T> value_;
    std::exception_ptr error_;
};

}  // namespace velmora
