// The request loop in this process, over pipes, its handler held on a latch: the in-flight limit,
// repeated identifiers, cancellation, the frame limit, end of input and a reader that went away.
#include "StdioLoop.hpp"
#include "core/OneShot.hpp"
#include "core/SocketIO.hpp"
#include "core/Task.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace orlenda_mcp {
namespace {

using velmora::Bytes;
using velmora::ByteView;
using velmora::OneShot;

struct Pipe {
    int read = -1, write = -1;
    Pipe() {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe2");
        read = fds[0];
        write = fds[1];
    }
    ~Pipe() {
        closeRead();
        closeWrite();
    }
    void closeRead() {
        if (read >= 0) ::close(std::exchange(read, -1));
    }
    void closeWrite() {
        if (write >= 0) ::close(std::exchange(write, -1));
    }
};

// A loop on pipes whose handler answers "<line>!" and can be held line by line.
struct Harness {
    Pipe in, out, err;
    std::mutex lock;
    std::vector<std::string> handled;
    std::vector<unsigned> watchdog;
    std::atomic<int> disconnects{0};
    std::string holdOn;  // a line that waits for `release`
    OneShot<bool> started, release;
    std::unique_ptr<StdioLoop> loop;
    std::optional<velmora::Task> runner;
    OneShot<int> status;

    explicit Harness(std::string hold = {}) : holdOn(std::move(hold)) {
        velmora::ignoreSIGPIPEOnce();
        loop = std::make_unique<StdioLoop>(StdioLoop::Settings{
            .input = in.read,
            .output = out.write,
            .error = err.write,
            .handle = [this](ByteView line) -> std::optional<Bytes> {
                const std::string text(line.begin(), line.end());
                if (!holdOn.empty() && text == holdOn) {
                    started.resolve(true);
                    release.wait();
                }
                std::scoped_lock guard(lock);
                handled.push_back(text);
                if (text.find("\"notify\"") != std::string::npos) return std::nullopt;
                const std::string reply = text + "!";
                return Bytes(reply.begin(), reply.end());
            },
            .disconnect = [this] { ++disconnects; },
            .watchdog =
                [this](unsigned seconds) {
                    std::scoped_lock guard(lock);
                    watchdog.push_back(seconds);
                },
        });
        runner.emplace("loop-runner", [this](std::stop_token) { status.resolve(loop->run()); });
    }
    ~Harness() {
        release.resolve(true);
        in.closeWrite();
        runner.reset();
        loop.reset();
    }

    void send(const std::string& text) {
        std::size_t done = 0;
        while (done < text.size()) {
            const ssize_t n = ::write(in.write, text.data() + done, text.size() - done);
            ASSERT_GT(n, 0);
            done += static_cast<std::size_t>(n);
        }
    }
    // The next line of output; "(none)" when nothing comes in time (a safety net, never a pause).
    std::string nextLine() {
        std::string line;
        char c;
        for (;;) {
            pollfd p{out.read, POLLIN, 0};
            if (::poll(&p, 1, 10000) <= 0) return "(none)";
            if (::read(out.read, &c, 1) != 1) return "(none)";
            if (c == '\n') return line;
            line.push_back(c);
        }
    }
    // What has been written so far, without waiting.
    static std::string available(int fd) {
        std::string text;
        ::fcntl(fd, F_SETFL, O_NONBLOCK);
        char buffer[256];
        ssize_t n;
        while ((n = ::read(fd, buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<std::size_t>(n));
        return text;
    }
    std::string errors() { return available(err.read); }
    std::string output() { return available(out.read); }
    int finished() { return status.wait(); }
    // Waits (with a safety deadline) until the loop's state satisfies the condition.
    bool reaches(const std::function<bool(StdioLoop::State)>& condition) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!condition(loop->state())) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::yield();
        }
        return true;
    }
    std::vector<std::string> handledLines() {
        std::scoped_lock guard(lock);
        return handled;
    }
};

