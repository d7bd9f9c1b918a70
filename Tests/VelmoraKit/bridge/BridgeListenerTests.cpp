// The loopback listener and the server over real sockets: limits before the body, one request per
// connection, the connection cap, slow readers, the request deadline on a hand-driven clock, stop
// and restart.
#include "BridgeTestSupport.hpp"

#include "bridge/HTTPWire.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <thread>

using namespace velmora;
using namespace velmora::bridgetest;

namespace {

constexpr std::size_t k64MiB = 64 * 1024 * 1024;

// Builds a request whose head and body together are exactly `total` bytes. It tries each digit
// count for the length and accepts the one that agrees with itself. For 100 the fixed head part is
// 34 bytes: one digit would leave a body of 61, which needs two digits; two digits leave 60, and
// 34 + 2 + 4 + 60 = 100.
std::string postOfTotalSize(std::size_t total) {
    std::string head = "POST /x HTTP/1.1\r\nContent-Length: ";
    // The length's own digits count toward the total: find the body size that fits.
    for (std::size_t digits = 1; digits < 12; ++digits) {
        // The 4 is the blank line "\r\n\r\n" that ends the head.
        const std::size_t fixed = head.size() + digits + 4;
        if (total < fixed) break;
        const std::string length = std::to_string(total - fixed);
        if (length.size() == digits) return head + length + "\r\n\r\n" + std::string(total - fixed, 'a');
    }
    // Some totals have no answer: for 49, one digit leaves a body of 10 and two digits leave 9, so
    // neither fits. Callers must check the size of what they get.
    return {};
}

// Answers every request with its size, except that it keeps the answer of any request whose target
// is /hold until release() is called.
class Echo {
public:
    // The handler captures this, so the Echo must outlive the listener; the tests declare it first
    // for that reason. The size it answers with covers the whole request, head included.
    POSIXHTTPListener::Handler handler() {
        return [this](Bytes request, POSIXHTTPListener::Respond respond) {
            const std::string text(request.begin(), request.end());
            const Bytes answer = httpResponse(200, std::to_string(request.size()), "text/plain", std::nullopt);
            if (text.rfind("GET /big ", 0) == 0)
                return respond(httpResponse(200, std::string(32 * 1024 * 1024, 'b'), "text/plain", std::nullopt));
            if (text.rfind("GET /hold ", 0) != 0) return respond(answer);
            std::scoped_lock guard(lock_);
            // The stored copy of respond is what keeps the connection waiting for its answer. The
            // notification follows under the same lock, so waitForHeld sees the new count.
            held_.push_back([respond, answer] { respond(answer); });
            changed_.notify_all();
        };
    }
    // The count is checked before waiting, so requests held earlier are included. Returns false if
    // fewer than n are held after 20 seconds.
    bool waitForHeld(std::size_t n) {
        std::unique_lock guard(lock_);
        return changed_.wait_for(guard, std::chrono::seconds(20), [&] { return held_.size() >= n; });
    }
    void release() {
        std::vector<std::function<void()>> held;
        {
            std::scoped_lock guard(lock_);
            // The answers are swapped out under the lock and called after it is released, so a
            // request arriving meanwhile can still be held without waiting for them.
            held.swap(held_);
        }
        for (auto& h : held) h();
    }
    void drop() {
        std::scoped_lock guard(lock_);
        // Destroys the stored responders without calling them, which the listener must treat as
        // closing their connections.
        held_.clear();
    }

private:
    std::mutex lock_;
    std::condition_variable changed_;
    std::vector<std::function<void()>> held_;
};

// Polls every 5 ms for states that have no notification, such as the listener's connection count.
bool waitFor(const std::function<bool()>& condition) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // One last look after the deadline, so a condition that came true during the final sleep still
    // counts.
    return condition();
}

// Callbacks are set before start, as hosts do.
std::shared_ptr<VelmoraServer> startedServer(std::function<void(const BridgeEvent&)> onEvent = {}) {
    // Port 0 lets the system choose a free port, so the tests read the real one from httpPort()
    // after the start.
    auto server = VelmoraServer::create(BridgeOriginPolicy({"https://portal.test"}), std::nullopt, 0, 0, true, false,
                                        std::nullopt);
    server->onEvent = std::move(onEvent);
    server->start(false);
    return server;
}

}  // namespace

