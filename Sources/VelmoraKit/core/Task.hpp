// A named thread that runs one piece of work with a stop token: the library's asynchronous task.
// Cancelling requests stop; the work checks its token at its waits, where CancellationError ends it.
#pragma once

#include <functional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>

namespace velmora {

// Names the calling thread for debuggers and `ps`; Linux keeps the first 15 bytes.
void setCurrentThreadName(std::string_view name) noexcept;

class Task {
public:
    using Body = std::function<void(std::stop_token)>;

    Task() = default;
    // Starts `body` at once on a new thread named `name`. CancellationError ends it quietly; any
    // other error it lets escape is logged at debug level, never lost in a terminate.
    Task(std::string name, Body body);
    Task(Task&&) noexcept = default;
    Task& operator=(Task&& other) noexcept;
    Task(const Task&) = delete;
    Task& operator=(const Task&) = delete;
    // Requests stop and waits for the work to end, like std::jthread.
    ~Task();

    void cancel() noexcept { thread_.request_stop(); }
    bool cancelled() const noexcept { return thread_.get_stop_token().stop_requested(); }
    std::stop_token stopToken() const noexcept { return thread_.get_stop_token(); }
    bool joinable() const noexcept { return thread_.joinable(); }
    void join() { thread_.join(); }
    // For a task that holds its owner's last reference: the owner must not wait for it.
    void detach() { thread_.detach(); }

private:
    std::jthread thread_;
};

}  // namespace velmora