std::string call(const std::string& id) { return "{\"id\":" + id + ",\"method\":\"x\"}"; }

TEST(StdioLoopThreads, AnswersInOrderUnderTheWatchdog) {
    Harness h;
    h.send(call("1") + "\n" + call("\"1\"") + "\n\n{\"params\":{\"name\":\"sign_document\"},\"id\":3}\n");
    EXPECT_EQ(h.nextLine(), call("1") + "!");
    EXPECT_EQ(h.nextLine(), call("\"1\"") + "!");
    EXPECT_EQ(h.nextLine(), "!");
    EXPECT_EQ(h.nextLine(), "{\"params\":{\"name\":\"sign_document\"},\"id\":3}!");
    h.in.closeWrite();
    EXPECT_EQ(h.finished(), 0);
    EXPECT_EQ(h.watchdog, (std::vector<unsigned>{30, 0, 30, 0, 30, 0, 120, 0}));
    EXPECT_EQ(h.disconnects, 1);
}

TEST(StdioLoopThreads, NinthMessageInFlightEndsTheProcess) {
    Harness h(call("1"));
    h.send(call("1") + "\n");
    h.started.wait();
    // Notifications and lines that are not JSON take a place too.
    h.send("{\"method\":\"notify\"}\nnot json\n" + call("4") + "\n" + call("5") + "\n" + call("6") + "\n" + call("7") +
           "\n" + call("8") + "\n");
    h.send(call("9") + "\n");
    EXPECT_EQ(h.finished(), 1);
    EXPECT_EQ(h.errors(), "error: MCP request queue limit reached.\n");
}

TEST(StdioLoopThreads, EightInFlightAreAccepted) {
    Harness h(call("1"));
    h.send(call("1") + "\n");
    h.started.wait();
    for (int i = 2; i <= 8; ++i) h.send(call(std::to_string(i)) + "\n");
    h.release.resolve(true);
    for (int i = 1; i <= 8; ++i) EXPECT_EQ(h.nextLine(), call(std::to_string(i)) + "!");
    // Answered: the identifier may come again.
    h.send(call("1") + "\n");
    EXPECT_EQ(h.nextLine(), call("1") + "!");
    h.in.closeWrite();
    EXPECT_EQ(h.finished(), 0);
}

TEST(StdioLoopThreads, RepeatedIdentifierInFlightEndsTheProcess) {
    Harness h(call("\"a\""));
    h.send(call("\"a\"") + "\n");
    h.started.wait();
    h.send(call("1") + "\n" + call("\"a\"") + "\n");
    EXPECT_EQ(h.finished(), 1);
    EXPECT_EQ(h.errors(), "error: MCP request queue limit reached.\n");
}

std::string cancel(const std::string& id) {
    return "{\"method\":\"notifications/cancelled\",\"params\":{\"requestId\":" + id + "}}";
}

TEST(StdioLoopThreads, CancellationOfQueuedRunningAndUnknownMessages) {
    Harness h(call("1"));
    h.send(call("1") + "\n" + call("2") + "\n" + call("3") + "\n");
    h.started.wait();
    // 1 runs: it completes unanswered; 2 is queued: it never runs; 9 is not in flight: the notice is handled.
    h.send(cancel("1") + "\n" + cancel("2") + "\n" + cancel("9") + "\n" + cancel("\"3\"") + "\n");
    h.send(call("4") + "\n");
    // 1, 2 and 3, then the two notices that are not about a message in flight, and 4.
    ASSERT_TRUE(h.reaches([](StdioLoop::State s) { return s.inFlight == 6; }));
    h.release.resolve(true);
    EXPECT_EQ(h.nextLine(), call("3") + "!");
    EXPECT_EQ(h.nextLine(), cancel("9") + "!");
    EXPECT_EQ(h.nextLine(), cancel("\"3\"") + "!");
    EXPECT_EQ(h.nextLine(), call("4") + "!");
    const auto handled = h.handledLines();
    EXPECT_EQ(handled.front(), call("1"));
    EXPECT_EQ(std::count(handled.begin(), handled.end(), call("2")), 0);
    h.in.closeWrite();
    EXPECT_EQ(h.finished(), 0);
}

