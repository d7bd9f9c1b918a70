/*
 * Implements waits that end at a deadline or at a stop request, once on the steady clock and once
 * on a clock moved by hand. In the manual clock one mutex guards both the time and the sleeper
 * count, and one condition variable announces changes of either, so sleepers and waitForSleepers
 * wake each other.
 */
#include "core/Clock.hpp"

#include "core/Cancellation.hpp"

#include <thread>

namespace velmora {

namespace {

class SystemClock final : public Clock {
public:
    TimePoint now() const override { return std::chrono::steady_clock::now(); }

    void sleepUntil(TimePoint deadline, std::stop_token stop) override {
        std::mutex lock;
        std::condition_variable_any woken;
        std::unique_lock guard(lock);
        // Nothing notifies `woken`: only the deadline or a stop request ends the wait.
        woken.wait_until(guard, stop, deadline, [] { return false; });
        // Checked after the wait, so a stop that coincides with the deadline still throws.
        if (stop.stop_requested()) throw CancellationError();
    }
};

}  // namespace

std::shared_ptr<Clock> Clock::system() {
    static const std::shared_ptr<Clock> clock = std::make_shared<SystemClock>();
    return clock;
}

Clock::TimePoint ManualClock::now() const {
    std::scoped_lock guard(lock_);
    return now_;
}

void ManualClock::sleepUntil(TimePoint deadline, std::stop_token stop) {
    std::unique_lock guard(lock_);
    ++sleepers_;
    changed_.notify_all();
    // A deadline already reached returns true at once, even with a stop requested.
    const bool reached = changed_.wait(guard, stop, [&] { return now_ >= deadline; });
    --sleepers_;
    changed_.notify_all();
    if (!reached) throw CancellationError();
}

void ManualClock::advance(Duration by) {
    std::scoped_lock guard(lock_);
    now_ += by;
    changed_.notify_all();
}

bool ManualClock::waitForSleepers(int count, std::chrono::milliseconds timeout) {
    std::unique_lock guard(lock_);
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (sleepers_ < count) {
        if (changed_.wait_until(guard, deadline) == std::cv_status::timeout && sleepers_ < count) return false;
    }
    return true;
}

int ManualClock::sleepers() const {
    std::scoped_lock guard(lock_);
    return sleepers_;
}

}  // namespace velmora