TEST(ListenerThreads, ExactlyTheSizeLimitIsHandedOverAndOneByteMoreIsClosedUnanswered) {
    Echo echo;
    POSIXHTTPListener listener(0, nullptr, echo.handler());
    {
        Client client(listener.port());
        const std::string request = postOfTotalSize(k64MiB);
        // Guards against postOfTotalSize finding no fitting length. Here the body is 67108818
        // bytes after a head of 46, which makes 67108864.
        ASSERT_EQ(request.size(), k64MiB);
        // Sending 64 MiB can block until the listener takes the bytes, so it runs on its own
        // thread while this one reads. It uses the client and the request by reference and must be
        // joined before they go away.
        std::thread sender([&] { client.send(request); });
        const auto p = parse(client.readAll(std::chrono::seconds(60)));
        sender.join();
        EXPECT_EQ(p.status, 200);
        EXPECT_EQ(p.body, std::to_string(k64MiB));
    }
    {
        // Declared one byte too long: closed as soon as the head is in, before the body is read.
        Client client(listener.port());
        const std::string request = postOfTotalSize(k64MiB + 1);
        // Cuts after the blank line, so the listener has just the declared length to judge by.
        client.send(request.substr(0, request.find("\r\n\r\n") + 4));
        EXPECT_TRUE(client.closedUnanswered());
    }
}

TEST(ListenerThreads, AHeadWithoutEndOrTooLongIsClosedUnanswered) {
    Echo echo;
    POSIXHTTPListener listener(0, nullptr, echo.handler());
    Client client(listener.port());
    // 70 KiB of header without a closing blank line: the head has to be given up on its size,
    // since its end never comes.
    client.send("GET / HTTP/1.1\r\nX: " + std::string(70 * 1024, 'x'));
    EXPECT_TRUE(client.closedUnanswered());
}

TEST(ListenerThreads, ABodyInPiecesIsHandedOverWhenComplete) {
    Echo echo;
    POSIXHTTPListener listener(0, nullptr, echo.handler());
    Client client(listener.port());
    client.send("POST /x HTTP/1.1\r\nContent-Length: 6\r\n\r\nab");
    // An empty read after 200 ms shows that nothing was answered while the body had 2 of its 6
    // bytes.
    EXPECT_EQ(client.readAll(std::chrono::milliseconds(200)), "");
    client.send("cd");
    EXPECT_EQ(client.readAll(std::chrono::milliseconds(200)), "");
    client.send("ef");
    // The head is 39 bytes and the joined body 6, so the handler saw one request of 45.
    EXPECT_EQ(parse(client.readAll()).body, "45");
}

TEST(ListenerThreads, ASecondRequestOnTheConnectionIsNeverRead) {
    Echo echo;
    POSIXHTTPListener listener(0, nullptr, echo.handler());
    Client client(listener.port());
    client.send("GET /hold HTTP/1.1\r\n\r\n");
    ASSERT_TRUE(echo.waitForHeld(1));
    // Sent while the first answer is held, so the second request is already under way when the
    // connection gets its answer.
    client.send("GET /second HTTP/1.1\r\n\r\n");
    echo.release();
    bool closed = false;
    const std::string got = client.readAll(std::chrono::seconds(10), &closed);
    EXPECT_TRUE(closed);
    // The body must be 22, the length of the first request alone; a larger number would mean that
    // the later bytes had been handed over with it.
    EXPECT_EQ(parse(got).body, std::to_string(std::string("GET /hold HTTP/1.1\r\n\r\n").size()));
    // The search starts at 1 to skip the answer's own status line, so a match would be the start
    // of a second answer.
    EXPECT_EQ(got.find("HTTP/1.1", 1), std::string::npos) << "one answer only";
}

TEST(ListenerThreads, The129thConnectionIsClosedWhile128AreHeld) {
    Echo echo;
    POSIXHTTPListener listener(0, nullptr, echo.handler());
    std::vector<std::unique_ptr<Client>> held;
    for (int i = 0; i < 128; ++i) {
        held.push_back(std::make_unique<Client>(listener.port()));
        // Half wait for an answer held by the handler, half have sent nothing yet.
        if (i % 2 == 0) held.back()->send("GET /hold HTTP/1.1\r\n\r\n");
    }
    // 64 is the even half of the 128 clients, the ones that sent a request.
    ASSERT_TRUE(echo.waitForHeld(64));
    // The silent half never reaches the handler, so the listener's count has to confirm that they
    // are accepted too. Without this wait the extra connection might still find room.
    ASSERT_TRUE(waitFor([&] { return listener.openConnections() == 128; }));
    Client extra(listener.port());
    extra.send("GET / HTTP/1.1\r\n\r\n");
    EXPECT_TRUE(extra.closedUnanswered());

    // An answer dropped uncalled closes its connection, and makes room again.
    echo.drop();
    // Client 0 is one of the even ones, so its answer was among those dropped.
    EXPECT_TRUE(held[0]->closedUnanswered());
    // The 64 silent connections remain, which leaves room for the later client.
    ASSERT_TRUE(waitFor([&] { return listener.openConnections() == 64; }));
    Client later(listener.port());
    later.send("GET / HTTP/1.1\r\n\r\n");
    EXPECT_EQ(parse(later.readAll()).status, 200);
}

