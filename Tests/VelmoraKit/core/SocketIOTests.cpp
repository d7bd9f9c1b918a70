/*
 * Runs sendAll over local socket pairs to check its result for empty input, for a transfer far
 * larger than the socket buffers and for a peer that has gone.
 */
#include "core/SocketIO.hpp"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <thread>

using namespace velmora;

TEST(SocketIO, EmptyBufferSucceedsWithoutASystemCall) {
    // An invalid descriptor would make any send fail.
    EXPECT_TRUE(sendAll(-1, Bytes{}));
    EXPECT_FALSE(sendAll(-1, Bytes{1}));
}

TEST(SocketIO, PartialSendsAreContinuedUntilEveryByteIsOut) {
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    int small = 4096;
    // Buffers this small cannot hold 3 MiB, so the reader thread has to drain the other end while
    // sendAll runs.
    setsockopt(fds[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    setsockopt(fds[1], SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    Bytes data(3 * 1024 * 1024);
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 31 + 7);
    Bytes received;
    std::thread reader([&] {
        std::uint8_t buf[1000];
        ssize_t n;
        while ((n = read(fds[1], buf, sizeof buf)) > 0) received.insert(received.end(), buf, buf + n);
    });
    EXPECT_TRUE(sendAll(fds[0], data));
    // Closing gives the reader end of file; without it the join below would never return.
    close(fds[0]);
    reader.join();
    close(fds[1]);
    EXPECT_EQ(received, data);
}

TEST(SocketIO, ClosedPeerGivesFalseInsteadOfSignal) {
    // By default, writing to a closed peer raises SIGPIPE and ends the process, so the signal is
    // ignored before the send.
    ignoreSIGPIPEOnce();
    ignoreSIGPIPEOnce();  // later triggers do nothing
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    close(fds[1]);
    EXPECT_FALSE(sendAll(fds[0], Bytes(100, 1)));
    close(fds[0]);
}
