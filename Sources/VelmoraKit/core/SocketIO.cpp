/*
 * Loops over partial socket writes until a buffer is gone, and ignores SIGPIPE for the whole
 * process.
 */
#include "core/SocketIO.hpp"

#include <signal.h>
#include <sys/socket.h>

#include <mutex>

namespace velmora {

bool sendAll(int fd, ByteView data) {
    const std::uint8_t* position = data.data();
    std::size_t remaining = data.size();
    while (remaining > 0) {
        const ssize_t sent = ::send(fd, position, remaining, 0);
        if (sent <= 0) return false;
        // send may take fewer bytes than offered, so the next round resumes after them.
        position += sent;
        remaining -= static_cast<std::size_t>(sent);
    }
    return true;
}

void ignoreSIGPIPEOnce() {
    static std::once_flag once;
    std::call_once(once, [] { ::signal(SIGPIPE, SIG_IGN); });
}

}  // namespace velmora
