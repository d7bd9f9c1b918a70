// What the bridge's process tests share: programs run in the background with their output read line
// by line, free loopback ports, the test identities, and curl and openssl as peers.
#pragma once

#include "Support/TestSupport.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace velmora::bridgebench {

inline const std::string kMarker = "KplbocrIjkqbByonxj";
inline const std::string kPassword = VELMORA_TEST_TLS_PASSWORD;
inline const std::string kPortalHost = "bridge.velmora.test";

inline std::filesystem::path identity(const std::string& name) {
    return std::filesystem::path(VELMORA_BRIDGE_IDENTITIES) / name;
}

// A port nobody listens on now (bound to 0 and released).
inline std::uint16_t freePort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t n = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
    ::close(fd);
    return ntohs(a.sin_port);
}

// Whether the loopback port cannot be bound. With `reuse`, bound with SO_REUSEADDR, so that
// connections of an earlier listener still in TIME_WAIT do not count.
inline bool portTaken(std::uint16_t port, bool reuse = false) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    const int on = 1;
    if (reuse) ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool taken = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0;
    ::close(fd);
    return taken;
}

// A listening socket that holds a port for as long as it lives.
class HeldPort {
public:
    HeldPort() {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(fd_, 1);
        socklen_t n = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &n);
        port_ = ntohs(a.sin_port);
    }
    ~HeldPort() { ::close(fd_); }
    std::uint16_t port() const { return port_; }

private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
};

// A program in the background: standard input is a pipe, standard output is read line by line,
// standard error goes to a file. Ended by its process id (SIGTERM, then SIGKILL) when the object goes.
class Background {
public:
    Background(const std::vector<std::string>& argv,
               const std::map<std::string, std::optional<std::string>>& env = {}) {
        int in[2], out[2];
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
        errPath_ = std::filesystem::temp_directory_path() /
                   ("bridge-bench-" + std::to_string(::getpid()) + "-" + std::to_string(counter()++) + ".err");
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(in[0], 0);
            ::dup2(out[1], 1);
            const int err = ::open(errPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            ::dup2(err, 2);
            for (const auto& [name, value] : env) {
                if (value)
                    ::setenv(name.c_str(), value->c_str(), 1);
                else
                    ::unsetenv(name.c_str());
            }
            std::vector<char*> args;
            for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
            args.push_back(nullptr);
            ::execvp(args[0], args.data());
            ::_exit(127);
        }
        ::close(in[0]);
        ::close(out[1]);
        stdin_ = in[1];
        reader_ = std::thread([this, fd = out[0]] {
            std::string pending;
            char buffer[4096];
            for (;;) {
                const ssize_t n = ::read(fd, buffer, sizeof buffer);
                if (n <= 0) break;
                pending.append(buffer, static_cast<std::size_t>(n));
                for (auto nl = pending.find('\n'); nl != std::string::npos; nl = pending.find('\n')) {
                    std::scoped_lock guard(lock_);
                    lines_.push_back(pending.substr(0, nl));
                    all_ += pending.substr(0, nl + 1);
                    pending.erase(0, nl + 1);
                    changed_.notify_all();
                }
            }
            ::close(fd);
            std::scoped_lock guard(lock_);
            if (!pending.empty()) all_ += pending;
            ended_ = true;
            changed_.notify_all();
        });
    }
    ~Background() {
        closeInput();
        if (pid_ > 0 && !exitCode_) {
            ::kill(pid_, SIGTERM);
            for (int i = 0; i < 100 && !reaped(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
            if (!exitCode_) {
                ::kill(pid_, SIGKILL);
                int status = 0;
                ::waitpid(pid_, &status, 0);
            }
        }
        if (reader_.joinable()) reader_.join();
        std::error_code ignored;
        std::filesystem::remove(errPath_, ignored);
    }

    // The next line of standard output that begins with the prefix (earlier lines are passed over).
    std::optional<std::string> waitForLine(const std::string& prefix,
                                           std::chrono::milliseconds within = std::chrono::seconds(20)) {
        std::unique_lock guard(lock_);
        const auto deadline = std::chrono::steady_clock::now() + within;
        for (;;) {
            while (!lines_.empty()) {
                std::string line = std::move(lines_.front());
                lines_.pop_front();
                if (line.rfind(prefix, 0) == 0) return line;
            }
            if (ended_ || changed_.wait_until(guard, deadline) == std::cv_status::timeout) {
                if (lines_.empty()) return std::nullopt;
            }
        }
    }
    void sendLine(const std::string& line) {
        const std::string text = line + "\n";
        (void)!::write(stdin_, text.data(), text.size());
    }
    void closeInput() {
        if (stdin_ >= 0) ::close(stdin_);
        stdin_ = -1;
    }
    // Waits for the program to end by itself; its exit status (128 + signal when killed).
    std::optional<int> wait(std::chrono::milliseconds within = std::chrono::seconds(20)) {
        const auto deadline = std::chrono::steady_clock::now() + within;
        while (!reaped() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        return exitCode_;
    }
    std::string output() {
        std::scoped_lock guard(lock_);
        return all_;
    }
    std::string errors() const { return test::readText(errPath_); }
    pid_t pid() const { return pid_; }

private:
    static int& counter() {
        static int n = 0;
        return n;
    }
    bool reaped() {
        if (exitCode_) return true;
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) != pid_) return false;
        exitCode_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return true;
    }

    pid_t pid_ = -1;
    int stdin_ = -1;
    std::filesystem::path errPath_;
    std::thread reader_;
    std::mutex lock_;
    std::condition_variable changed_;
    std::deque<std::string> lines_;
    std::string all_;
    bool ended_ = false;
    std::optional<int> exitCode_;
};

// The ports of a bridgehost "ready http=P https=Q|-" line.
inline std::pair<std::uint16_t, std::optional<std::uint16_t>> readyPorts(const std::string& line) {
    const auto http = line.find("http=") + 5;
    const auto https = line.find("https=") + 6;
    const std::string secure = line.substr(https);
    return {static_cast<std::uint16_t>(std::stoi(line.substr(http))),
            secure == "-" ? std::nullopt : std::optional<std::uint16_t>(static_cast<std::uint16_t>(std::stoi(secure)))};
}

// curl with the given arguments; standard output (headers included with -i) and status.
inline test::ProcessResult curl(std::vector<std::string> arguments) {
    std::vector<std::string> argv = {"curl", "-s", "-i", "--max-time", "20"};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    return test::run(argv);
}

inline int statusOf(const std::string& answer) {
    if (answer.rfind("HTTP/1.1 ", 0) != 0 || answer.size() < 12) return 0;
    return std::stoi(answer.substr(9, 3));
}

inline std::string bodyOf(const std::string& answer) {
    const auto at = answer.find("\r\n\r\n");
    return at == std::string::npos ? "" : answer.substr(at + 4);
}

}  // namespace velmora::bridgebench