// After its answer a connection drains what the client still sends for one bounded time, however
// the client trickles its bytes: the slot is free again soon after.
TEST(ListenerThreads, ATricklingClientAfterItsAnswerFreesItsSlot) {
    Echo echo;
    POSIXHTTPListener listener(0, nullptr, echo.handler());
    Client client(listener.port());
    client.send("GET /hello HTTP/1.1\r\n\r\n");
    ASSERT_TRUE(waitFor([&] { return listener.openConnections() == 1; }));
    const auto start = std::chrono::steady_clock::now();
    // One byte every 300 ms keeps the connection busy for up to 8 seconds. If every byte restarted
    // the draining time, the slot could stay taken until the loop gave up, which the 4 second
    // limit below would catch.
    while (listener.openConnections() > 0 && std::chrono::steady_clock::now() - start < std::chrono::seconds(8)) {
        client.send("x");
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
    EXPECT_EQ(listener.openConnections(), 0u);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(4));
}

TEST(ListenerThreads, AClientNotReadingALargeAnswerDelaysNobody) {
    Echo echo;
    POSIXHTTPListener listener(0, nullptr, echo.handler());
    Client slow(listener.port());
    slow.send("GET /big HTTP/1.1\r\n\r\n");
    // Gives the listener time to start writing the 32 MiB answer, which this client never reads.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    for (int i = 0; i < 5; ++i) {
        Client quick(listener.port());
        quick.send("GET /hello HTTP/1.1\r\n\r\n");
        // Each quick client has 5 seconds for its answer, so a listener stuck writing to the slow
        // one would fail here.
        EXPECT_EQ(parse(quick.readAll(std::chrono::seconds(5))).status, 200);
    }
}

TEST(ListenerThreads, ARequestNotCompleteWithinItsDeadlineIsClosed) {
    auto clock = std::make_shared<ManualClock>();
    Echo echo;
    POSIXHTTPListener listener(0, nullptr, echo.handler(), {}, {}, clock);
    Client dawdler(listener.port());
    dawdler.send("GET / HT");
    // The clock may move only once the listener is waiting on it. If it were advanced earlier, the
    // deadline would count from the later time and the steps below would not add up.
    ASSERT_TRUE(clock->waitForSleepers(1));
    clock->advance(std::chrono::seconds(59));
    EXPECT_EQ(dawdler.readAll(std::chrono::milliseconds(100)), "");
    // The deadline counts from accept; sending more does not move it.
    dawdler.send("TP/1.1\r\n");
    // 59 + 1 seconds reach the 60 second deadline. Had the bytes just sent restarted it, the
    // connection would still be open.
    clock->advance(std::chrono::seconds(1));
    EXPECT_TRUE(dawdler.closedUnanswered());
    // A held answer is not a read: it outlives the deadline.
    Client held(listener.port());
    held.send("GET /hold HTTP/1.1\r\n\r\n");
    ASSERT_TRUE(echo.waitForHeld(1));
    // Twice the deadline passes on a request that is already complete, so the held answer must
    // still get through.
    clock->advance(std::chrono::seconds(120));
    echo.release();
    EXPECT_EQ(parse(held.readAll()).status, 200);
}

TEST(ListenerThreads, StopRefusesNewConnectionsAndThePortCanBeBoundAgain) {
    Echo echo;
    auto listener = std::make_unique<POSIXHTTPListener>(0, nullptr, echo.handler());
    const std::uint16_t port = listener->port();
    Client held(port);
    held.send("GET /hold HTTP/1.1\r\n\r\n");
    ASSERT_TRUE(echo.waitForHeld(1));
    listener->stop();
    EXPECT_FALSE(Client(port).connected());
    // An accepted connection goes on until answered.
    echo.release();
    EXPECT_EQ(parse(held.readAll()).status, 200);
    // The old listener is destroyed before its port is bound again, now that its last connection
    // has been answered.
    listener.reset();
    POSIXHTTPListener again(port, nullptr, echo.handler());
    Client client(port);
    client.send("GET / HTTP/1.1\r\n\r\n");
    EXPECT_EQ(parse(client.readAll()).status, 200);
    // `again` still holds the port, so a second listener on it must throw from its constructor and
    // not share it.
    EXPECT_THROW(POSIXHTTPListener(port, nullptr, echo.handler()), std::system_error);
}

