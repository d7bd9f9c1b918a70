// Work queues: `SerialQueue` runs its work in order on one named thread; `ConcurrentQueue` on a
// bounded pool of named threads. Work that throws is logged at debug level and the queue goes on.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

namespace velmora {

class WorkQueue {
public:
    using Work = std::function<void()>;

    WorkQueue(std::string name, std::size_t threads);
    // Runs everything already queued, then ends the threads.
    ~WorkQueue();
    WorkQueue(const WorkQueue&) = delete;
    WorkQueue& operator=(const WorkQueue&) = delete;

    void async(Work work);
    // Runs `fn` on the queue and waits for its result (or its error). Called from one of the
    // queue's own threads, it runs at once: waiting there would wait for itself.
    template <class F>
    auto sync(F&& fn) -> std::invoke_result_t<F&> {
        if (isCurrent()) return fn();
        std::packaged_task<std::invoke_result_t<F&>()> task(std::forward<F>(fn));
        auto result = task.get_future();
        async([&task] { task(); });
        return result.get();
    }
    // Whether the calling thread is one of this queue's threads.
    bool isCurrent() const;
    const std::string& name() const noexcept { return name_; }

private:
    void run();

    const std::string name_;
    mutable std::mutex lock_;  // guards queue_ and stopping_
    std::condition_variable ready_;
    std::deque<Work> queue_;
    bool stopping_ = false;
    std::vector<std::thread> threads_;
};

class SerialQueue : public WorkQueue {
public:
    explicit SerialQueue(std::string name) : WorkQueue(std::move(name), 1) {}
};

class ConcurrentQueue : public WorkQueue {
public:
    ConcurrentQueue(std::string name, std::size_t threads) : WorkQueue(std::move(name), threads) {}
};

}  // namespace velmora
