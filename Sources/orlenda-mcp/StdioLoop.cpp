/*
 * Moves messages from the input to the handler and the replies back, on two threads. The thread in
 * run cuts the input into lines, and intake enters each accepted one in inFlight_ under a key
 * before queueing it; work later handles it on the serial queue and frees the key. A cancellation
 * is noted by intake without queueing, so it can overtake the message it names. Both threads meet
 * in the state under stateLock_, where closing_ stops queued work and further replies.
 */
#include "StdioLoop.hpp"

#include "VelmoraMCP/UUID.hpp"

#include <fcntl.h>
#include <poll.h>

#include <cerrno>
#include <stdexcept>

namespace orlenda_mcp {

using velmora::Bytes;
using velmora::ByteView;
using velmora::mcp::JSON;

namespace {

// EINTR and short writes go on; false once the descriptor refuses.
bool writeAll(int fd, ByteView bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// The array keeps types apart: the number 1 becomes [1] and the string "1" becomes ["1"], so the
// two ids do not collide.
std::optional<std::string> keyOf(const JSON& id) { return velmora::mcp::compactSorted(JSON::array({id})); }

// Decides nothing but which watchdog limit applies; the method is not looked at.
bool isSigningCall(const std::optional<JSON>& parsed) {
    if (!parsed) return false;
    const auto params = parsed->find("params");
    if (params == parsed->end() || !params->is_object()) return false;
    const auto name = params->find("name");
    return name != params->end() && *name == "sign_document";
}

}  // namespace

StdioLoop::StdioLoop(Settings settings) : settings_(std::move(settings)), requestQueue_("orlenda-mcp-requests") {
    if (!settings_.watchdog) settings_.watchdog = [](unsigned seconds) { ::alarm(seconds); };
    if (::pipe2(wake_, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
}

StdioLoop::~StdioLoop() {
    {
        std::scoped_lock guard(stateLock_);
        // Set before the wait, so queued messages are skipped. The empty task runs behind them
        // all, and only then may the pipe close, since work writes to it.
        closing_ = true;
    }
    requestQueue_.sync([] {});
    ::close(wake_[0]);
    ::close(wake_[1]);
}

std::string StdioLoop::requestKey(const std::optional<JSON>& parsed) {
    if (parsed) {
        const auto id = parsed->find("id");
        if (id != parsed->end())
            if (auto key = keyOf(*id)) return *key;
    }
    return velmora::mcp::freshUUID();
}

StdioLoop::State StdioLoop::state() {
    std::scoped_lock guard(stateLock_);
    return {inFlight_.size(), closing_};
}

int StdioLoop::fail(std::string_view message) {
    {
        // Taking the lock lets a reply that is being written finish first; no later one is sent.
        std::scoped_lock guard(stateLock_);
        closing_ = true;
    }
    writeAll(settings_.error, ByteView(reinterpret_cast<const std::uint8_t*>(message.data()), message.size()));
    return 1;
}

int StdioLoop::run() {
    Bytes pending;
    std::uint8_t buffer[readChunk];
    for (;;) {
        pollfd watched[2] = {{settings_.input, POLLIN, 0}, {wake_[0], POLLIN, 0}};
        if (::poll(watched, 2, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        // Looked at before the input, so once the output is gone no further line is accepted, even
        // if one is waiting.
        if (watched[1].revents != 0) break;
        const ssize_t n = ::read(settings_.input, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        // One read may hold several lines or a piece of one; pending carries an unfinished line
        // over to the next read.
        for (ssize_t i = 0; i < n; ++i) {
            if (buffer[i] == '\n') {
                if (const auto status = intake(std::move(pending))) return *status;
                pending = Bytes();
            } else if (pending.size() >= maximumLineBytes) {
                return fail("error: MCP frame limit reached.\n");
            } else {
                pending.push_back(buffer[i]);
            }
        }
    }
    // A last line without its line feed is dropped; queued messages see `closing` and do nothing.
    {
        std::scoped_lock guard(stateLock_);
        closing_ = true;
    }
    // The lock must be free by now, because the queued work this waits for takes it.
    requestQueue_.sync([this] {
        if (settings_.disconnect) settings_.disconnect();
    });
    return 0;
}

std::optional<int> StdioLoop::intake(Bytes line) {
    std::optional<JSON> parsed = velmora::mcp::parseBounded(line);
    // The raw line is still queued and handled; parsed serves just for the key, cancellation and
    // the choice of watchdog.
    if (parsed && !parsed->is_object()) parsed.reset();
    std::string key;
    {
        std::scoped_lock guard(stateLock_);
        if (parsed && !parsed->contains("id") && parsed->value("method", JSON()) == "notifications/cancelled") {
            const auto params = parsed->find("params");
            if (params != parsed->end() && params->is_object() && params->contains("requestId")) {
                const auto cancelledKey = keyOf((*params)["requestId"]);
                // A notice that matches nothing in flight falls through and is queued like any
                // other message, taking a slot.
                if (cancelledKey && inFlight_.count(*cancelledKey) != 0) {
                    cancelled_.insert(*cancelledKey);
                    return std::nullopt;
                }
            }
        }
        key = requestKey(parsed);
        // No real key is empty, so an empty one can mean refusal: eight messages are in flight
        // already, or this id is still in use.
        if (inFlight_.size() < maximumInFlight && inFlight_.count(key) == 0)
            inFlight_.insert(key);
        else
            key.clear();
    }
    if (key.empty()) return fail("error: MCP request queue limit reached.\n");
    requestQueue_.async(
        [this, key = std::move(key), parsed = std::move(parsed), line = std::move(line)] { work(key, parsed, line); });
    return std::nullopt;
}

void StdioLoop::work(const std::string& key, const std::optional<JSON>& parsed, const Bytes& line) {
    bool skip;
    {
        std::scoped_lock guard(stateLock_);
        skip = closing_ || cancelled_.count(key) != 0;
    }
    if (!skip) {
        settings_.watchdog(isSigningCall(parsed) ? signingWatchdogSeconds : watchdogSeconds);
        std::optional<Bytes> reply;
        try {
            reply = settings_.handle(line);
        } catch (...) {
            reply.reset();
        }
        // Disarmed before the lock and the write, so the limit covers the handler alone and not a
        // slow reader of the output.
        settings_.watchdog(0);

        std::scoped_lock guard(stateLock_);
        // Asked again because a cancellation may have come while the handler ran. The lock is held
        // through the write, so a notice takes effect either before the whole reply or after it.
        if (!closing_ && reply && cancelled_.count(key) == 0) {
            reply->push_back('\n');
            if (!writeAll(settings_.output, *reply)) {
                // Nobody reads our replies any more: that is the end of input.
                closing_ = true;
                // run may be blocked in poll with no input coming; the byte wakes it.
                const std::uint8_t byte = 1;
                while (::write(wake_[1], &byte, 1) < 0 && errno == EINTR) {}
            }
        }
    }
    // The guard above has ended with its block, as this mutex cannot be locked twice. Skipped
    // messages come here too, which frees their slot and id.
    std::scoped_lock guard(stateLock_);
    inFlight_.erase(key);
    cancelled_.erase(key);
}

}  // namespace orlenda_mcp
