/*
 * Feeds a fixed set of threads from one locked queue. async appends work and wakes a thread; run
 * takes the items from the front and calls them outside the lock, so work may queue more work.
 */
#include "core/WorkQueue.hpp"

#include "core/Task.hpp"
#include "core/VmLog.hpp"

#include <algorithm>

namespace velmora {

WorkQueue::WorkQueue(std::string name, std::size_t threads) : name_(std::move(name)) {
    // Without a thread, queued work would never run and sync would wait forever.
    threads = std::max<std::size_t>(threads, 1);
    threads_.reserve(threads);
    for (std::size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { run(); });
}

WorkQueue::~WorkQueue() {
    {
        std::scoped_lock guard(lock_);
        stopping_ = true;
    }
    ready_.notify_all();
    for (auto& thread : threads_) {
        // Work may destroy its own queue, and a thread cannot join itself.
        if (thread.get_id() == std::this_thread::get_id())
            thread.detach();
        else
            thread.join();
    }
}

void WorkQueue::async(Work work) {
    {
        std::scoped_lock guard(lock_);
        queue_.push_back(std::move(work));
    }
    ready_.notify_one();
}

bool WorkQueue::isCurrent() const {
    const auto self = std::this_thread::get_id();
    return std::any_of(threads_.begin(), threads_.end(), [&](const std::thread& t) { return t.get_id() == self; });
}

void WorkQueue::run() {
    setCurrentThreadName(name_);
    for (;;) {
        Work work;
        {
            std::unique_lock guard(lock_);
            ready_.wait(guard, [&] { return stopping_ || !queue_.empty(); });
            // The wait ends with an empty queue only when stopping, so work already queued is
            // still run before the thread ends.
            if (queue_.empty()) return;
            work = std::move(queue_.front());
            queue_.pop_front();
        }
        try {
            work();
        } catch (const std::exception& error) {
            VmLog::debug("work on " + name_ + " failed: " + error.what());
        } catch (...) {
            VmLog::debug("work on " + name_ + " failed");
        }
    }
}

}  // namespace velmora