TEST(ServerThreads, TransferEncodingGets400AndPipelinedBytesFailTheRequest) {
    auto server = startedServer();
    const std::string host = "Host: 127.0.0.1:" + std::to_string(server->httpPort()) + "\r\n";
    {
        Client client(server->httpPort());
        client.send("POST /hello HTTP/1.1\r\n" + host + "Transfer-Encoding: chunked\r\n\r\n");
        EXPECT_EQ(parse(client.readAll()).status, 400);
    }
    {
        Client client(server->httpPort());
        const std::string hello = "GET /hello HTTP/1.1\r\n" + host + "velmora: " + kMarker + "\r\n\r\n";
        // Both requests go out in one write, so the second arrives as bytes beyond the end of the
        // first. The server answers 400 and does not serve the first one.
        client.send(hello + hello);
        EXPECT_EQ(parse(client.readAll()).status, 400);
    }
}

TEST(ServerThreads, AnUnadmittedLargePostIsRefusedBeforeItsBodyIsSent) {
    // The callback locks for each event it adds, and the test locks to read them. Both objects are
    // declared before the server so that they outlive it.
    std::vector<BridgeEvent> events;
    std::mutex lock;
    auto server = startedServer([&](const BridgeEvent& e) {
        std::scoped_lock guard(lock);
        events.push_back(e);
    });
    const std::string host = "Host: 127.0.0.1:" + std::to_string(server->httpPort()) + "\r\n";
    for (const std::string& headers :
         {host + "Origin: https://evil.test\r\n", std::string("Host: evil.test\r\n"), host}) {
        Client client(server->httpPort());
        // 62914560 bytes is 60 MiB, below the listener's 64 MiB limit, so the size is not what
        // refuses it. No body byte is sent, so an answer proves that the head alone decided.
        client.send("POST /sign/pdf HTTP/1.1\r\n" + headers + "Content-Length: 62914560\r\n\r\n");
        bool closed = false;
        const auto p = parse(client.readAll(std::chrono::seconds(10), &closed));
        EXPECT_TRUE(closed);
        EXPECT_EQ(p.status, 403) << headers;
        // A refused page must not be given headers that would let it read the answer.
        EXPECT_FALSE(p.hasCORS());
    }
    std::scoped_lock guard(lock);
    ASSERT_EQ(events.size(), 3u);
    // The refusals are reported in the order they were made, the first with the foreign origin,
    // method, path and status.
    EXPECT_EQ(events[0], (BridgeEvent{std::string("https://evil.test"), "POST", "/sign/pdf", 403}));
}

TEST(ServerThreads, StartStopAndAPortInUse) {
    LogCapture log;
    auto first = startedServer();
    EXPECT_TRUE(first->isRunning());
    EXPECT_TRUE(log.contains("Velmora server replica (http) on http://127.0.0.1:" + std::to_string(first->httpPort())));
    EXPECT_TRUE(log.contains("WARNING: localhost.p12 not found — https listener disabled"));
    const std::uint16_t port = first->httpPort();

    // Creating a server on a taken port succeeds; the conflict shows when start() tries to listen.
    auto second = VelmoraServer::create(BridgeOriginPolicy({}), std::nullopt, port, 0, true, false, std::nullopt);
    int calls = 0;
    // A failed start is reported twice over: through this callback, exactly once, and by the
    // exception that start() throws.
    second->onListenerError = [&](std::uint16_t p, const std::exception_ptr& e) {
        ++calls;
        EXPECT_EQ(p, port);
        EXPECT_TRUE(VelmoraServer::isAddressInUse(e));
    };
    try {
        second->start(false);
        ADD_FAILURE() << "started on a port in use";
    } catch (...) {
        EXPECT_TRUE(VelmoraServer::isAddressInUse(std::current_exception()));
    }
    EXPECT_EQ(calls, 1);
    EXPECT_FALSE(second->isRunning());
    EXPECT_TRUE(log.contains("[ERR] listener :" + std::to_string(port) + " failed: "));
    EXPECT_FALSE(VelmoraServer::isAddressInUse(std::make_exception_ptr(std::runtime_error("x"))));
    // A system_error with another code must not pass for a port in use, so the check has to look
    // at the code and not just the type.
    EXPECT_FALSE(VelmoraServer::isAddressInUse(
        std::make_exception_ptr(std::system_error(ECONNREFUSED, std::generic_category()))));

    first->stop();
    EXPECT_FALSE(first->isRunning());
    EXPECT_FALSE(Client(port).connected());
    // The server whose start failed is started again as it is, so the failure must leave it
    // reusable once the port is free.
    second->start(false);
    EXPECT_TRUE(second->isRunning());
    EXPECT_EQ(second->httpPort(), port);

    EXPECT_NO_THROW(second->start(true)) << "a second start while running changes nothing";
}
