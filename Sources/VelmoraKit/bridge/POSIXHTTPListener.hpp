// One loopback TCP port (HTTP, or HTTPS with a TLS context of the native layer): reads one request
// per connection, hands it to a handler with a one-shot respond function, writes the answer and
// closes the connection. It knows nothing of routes; it frames requests with the wire helpers and
// enforces the limits below before a handler sees anything.
#pragma once

#include "core/Bytes.hpp"
#include "core/Clock.hpp"
#include "core/Task.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

struct c_tls_server;

namespace velmora {

struct HTTPListenerLimits {
    std::size_t maxRequestBytes = 64 * 1024 * 1024;  // head and body together; exactly this much passes
    std::size_t maxHeadBytes = 64 * 1024;
    int maxConnections = 128;                                    // held answers count; more are closed at once
    Clock::Duration requestDeadline = std::chrono::seconds(60);  // from accept to a complete request
    std::chrono::seconds ioTimeout{30};                          // each read and write
    Clock::Duration acceptPause = std::chrono::milliseconds(100);
};

class POSIXHTTPListener {
public:
    // Takes the whole answer; the first call wins, later ones are ignored. When every copy is dropped
    // uncalled, the connection is closed without an answer. Callable from any thread.
    using Respond = std::function<void(Bytes)>;
    // Called once per connection that delivered a complete request, on that connection's thread.
    using Handler = std::function<void(Bytes request, Respond respond)>;
    // Called once the head (the text before the first CR LF CR LF) has arrived and before any more of
    // the body is read. Returning true takes the connection over: nothing more is read, and the
    // answer comes through `respond` (or the connection closes when it is dropped uncalled).
    using HeadScreen = std::function<bool(const std::string& head, const Respond& respond)>;

    using Limits = HTTPListenerLimits;

    // Binds 127.0.0.1:port (0 picks a free port) and starts the accept thread "kavro-accept-<port>".
    // Throws std::system_error (generic category) when the socket cannot be made, bound or listen.
    // Connections keep the TLS context for as long as they run.
    POSIXHTTPListener(std::uint16_t port, std::shared_ptr<c_tls_server> tls, Handler handler, HeadScreen screen = {},
                      Limits limits = Limits{}, std::shared_ptr<Clock> clock = Clock::system());
    POSIXHTTPListener(const POSIXHTTPListener&) = delete;
    POSIXHTTPListener& operator=(const POSIXHTTPListener&) = delete;
    // Stops.
    ~POSIXHTTPListener();

    // Ends the accept loop, which then closes the listening socket itself; returns once it has. New
    // connections are refused from then on; accepted ones go on until answered.
    void stop() noexcept;

    std::uint16_t port() const noexcept { return port_; }
    // Connections accepted and not yet closed.
    int openConnections() const noexcept;

    struct Core;  // what the accept thread and the connections share

private:
    void acceptLoop(std::stop_token stop);

    std::shared_ptr<Core> core_;
    int fd_ = -1;
    std::uint16_t port_ = 0;
    Task accept_;
};

}  // namespace velmora
