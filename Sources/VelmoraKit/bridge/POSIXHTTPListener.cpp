#include "bridge/POSIXHTTPListener.hpp"

#include "bridge/HTTPWire.hpp"
#include "core/Cancellation.hpp"
#include "core/OneShot.hpp"
#include "core/SocketIO.hpp"

#include "cpcsc.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <system_error>

namespace velmora {

namespace {

constexpr std::size_t kReadChunk = 65536;
// After an answer, what the client still sends is read and dropped for a moment, so that closing
// with unread bytes does not reset the connection before the client has read the answer.
constexpr int kDrainMilliseconds = 2000;
constexpr std::size_t kDrainBytes = 4 * 1024 * 1024;

std::system_error posixError(const char* what) {
    const int code = errno != 0 ? errno : EIO;
    return std::system_error(code, std::generic_category(), what);
}

}  // namespace

// What the accept thread and every connection share. Connections hold it, never the listener, so a
// stopped listener can go while its held answers are still pending.
struct POSIXHTTPListener::Core {
    std::shared_ptr<c_tls_server> tls;
    Limits limits;
    Handler handler;
    HeadScreen screen;
    std::shared_ptr<Clock> clock;
    std::atomic<int> connections{0};

    // Connections still reading their request, by accept order: their deadlines only grow.
    struct Deadline {
        int fd;
        Clock::TimePoint at;
    };
    std::mutex lock;  // guards deadlines, nextID
    std::condition_variable_any changed;
    std::map<std::uint64_t, Deadline> deadlines;
    std::uint64_t nextID = 0;
    Task watcher;  // last: stops before the members it reads go

    std::uint64_t track(int fd) {
        std::uint64_t id = 0;
        {
            std::scoped_lock guard(lock);
            id = nextID++;
            deadlines.emplace(id, Deadline{fd, clock->now() + limits.requestDeadline});
        }
        changed.notify_all();
        return id;
    }
    void untrack(std::uint64_t id) {
        std::scoped_lock guard(lock);
        deadlines.erase(id);
    }

    // A request not complete by its deadline has its socket shut down, which ends any read or
    // handshake that waits on it; the connection itself then closes as on any failed read.
    void watch(std::stop_token stop) {
        std::unique_lock guard(lock);
        for (;;) {
            if (!changed.wait(guard, stop, [&] { return !deadlines.empty(); })) return;
            const Clock::TimePoint next = deadlines.begin()->second.at;
            guard.unlock();
            clock->sleepUntil(next, stop);
            guard.lock();
            const Clock::TimePoint now = clock->now();
            for (auto it = deadlines.begin(); it != deadlines.end() && it->second.at <= now;) {
                ::shutdown(it->second.fd, SHUT_RDWR);
                it = deadlines.erase(it);
            }
        }
    }
};

namespace {

using Answer = OneShot<std::optional<Bytes>>;

// Resolves the answer with "none" when the last copy of the respond closure goes uncalled.
struct RespondState {
    explicit RespondState(std::shared_ptr<Answer> answer) : answer(std::move(answer)) {}
    RespondState(const RespondState&) = delete;
    RespondState& operator=(const RespondState&) = delete;
    ~RespondState() { answer->resolve(std::nullopt); }
    std::shared_ptr<Answer> answer;
};

class Connection {
public:
    Connection(int fd, std::shared_ptr<POSIXHTTPListener::Core> core) : fd_(fd), core_(std::move(core)) {}
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    ~Connection() {
        if (tls_ != nullptr) c_tls_close(tls_);
        ::close(fd_);
        core_->connections.fetch_sub(1);
    }

    void serve();

private:
    std::optional<Bytes> readRequest(const POSIXHTTPListener::Respond& respond, bool& screened);
    long readSome(std::uint8_t* buffer, std::size_t capacity) {
        if (tls_ != nullptr) return c_tls_read(tls_, buffer, static_cast<std::int32_t>(capacity));
        for (;;) {
            const ssize_t n = ::recv(fd_, buffer, capacity, 0);
            if (n < 0 && errno == EINTR) continue;
            return n;
        }
    }
    void write(ByteView bytes) {
        if (tls_ == nullptr) {
            sendAll(fd_, bytes);
            return;
        }
        constexpr std::size_t kPiece = 1 << 20;
        for (std::size_t at = 0; at < bytes.size();) {
            const std::size_t piece = std::min(kPiece, bytes.size() - at);
            const std::int32_t n = c_tls_write(tls_, bytes.data() + at, static_cast<std::int32_t>(piece));
            if (n <= 0) return;
            at += static_cast<std::size_t>(n);
        }
    }
    void finish() {
        if (tls_ != nullptr) {
            c_tls_close(tls_);
            tls_ = nullptr;
        }
        ::shutdown(fd_, SHUT_WR);
        // One budget for the whole drain: a client that trickles bytes must not hold its
        // connection slot past it.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kDrainMilliseconds);
        std::uint8_t sink[4096];
        std::size_t drained = 0;
        pollfd p{fd_, POLLIN, 0};
        while (drained < kDrainBytes) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) != 1) break;
            const ssize_t n = ::recv(fd_, sink, sizeof sink, MSG_DONTWAIT);
            if (n <= 0) break;
            drained += static_cast<std::size_t>(n);
        }
    }

    int fd_;
    c_tls_session* tls_ = nullptr;
    std::shared_ptr<POSIXHTTPListener::Core> core_;
};

