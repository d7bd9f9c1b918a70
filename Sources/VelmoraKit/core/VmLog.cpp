#include "core/VmLog.hpp"

#include <cstdio>
#include <memory>
#include <mutex>
#include <string>

namespace velmora {

namespace {

// The slot is read by every logging thread; a mutex around a shared pointer lets the programs
// replace the sink at any time, and a sink that is running keeps its state alive until it returns.
struct Slot {
    std::mutex mutex;
    std::shared_ptr<const VmLog::Sink> sink = std::make_shared<const VmLog::Sink>(defaultLogSink);
};

// Never destroyed: threads may still log while the process exits.
Slot& slot() {
    static Slot* const instance = new Slot;
    return *instance;
}

std::shared_ptr<const VmLog::Sink> current() {
    Slot& s = slot();
    std::scoped_lock lock(s.mutex);
    return s.sink;
}

}  // namespace

VmLog::Sink VmLog::sink() {
    auto s = current();
    return s ? *s : Sink{};
}

void VmLog::setSink(Sink sink) {
    auto replacement = sink ? std::make_shared<const Sink>(std::move(sink)) : nullptr;
    std::shared_ptr<const Sink> previous;
    {
        Slot& s = slot();
        std::scoped_lock lock(s.mutex);
        previous = std::move(s.sink);
        s.sink = std::move(replacement);
    }
    // `previous` is released here, outside the lock.
}

void VmLog::log(Level level, std::string_view message) {
    auto s = current();
    if (s && *s) (*s)(level, message);
}

void defaultLogSink(VmLog::Level level, std::string_view message) {
    // Diagnostics stay silent unless a host installs a sink that wants them.
    if (level != VmLog::Level::info) return;
    // One write per line, so that lines from different threads do not run into each other.
    std::string line(message);
    line.push_back('\n');
    std::fwrite(line.data(), 1, line.size(), stdout);
}

}  // namespace velmora
