// What the bridge tests share: answers taken from a respond closure, a raw loopback client, the
// parts of an HTTP answer, and a log sink that keeps what the library wrote.
#pragma once

#include "bridge/VelmoraServer.hpp"
#include "core/VmLog.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace velmora::bridgetest {

// Value of the "velmora" request header that admits a client without an Origin. It is compared by
// case, so tests that expect a refusal spell it in lower case.
inline const std::string kMarker = "KplbocrIjkqbByonxj";

// One answer, delivered through the respond closure it hands out.
class Answer {
public:
    // The closure shares the state and not the Answer, so a reply that comes after the Answer is
    // gone still has somewhere to land. The first reply wins; a second set_value on the promise
    // would throw, which the done flag prevents.
    POSIXHTTPListener::Respond respond() {
        auto state = state_;
        return [state](Bytes bytes) {
            std::scoped_lock guard(state->lock);
            if (!state->done) {
                state->done = true;
                state->promise.set_value(std::move(bytes));
            }
        };
    }
    // The answer as text; nothing when none came within the time.
    std::optional<std::string> wait(std::chrono::milliseconds within = std::chrono::seconds(10)) {
        // A timeout leaves the future intact and wait() may be called again. Once an answer has
        // been returned the future is spent, and waiting again is not allowed.
        if (future_.wait_for(within) != std::future_status::ready) return std::nullopt;
        const Bytes bytes = future_.get();
        return std::string(bytes.begin(), bytes.end());
    }

private:
    struct State {
        std::mutex lock;
        bool done = false;
        std::promise<Bytes> promise;
    };
    // Must be declared before future_, which is initialised from it.
    std::shared_ptr<State> state_ = std::make_shared<State>();
    std::future<Bytes> future_ = state_->promise.get_future();
};

// A request routed as a listener would deliver it.
inline std::optional<std::string> route(VelmoraServer& server, const std::string& request, bool secure = false) {
    Answer answer;
    server.handleRequest(Bytes(request.begin(), request.end()), secure, answer.respond());
    return answer.wait();
}

