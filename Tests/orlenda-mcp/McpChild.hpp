// orlenda-mcp as a child process on pipes that the test keeps open: lines in, reply lines out.
#pragma once

#include "core/SocketIO.hpp"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

extern char** environ;

namespace orlenda_mcp::test {

class McpChild {
public:
    struct Options {
        bool closeOutputReader = false;    // the reader of standard output is gone before the child starts
        bool ignoreAndBlockAlarm = false;  // the child inherits SIGALRM ignored and blocked
    };

    explicit McpChild(const std::vector<std::string>& argv) : McpChild(argv, Options{false, false}) {}
    McpChild(const std::vector<std::string>& argv, Options options) {
        // A child that has ended must fail our writes, not kill the test.
        velmora::ignoreSIGPIPEOnce();
        int in[2], out[2], err[2];
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0)
            throw std::runtime_error("pipe2");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_adddup2(&actions, err[1], 2);
        posix_spawnattr_t attr;
        posix_spawnattr_init(&attr);
        sigset_t defaults, mask;
        sigemptyset(&defaults);
        sigaddset(&defaults, SIGPIPE);
        sigemptyset(&mask);
        short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
        if (options.ignoreAndBlockAlarm) sigaddset(&mask, SIGALRM);
        posix_spawnattr_setsigdefault(&attr, &defaults);
        posix_spawnattr_setsigmask(&attr, &mask);
        posix_spawnattr_setflags(&attr, flags);
        // An ignored disposition survives exec; spawn from a state that has it.
        struct sigaction old {};
        if (options.ignoreAndBlockAlarm) {
            struct sigaction ignore {};
            ignore.sa_handler = SIG_IGN;
            ::sigaction(SIGALRM, &ignore, &old);
        }
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        const int rc = posix_spawnp(&pid_, argv[0].c_str(), &actions, &attr, args.data(), environ);
        if (options.ignoreAndBlockAlarm) ::sigaction(SIGALRM, &old, nullptr);
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attr);
        ::close(in[0]);
        ::close(out[1]);
        ::close(err[1]);
        if (rc != 0) throw std::runtime_error("spawn " + argv[0]);
        input_ = in[1];
        output_ = out[0];
        error_ = err[0];
        if (options.closeOutputReader) ::close(std::exchange(output_, -1));
    }
    ~McpChild() {
        closeInput();
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            wait();
        }
        for (int fd : {output_, error_})
            if (fd >= 0) ::close(fd);
    }

    pid_t pid() const { return pid_; }

    void send(const std::string& text) {
        std::size_t done = 0;
        while (done < text.size()) {
            const ssize_t n = ::write(input_, text.data() + done, text.size() - done);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) throw std::runtime_error("write to child");
            done += static_cast<std::size_t>(n);
        }
    }
    void closeInput() {
        if (input_ >= 0) ::close(std::exchange(input_, -1));
    }
    // The next reply line; "(none)" at end of output or when nothing comes within the safety deadline.
    std::string line() {
        std::string text;
        for (;;) {
            const std::size_t newline = buffer_.find('\n');
            if (newline != std::string::npos) {
                text = buffer_.substr(0, newline);
                buffer_.erase(0, newline + 1);
                return text;
            }
            pollfd p{output_, POLLIN, 0};
            if (::poll(&p, 1, 30000) <= 0) return "(none)";
            char chunk[65536];
            const ssize_t n = ::read(output_, chunk, sizeof chunk);
            if (n <= 0) return "(none)";
            buffer_.append(chunk, static_cast<std::size_t>(n));
        }
    }
    // Everything left on standard output and standard error once the child has ended.
    std::string restOfOutput() { return buffer_ + drain(output_); }
    std::string errors() { return drain(error_); }
    // The exit status, or 128 + the signal that ended it.
    int wait() {
        int status = 0;
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {}
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

private:
    static std::string drain(int fd) {
        std::string text;
        if (fd < 0) return text;
        char chunk[4096];
        ssize_t n;
        while ((n = ::read(fd, chunk, sizeof chunk)) > 0) text.append(chunk, static_cast<std::size_t>(n));
        return text;
    }

    pid_t pid_ = -1;
    int input_ = -1, output_ = -1, error_ = -1;
    std::string buffer_;
};

}  // namespace orlenda_mcp::test
