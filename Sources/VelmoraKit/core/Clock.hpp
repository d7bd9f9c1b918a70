// The time source that every sleep and time limit of the library goes through. Code under test gets a
// clock it can advance by hand, so no test waits for real seconds.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stop_token>

namespace velmora {

class Clock {
public:
    using Duration = std::chrono::steady_clock::duration;
    using TimePoint = std::chrono::steady_clock::time_point;

    virtual ~Clock() = default;

    virtual TimePoint now() const = 0;
    // Blocks until `deadline`; throws CancellationError as soon as `stop` is requested.
    virtual void sleepUntil(TimePoint deadline, std::stop_token stop) = 0;

    void sleepFor(Duration duration, std::stop_token stop = {}) { sleepUntil(now() + duration, std::move(stop)); }
    template <class Rep, class Period>
    void sleepFor(std::chrono::duration<Rep, Period> duration, std::stop_token stop = {}) {
        sleepFor(std::chrono::duration_cast<Duration>(duration), std::move(stop));
    }

    // The steady clock of the machine.
    static std::shared_ptr<Clock> system();
};

// A clock that moves only when told to: `advance` wakes every sleeper whose deadline it passes.
class ManualClock final : public Clock {
public:
    TimePoint now() const override;
    void sleepUntil(TimePoint deadline, std::stop_token stop) override;

    void advance(Duration by);
    template <class Rep, class Period>
    void advance(std::chrono::duration<Rep, Period> by) {
        advance(std::chrono::duration_cast<Duration>(by));
    }
    // Blocks until at least `count` threads sleep on this clock, so a test advances only once the
    // code under test waits. Returns false when `timeout` of real time passes first.
    bool waitForSleepers(int count, std::chrono::milliseconds timeout = std::chrono::seconds(10));
    int sleepers() const;

private:
    mutable std::mutex lock_;
    std::condition_variable_any changed_;
    TimePoint now_{};
    int sleepers_ = 0;
};

}  // namespace velmora