// An answer cut into status, header lines and body. A status of 0 means that no status line could
// be read.
struct Parsed {
    int status = 0;
    std::vector<std::string> headers;  // whole lines, in order
    std::string body;
    // Names match in either letter case and the first match wins. Lines must have the form "Name:
    // value", since the value is taken two characters after the colon; with nothing after the
    // space the result is "", which differs from no header at all.
    std::optional<std::string> header(const std::string& name) const {
        for (const auto& line : headers) {
            const auto colon = line.find(':');
            if (colon == std::string::npos) continue;
            std::string key = line.substr(0, colon);
            // The cast matters: tolower is undefined for the negative values a plain char may
            // hold.
            for (auto& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            std::string wanted = name;
            for (auto& c : wanted) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            if (key == wanted) return line.substr(colon + 2);
        }
        return std::nullopt;
    }
    // Unlike header(), this compares the prefix by exact case.
    bool hasCORS() const {
        for (const auto& line : headers)
            if (line.rfind("Access-Control-", 0) == 0) return true;
        return false;
    }
};

// Without a blank line the whole text counts as the head and the body stays empty.
inline Parsed parse(const std::string& answer) {
    Parsed p;
    const auto end = answer.find("\r\n\r\n");
    const std::string head = answer.substr(0, end);
    p.body = end == std::string::npos ? "" : answer.substr(end + 4);
    std::size_t start = 0;
    bool first = true;
    while (start < head.size()) {
        auto stop = head.find("\r\n", start);
        if (stop == std::string::npos) stop = head.size();
        const std::string line = head.substr(start, stop - start);
        if (first) {
            // In "HTTP/1.1 400 Bad Request" the code takes up characters 9 to 11, hence the
            // minimum of 12. stoi throws if they are not digits.
            if (line.size() >= 12) p.status = std::stoi(line.substr(9, 3));
            first = false;
        } else {
            p.headers.push_back(line);
        }
        // After a last line without CRLF this lands past the end, which stops the loop.
        start = stop + 2;
    }
    return p;
}

// Builds a request for any method. Header lines go in as given, so tests can send odd ones. The
// Host line must fit the listener's port, and 18480 suits a plain request to the fixture's
// servers.
inline std::string get(const std::string& target, const std::vector<std::string>& headers, std::uint16_t port = 18480,
                       const std::string& method = "GET", const std::string& body = "") {
    std::string r = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n";
    for (const auto& h : headers) r += h + "\r\n";
    // A POST states its length even when empty, as "Content-Length: 0"; other methods do so only
    // with a body.
    if (!body.empty() || method == "POST") r += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    return r + "\r\n" + body;
}

// Keeps every line the library logs while it lives.
class LogCapture {
public:
    LogCapture() {
        // The sink holds the shared lines and not this object, so a log call still under way when
        // the capture ends writes to live memory.
        VmLog::setSink([lines = lines_](VmLog::Level, std::string_view line) {
            std::scoped_lock guard(lines->lock);
            lines->all.emplace_back(line);
        });
    }
    // Puts back the default sink, not the one in place before, so captures should not be nested.
    ~LogCapture() { VmLog::setSink(defaultLogSink); }
    // Returns a copy made under the lock, so the caller can loop over it while new lines arrive.
    std::vector<std::string> lines() const {
        std::scoped_lock guard(lines_->lock);
        return lines_->all;
    }
    bool contains(const std::string& text) const {
        for (const auto& line : lines())
            if (line.find(text) != std::string::npos) return true;
        return false;
    }

private:
    struct Lines {
        mutable std::mutex lock;
        std::vector<std::string> all;
    };
    std::shared_ptr<Lines> lines_ = std::make_shared<Lines>();
};

// A plain TCP client on 127.0.0.1.
class Client {
public:
    // A failed connect does not throw; ask connected() before relying on the socket.
    explicit Client(std::uint16_t port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    }
    ~Client() { close(); }
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    bool connected() const { return connected_; }
    // One call may take only part of the bytes, so it goes on from where the last one stopped.
    // MSG_NOSIGNAL turns a write to a closed peer into an error instead of a SIGPIPE that would
    // end the test run.
    bool send(const std::string& bytes) {
        std::size_t at = 0;
        while (at < bytes.size()) {
            const ssize_t n = ::send(fd_, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
            if (n <= 0) return false;
            at += static_cast<std::size_t>(n);
        }
        return true;
    }
    // Everything until the peer closes (or resets), or until `within` passes; `closed` tells which.
    std::string readAll(std::chrono::milliseconds within = std::chrono::seconds(10), bool* closed = nullptr) {
        std::string out;
        // Fixed once, so a peer that sends a byte now and then cannot stretch the wait.
        const auto deadline = std::chrono::steady_clock::now() + within;
        for (;;) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) break;
            pollfd p{fd_, POLLIN, 0};
            const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
            // An interrupted poll starts over with the time left worked out afresh.
            if (ready < 0 && errno == EINTR) continue;
            if (ready != 1) break;
            char buffer[65536];
            const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
            if (n < 0 && errno == EINTR) continue;
            // 0 is an orderly end and a negative value an error such as a reset; both count as
            // closed, and what was read so far is returned.
            if (n <= 0) {
                if (closed) *closed = true;
                return out;
            }
            out.append(buffer, static_cast<std::size_t>(n));
        }
        if (closed) *closed = false;
        return out;
    }
    // True when the peer has closed (EOF or reset) within the time, having sent nothing.
    bool closedUnanswered(std::chrono::milliseconds within = std::chrono::seconds(10)) {
        bool closed = false;
        const std::string got = readAll(within, &closed);
        return closed && got.empty();
    }
    // Ends only the sending side: the peer sees end of input, while its answer can still be read.
    void shutdownWrite() { ::shutdown(fd_, SHUT_WR); }
    void close() {
        if (fd_ >= 0) ::close(fd_);
        // Makes a second close, such as the destructor's, do nothing; the old number might by then
        // belong to another descriptor.
        fd_ = -1;
    }
    int fd() const { return fd_; }

private:
    int fd_ = -1;
    bool connected_ = false;
};

}  // namespace velmora::bridgetest
