// A one-connection HTTP peer on 127.0.0.1 for the client tests: it accepts one connection, reads
// the request (head and Content-Length body), hands it to a script that answers with exact bytes,
// and closes. Scripts that stream forever stop when the client goes away or the peer is destroyed.
#pragma once

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <string>
#include <string_view>
#include <thread>

namespace velmora::test {

class LoopbackPeer {
public:
    class Connection {
    public:
        Connection(int fd, const std::atomic<bool>& stopping) : fd_(fd), stopping_(stopping) {}
        // False once the client has gone (or the peer is stopping).
        bool send(std::string_view bytes) {
            while (!bytes.empty()) {
                if (stopping_) return false;
                const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
                if (n <= 0) return false;
                bytes.remove_prefix(static_cast<std::size_t>(n));
            }
            return true;
        }
        // Waits up to the given time, returning early when the client closes or the peer stops.
        bool pause(std::chrono::milliseconds time) {
            const auto until = std::chrono::steady_clock::now() + time;
            while (!stopping_ && std::chrono::steady_clock::now() < until) {
                pollfd p{fd_, POLLIN, 0};
                if (::poll(&p, 1, 20) > 0) {
                    char c;
                    if (::recv(fd_, &c, 1, MSG_PEEK | MSG_DONTWAIT) <= 0) return false;
                }
            }
            return !stopping_;
        }
        // Keeps the connection open without sending until the client leaves or the peer stops.
        void hold() {
            while (pause(std::chrono::milliseconds(200))) {}
        }
        // Closes with a TCP reset instead of an orderly shutdown.
        void reset() {
            linger l{1, 0};
            ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
        }
        bool stopping() const { return stopping_; }

    private:
        int fd_;
        const std::atomic<bool>& stopping_;
    };

    using Script = std::function<void(Connection&, const std::string& request)>;

    explicit LoopbackPeer(Script script) {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address;
        if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(listener_, 4) != 0 || ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size) != 0)
            throw std::runtime_error("loopback peer: cannot listen");
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this, script = std::move(script)] { serve(script); });
    }

    ~LoopbackPeer() {
        stopping_ = true;
        thread_.join();
        ::close(listener_);
    }

    LoopbackPeer(const LoopbackPeer&) = delete;
    LoopbackPeer& operator=(const LoopbackPeer&) = delete;

    std::uint16_t port() const { return port_; }
    std::string url(const std::string& path = "/") const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
    // The request as received; waits (bounded) for the peer to have read it.
    std::string request() {
        if (requestFuture_.wait_for(std::chrono::seconds(30)) != std::future_status::ready) return "<no request>";
        return requestFuture_.get();
    }
    // True when a connection is waiting that nobody accepted: the client connected although it should not have.
    bool connectionPending() const {
        pollfd p{listener_, POLLIN, 0};
        return ::poll(&p, 1, 0) > 0;
    }

private:
    void serve(const Script& script) {
        int fd = -1;
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!stopping_ && std::chrono::steady_clock::now() < until) {
            pollfd p{listener_, POLLIN, 0};
            if (::poll(&p, 1, 20) > 0) {
                fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
                break;
            }
        }
        if (fd < 0) {
            requestPromise_.set_value("<no connection>");
            return;
        }
        const std::string request = readRequest(fd);
        requestPromise_.set_value(request);
        Connection connection(fd, stopping_);
        script(connection, request);
        ::close(fd);
    }

    std::string readRequest(int fd) {
        std::string data;
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!stopping_ && std::chrono::steady_clock::now() < until) {
            const std::size_t headEnd = data.find("\r\n\r\n");
            if (headEnd != std::string::npos) {
                std::size_t bodyLength = 0;
                const std::size_t at = data.find("Content-Length: ");
                if (at != std::string::npos && at < headEnd) bodyLength = std::stoul(data.substr(at + 16));
                if (data.size() >= headEnd + 4 + bodyLength) break;
            }
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 20) <= 0) continue;
            char buffer[4096];
            const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
            if (n <= 0) break;
            data.append(buffer, static_cast<std::size_t>(n));
        }
        return data;
    }

    int listener_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> stopping_{false};
    std::promise<std::string> requestPromise_;
    std::future<std::string> requestFuture_ = requestPromise_.get_future();
    std::thread thread_;
};

// Answers with fixed bytes and closes.
inline LoopbackPeer::Script answer(std::string bytes) {
    return [bytes = std::move(bytes)](LoopbackPeer::Connection& c, const std::string&) { c.send(bytes); };
}

}  // namespace velmora::test
