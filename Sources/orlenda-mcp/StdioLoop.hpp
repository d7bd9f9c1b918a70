// One JSON-RPC message per line on standard input, one reply per line on standard output. The main
// thread cuts lines and honours cancellation notices; one serial queue runs at most eight messages in
// flight under a watchdog; end of input drops what has not started and disconnects the broker.
#pragma once

#include "VelmoraMCP/MCPJSON.hpp"
#include "core/WorkQueue.hpp"

#include <unistd.h>

#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>

namespace orlenda_mcp {

class StdioLoop {
public:
    struct Settings {
        int input = STDIN_FILENO;
        int output = STDOUT_FILENO;
        int error = STDERR_FILENO;
        // The adapter's handle: the reply to one line, or nothing.
        std::function<std::optional<velmora::Bytes>(velmora::ByteView)> handle;
        // The adapter's disconnect, run once on the queue at the end.
        std::function<void()> disconnect;
        // Arms the process's watchdog for the given seconds; 0 disarms it. Default: the alarm timer,
        // whose signal has no handler, so a message that outlives it ends the process.
        std::function<void(unsigned)> watchdog;
    };

    explicit StdioLoop(Settings settings);
    // Waits for the message that runs, if any.
    ~StdioLoop();
    StdioLoop(const StdioLoop&) = delete;
    StdioLoop& operator=(const StdioLoop&) = delete;

    // Reads until end of input (status 0), or until a line or the queue goes over its limit (status 1,
    // with a line on the error descriptor). The caller ends the process with the status.
    int run();

    // What the loop holds at this moment.
    struct State {
        std::size_t inFlight;
        bool closing;
    };
    State state();

    static constexpr std::size_t readChunk = 4096;
    static constexpr std::size_t maximumLineBytes = 65536;
    static constexpr std::size_t maximumInFlight = 8;
    static constexpr unsigned watchdogSeconds = 30;
    static constexpr unsigned signingWatchdogSeconds = 120;

    // The key under which a message is in flight: the compact JSON of [id] for an object with an
    // "id", else a fresh UUID, so it never collides.
    static std::string requestKey(const std::optional<velmora::mcp::JSON>& parsed);

private:
    // A status when the process must end.
    std::optional<int> intake(velmora::Bytes line);
    void work(const std::string& key, const std::optional<velmora::mcp::JSON>& parsed, const velmora::Bytes& line);
    int fail(std::string_view message);

    Settings settings_;
    std::mutex stateLock_;  // guards inFlight_, cancelled_, closing_ and the writing of replies
    std::set<std::string> inFlight_;
    std::set<std::string> cancelled_;
    bool closing_ = false;
    int wake_[2] = {-1, -1};             // written once a reply could not be written: input has ended for us
    velmora::SerialQueue requestQueue_;  // last: ends first, while the state it uses still exists
};

}  // namespace orlenda_mcp