TEST(StdioLoopThreads, FrameLimit) {
    {
        Harness h;
        h.send(std::string(65536, 'a') + "\n");
        EXPECT_EQ(h.nextLine(), std::string(65536, 'a') + "!");
        h.in.closeWrite();
        EXPECT_EQ(h.finished(), 0);
    }
    Harness h;
    h.send(std::string(65537, 'a'));
    EXPECT_EQ(h.finished(), 1);
    EXPECT_EQ(h.errors(), "error: MCP frame limit reached.\n");
}

TEST(StdioLoopThreads, EndOfInputDropsQueuedAndThePartialLine) {
    Harness h(call("1"));
    h.send(call("1") + "\n" + call("2") + "\n" + call("3"));
    h.started.wait();
    ASSERT_TRUE(h.reaches([](StdioLoop::State s) { return s.inFlight == 2; }));
    h.in.closeWrite();
    ASSERT_TRUE(h.reaches([](StdioLoop::State s) { return s.closing; }));
    // The running message finishes unanswered; the queued one never starts; then the broker is told.
    h.release.resolve(true);
    EXPECT_EQ(h.finished(), 0);
    EXPECT_EQ(h.output(), "");
    EXPECT_EQ(h.handledLines(), std::vector<std::string>{call("1")});
    EXPECT_EQ(h.disconnects, 1);
}

TEST(StdioLoopThreads, AReaderThatWentAwayIsTheEndOfInput) {
    Harness h;
    h.out.closeRead();
    h.send(call("1") + "\n");
    // Input stays open: the failed write alone ends the loop, with status 0 and the broker told.
    EXPECT_EQ(h.finished(), 0);
    EXPECT_EQ(h.disconnects, 1);
}

TEST(StdioLoopThreads, RequestKeys) {
    using velmora::mcp::JSON;
    EXPECT_EQ(StdioLoop::requestKey(JSON{{"id", 7}}), "[7]");
    EXPECT_EQ(StdioLoop::requestKey(JSON{{"id", "7"}}), "[\"7\"]");
    EXPECT_EQ(StdioLoop::requestKey(JSON{{"id", {{"b", 1}, {"a", 2}}}}), "[{\"a\":2,\"b\":1}]");
    const std::string fresh = StdioLoop::requestKey(JSON{{"method", "x"}});
    EXPECT_EQ(fresh.size(), 36u);
    EXPECT_NE(fresh, StdioLoop::requestKey(std::nullopt));
}

}  // namespace
}  // namespace orlenda_mcp

namespace orlenda_mcp {
namespace {

// Runs one message that never ends, under a watchdog armed for one second instead of thirty.
[[noreturn]] void runPastTheAlarm() {
    ::signal(SIGALRM, SIG_DFL);
    int in[2], out[2];
    if (::pipe(in) != 0 || ::pipe(out) != 0) ::_exit(3);
    StdioLoop loop({
        .input = in[0],
        .output = out[1],
        .error = out[1],
        .handle = [](velmora::ByteView) -> std::optional<velmora::Bytes> {
            for (;;) ::pause();
        },
        .disconnect = {},
        .watchdog = [](unsigned seconds) { ::alarm(seconds == 0 ? 0 : 1); },
    });
    if (::write(in[1], "{}\n", 3) != 3) ::_exit(3);
    loop.run();
    ::_exit(0);
}

// The kernel's timer, not a clock of ours, ends the process: no handler is installed for its signal.
TEST(StdioLoopWatchdog, AMessageThatOutlivesItsAlarmEndsTheProcess) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(runPastTheAlarm(), ::testing::KilledBySignal(SIGALRM), "");
}

}  // namespace
}  // namespace orlenda_mcp
