/*
 * Runs a body on a jthread and catches what it throws, because an exception leaving a thread
 * function terminates the process. Assignment and destruction stop the running work before its
 * handle goes away.
 */
#include "core/Task.hpp"

#include "core/Cancellation.hpp"
#include "core/VmLog.hpp"

#include <pthread.h>

namespace velmora {

void setCurrentThreadName(std::string_view name) noexcept {
    char cut[16] = {};
    // Copies at most 15 bytes into a zeroed buffer of 16, so a long name is cut and still
    // terminated.
    name.copy(cut, sizeof cut - 1);
    pthread_setname_np(pthread_self(), cut);
}

Task::Task(std::string name, Body body)
    : thread_([name = std::move(name), body = std::move(body)](std::stop_token stop) {
          setCurrentThreadName(name);
          try {
              body(std::move(stop));
          } catch (const CancellationError&) {
          } catch (const std::exception& error) {
              VmLog::debug("task " + name + " ended with an error: " + error.what());
          } catch (...) {
              VmLog::debug("task " + name + " ended with an error");
          }
      }) {}

Task& Task::operator=(Task&& other) noexcept {
    if (this != &other) {
        // The old work must end before its handle is replaced, so the assignment blocks until that
        // body returns.
        if (thread_.joinable()) {
            thread_.request_stop();
            thread_.join();
        }
        thread_ = std::move(other.thread_);
    }
    return *this;
}

Task::~Task() {
    if (thread_.joinable()) {
        thread_.request_stop();
        // A task that destroys its own handle cannot wait for itself.
        if (thread_.get_id() == std::this_thread::get_id())
            thread_.detach();
        else
            thread_.join();
    }
}

}  // namespace velmora
