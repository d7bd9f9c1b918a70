// The process-wide logging hook: callers build the whole message and hand it with a level to one
// replaceable sink. Setting the sink to nothing silences the whole library.
#pragma once

#include <functional>
#include <string_view>

namespace velmora {

struct VmLog {
    enum class Level { info, debug, trace };
    using Sink = std::function<void(Level, std::string_view)>;

    // The current sink (a copy), or an empty function when logging is off.
    static Sink sink();
    // Replaces the sink; an empty function disables logging. Safe while other threads log.
    static void setSink(Sink sink);
    // Hands the message (without trailing newline) to the current sink, if any.
    static void log(Level level, std::string_view message);

    static void info(std::string_view message) { log(Level::info, message); }
    static void debug(std::string_view message) { log(Level::debug, message); }
    static void trace(std::string_view message) { log(Level::trace, message); }
};

// info: the message and a newline on standard output. debug and trace (the secure-messaging and
// signing diagnostics) are silent by default: a host that wants them installs its own sink.
void defaultLogSink(VmLog::Level level, std::string_view message);

}  // namespace velmora