std::optional<Bytes> Connection::readRequest(const POSIXHTTPListener::Respond& respond, bool& screened) {
    const auto& limits = core_->limits;
    if (core_->tls != nullptr && (tls_ = c_tls_accept(core_->tls.get(), fd_)) == nullptr) return std::nullopt;
    Bytes request;
    std::vector<std::uint8_t> chunk(kReadChunk);
    std::optional<std::size_t> headEnd;
    std::optional<std::int64_t> declared;
    std::size_t scanned = 0;
    for (;;) {
        if (!headEnd) {
            const std::size_t from = scanned >= 3 ? scanned - 3 : 0;
            if (auto end = httpHeadEnd(ByteView(request).subspan(from))) headEnd = from + *end;
            scanned = request.size();
            if (headEnd) {
                if (*headEnd > limits.maxHeadBytes) return std::nullopt;
                const std::string head = httpText(ByteView(request).first(*headEnd));
                declared = httpContentLength(head);
                if (declared &&
                    (*declared < 0 || static_cast<std::uint64_t>(*declared) >
                                          limits.maxRequestBytes - std::min(limits.maxRequestBytes, *headEnd + 4)))
                    return std::nullopt;
                if (core_->screen && core_->screen(head, respond)) {
                    screened = true;
                    return Bytes{};
                }
                // Room for the whole declared request at once: a body grown by doubling would
                // hold one and a half copies of itself at each step.
                if (declared) request.reserve(*headEnd + 4 + static_cast<std::size_t>(*declared));
            } else if (request.size() > limits.maxHeadBytes + 3) {
                return std::nullopt;
            }
        }
        if (headEnd && (!declared || request.size() - *headEnd - 4 >= static_cast<std::uint64_t>(*declared)))
            return request;
        const long n = readSome(chunk.data(), chunk.size());
        if (n <= 0) return std::nullopt;
        if (request.size() + static_cast<std::size_t>(n) > limits.maxRequestBytes) return std::nullopt;
        request.insert(request.end(), chunk.begin(), chunk.begin() + n);
    }
}

void Connection::serve() {
    const auto& limits = core_->limits;
    timeval timeout{static_cast<time_t>(limits.ioTimeout.count()), 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);

    auto answer = std::make_shared<Answer>();
    POSIXHTTPListener::Respond respond = [state = std::make_shared<RespondState>(answer)](Bytes bytes) {
        state->answer->resolve(std::move(bytes));
    };
    bool screened = false;
    std::optional<Bytes> request;
    {
        // Untracked on every way out: a deadline left behind would later shut down whatever socket
        // reuses this descriptor number.
        struct Tracked {
            POSIXHTTPListener::Core& core;
            std::uint64_t id;
            ~Tracked() { core.untrack(id); }
        } tracked{*core_, core_->track(fd_)};
        request = readRequest(respond, screened);
    }
    if (!request) return;
    if (!screened) core_->handler(std::move(*request), respond);
    // From here only the handler's (or the screen's) copies decide.
    respond = nullptr;
    // Moved out, not copied: the answer of a large document is then held once, and only while it
    // is written.
    std::optional<Bytes> bytes = answer->take();
    if (!bytes) return;
    write(*bytes);
    bytes.reset();
    finish();
}

}  // namespace

POSIXHTTPListener::POSIXHTTPListener(std::uint16_t port, std::shared_ptr<c_tls_server> tls, Handler handler,
                                     HeadScreen screen, Limits limits, std::shared_ptr<Clock> clock)
    : core_(std::make_shared<Core>()) {
    ignoreSIGPIPEOnce();
    core_->tls = std::move(tls);
    core_->limits = limits;
    core_->handler = std::move(handler);
    core_->screen = std::move(screen);
    core_->clock = clock ? std::move(clock) : Clock::system();

    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) throw posixError("socket");
    const int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        const auto error = posixError("bind");
        ::close(fd_);
        throw error;
    }
    if (::listen(fd_, 64) != 0) {
        const auto error = posixError("listen");
        ::close(fd_);
        throw error;
    }
    socklen_t length = sizeof address;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);

    Core* core = core_.get();
    core_->watcher =
        Task("kavro-deadline-" + std::to_string(port_), [core](std::stop_token stop) { core->watch(stop); });
    accept_ = Task("kavro-accept-" + std::to_string(port_), [this](std::stop_token stop) { acceptLoop(stop); });
}

POSIXHTTPListener::~POSIXHTTPListener() { stop(); }

void POSIXHTTPListener::stop() noexcept {
    if (!accept_.joinable()) return;
    accept_.cancel();
    ::shutdown(fd_, SHUT_RDWR);
    accept_.join();
}

int POSIXHTTPListener::openConnections() const noexcept { return core_->connections.load(); }

void POSIXHTTPListener::acceptLoop(std::stop_token stop) {
    for (;;) {
        if (stop.stop_requested()) break;
        const int connection = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (connection >= 0) {
            if (core_->connections.fetch_add(1) >= core_->limits.maxConnections) {
                ::close(connection);
                core_->connections.fetch_sub(1);
                continue;
            }
            try {
                Task job("kavro-posix-conn",
                         [core = core_, connection](std::stop_token) { Connection(connection, core).serve(); });
                job.detach();
            } catch (const std::exception&) {
                ::close(connection);
                core_->connections.fetch_sub(1);
            }
            continue;
        }
        if (stop.stop_requested()) break;
        if (errno == EINTR) continue;
        // Out of descriptors or buffers, or a connection that went before it was taken: wait a
        // moment and go on. Only stop ends the loop.
        try {
            core_->clock->sleepFor(core_->limits.acceptPause, stop);
        } catch (const CancellationError&) {
            break;
        }
    }
    // The accept thread closes its own socket, so the descriptor cannot be reused under it.
    ::close(fd_);
}

}  // namespace velmora
