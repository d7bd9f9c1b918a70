/*
 * Runs child processes for the tests and manages the files, folders, environment variables and
 * loopback ports they use. The process helpers share one pattern: pipes are made close-on-exec,
 * the child gets its ends through spawn file actions, and the parent closes its copies of those
 * ends so that end of file can arrive. One path feeds and drains the child until it ends, the
 * other hands the open pipes to the caller and collects the exit status later. The resource
 * classes acquire in the constructor and undo it in the destructor, so a test that leaves early
 * still cleans up.
 */
#include "Support/TestSupport.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace velmora::test {

namespace {

// Starts from the test process's own variables and lets the options override or remove them. The
// map keeps one value per name. The returned strings own the text that the spawn call's pointer
// array refers to.
std::vector<std::string> childEnvironment(const ProcessOptions& options) {
    std::map<std::string, std::string> vars;
    for (char** e = environ; *e != nullptr; ++e) {
        std::string entry(*e);
        // Splits at the first equals sign, because a value may hold more of them: "A=b=c" becomes
        // the name "A" and the value "b=c".
        auto eq = entry.find('=');
        if (eq == std::string::npos) continue;
        vars[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
    for (const auto& [name, value] : options.env) {
        if (value)
            vars[name] = *value;
        else
            vars.erase(name);
    }
    std::vector<std::string> result;
    for (const auto& [name, value] : vars) result.push_back(name + "=" + value);
    return result;
}

// A child that exits without reading all of its input must not end the test with SIGPIPE: the test
// process ignores it (the write then fails with EPIPE), and children start with the default again.
void ignoreSIGPIPE() {
    // The initializer of a function-local static runs once even when several threads arrive
    // together. The signal stays ignored for the rest of the test process.
    static const bool once = [] {
        ::signal(SIGPIPE, SIG_IGN);
        return true;
    }();
    (void)once;
}

// An ignored signal stays ignored across exec, so the child must be told to reset it. This
// initializes attr; the caller destroys it after the spawn.
void defaultSIGPIPE(posix_spawnattr_t& attr) {
    posix_spawnattr_init(&attr);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);
}

}  // namespace

// Spawns the child, then serves its three pipes from one poll loop and reaps it once they are
// done. A program that cannot be started is reported in the result, while an empty argv or a
// failed pipe throws.
ProcessResult run(const std::vector<std::string>& argv, const ProcessOptions& options) {
    if (argv.empty()) throw std::invalid_argument("run: empty argv");
    ignoreSIGPIPE();
    int inPipe[2], outPipe[2], errPipe[2];
    // Without close-on-exec the child would keep a write end of its own input pipe and never see
    // end of file there. The dup2 copies on 0, 1 and 2 do not carry the flag, so they survive the
    // exec.
    if (pipe2(inPipe, O_CLOEXEC) != 0 || pipe2(outPipe, O_CLOEXEC) != 0 || pipe2(errPipe, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe failed");

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, inPipe[0], 0);
    posix_spawn_file_actions_adddup2(&actions, outPipe[1], 1);
    posix_spawn_file_actions_adddup2(&actions, errPipe[1], 2);
    // The change of folder takes place in the child; the test's own working folder stays as it is.
    if (options.cwd) posix_spawn_file_actions_addchdir_np(&actions, options.cwd->c_str());

    posix_spawnattr_t attr;
    defaultSIGPIPE(attr);

    // The arrays hold bare pointers into argv and envStrings, which must stay unchanged until the
    // spawn returns. Both arrays end with a null pointer.
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    auto envStrings = childEnvironment(options);
    std::vector<char*> envp;
    for (auto& e : envStrings) envp.push_back(e.data());
    envp.push_back(nullptr);

    pid_t pid = 0;
    // posix_spawnp returns the error number instead of setting errno, hence strerror(rc) below.
    int rc = posix_spawnp(&pid, argv[0].c_str(), &actions, &attr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    // While the parent held these ends, reading the child's output would never reach end of file.
    close(inPipe[0]);
    close(outPipe[1]);
    close(errPipe[1]);
    if (rc != 0) {
        close(inPipe[1]);
        close(outPipe[0]);
        close(errPipe[0]);
        ProcessResult failed;
        // The shell's status for a command that is not found. A child may also exit with 127 by
        // itself; the text in err tells the two apart.
        failed.exitCode = 127;
        failed.err = "cannot start " + argv[0] + ": " + std::strerror(rc);
        return failed;
    }

    ProcessResult result;
    size_t written = 0;
    int inFd = inPipe[1];
    // With no input the pipe is closed at once, so a child that reads sees end of file instead of
    // waiting.
    if (options.input.empty()) {
        close(inFd);
        inFd = -1;
    } else {
        // A blocking write could hang on a child that is itself blocked on a full output pipe,
        // which this loop would then not be draining.
        fcntl(inFd, F_SETFL, O_NONBLOCK);
    }
    int outFd = outPipe[0], errFd = errPipe[0];
    // A closed descriptor becomes -1 and drops out of the poll set. The loop ends when both
    // outputs have reached end of file and the input is sent or given up.
    while (outFd >= 0 || errFd >= 0 || inFd >= 0) {
        pollfd fds[3];
        int n = 0;
        if (outFd >= 0) fds[n++] = {outFd, POLLIN, 0};
        if (errFd >= 0) fds[n++] = {errFd, POLLIN, 0};
        if (inFd >= 0) fds[n++] = {inFd, POLLOUT, 0};
        // There is no time limit: a child that keeps its output open keeps the test waiting.
        if (poll(fds, n, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        for (int i = 0; i < n; ++i) {
            // Hang-ups and errors are reported without being asked for, so a non-zero value of any
            // kind leads to the read or write, which then shows what happened.
            if (fds[i].revents == 0) continue;
            if (fds[i].fd == inFd) {
                ssize_t w = write(inFd, options.input.data() + written, options.input.size() - written);
                if (w > 0) written += static_cast<size_t>(w);
                // The child no longer takes input, for example EPIPE after it exited. Counting the
                // rest as written closes the pipe below and is not an error for the test.
                if (w < 0 && errno != EAGAIN && errno != EINTR) written = options.input.size();
                if (written >= options.input.size()) {
                    close(inFd);
                    inFd = -1;
                }
                continue;
            }
            char buf[65536];
            ssize_t r = read(fds[i].fd, buf, sizeof buf);
            if (r > 0) {
                (fds[i].fd == outFd ? result.out : result.err).append(buf, static_cast<size_t>(r));
            } else if (r == 0 || (errno != EINTR && errno != EAGAIN)) {
                if (fds[i].fd == outFd) {
                    close(outFd);
                    outFd = -1;
                } else {
                    close(errFd);
                    errFd = -1;
                }
            }
        }
    }
    int status = 0;
    // Waiting comes after the draining, since a child blocked on a full pipe would never exit.
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
    // An exit status of 3 gives 3; a child killed by signal 9 gives 128 + 9 = 137.
    if (WIFEXITED(status))
        result.exitCode = WEXITSTATUS(status);
    else if (WIFSIGNALED(status))
        result.exitCode = 128 + WTERMSIG(status);
    return result;
}

// The child inherits the test's environment and folder unchanged, and a failed start throws. The
// caller owns the returned pipe ends and the process, and hands them back through finish.
RunningProcess start(const std::vector<std::string>& argv) {
    if (argv.empty()) throw std::invalid_argument("start: empty argv");
    ignoreSIGPIPE();
    int inPipe[2], errPipe[2];
    if (pipe2(inPipe, O_CLOEXEC) != 0 || pipe2(errPipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, inPipe[0], 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, errPipe[1], 2);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = 0;
    posix_spawnattr_t attr;
    defaultSIGPIPE(attr);
    const int rc = posix_spawnp(&pid, argv[0].c_str(), &actions, &attr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    close(inPipe[0]);
    close(errPipe[1]);
    if (rc != 0) {
        close(inPipe[1]);
        close(errPipe[0]);
        throw std::runtime_error("cannot start " + argv[0] + ": " + std::strerror(rc));
    }
    return {pid, inPipe[1], errPipe[0]};
}

// Closing the input first lets a child that reads until end of file come to its end. Ends already
// set to -1 are skipped. Call it once per child, because it reaps the process.
int RunningProcess::finish(std::string* err) {
    if (input >= 0) close(input);
    input = -1;
    std::string text;
    char buf[4096];
    // An interrupted read (n < 0 with EINTR) goes round again without appending; zero or another
    // error ends the loop.
    for (ssize_t n; error >= 0 && ((n = read(error, buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR));)
        if (n > 0) text.append(buf, static_cast<size_t>(n));
    if (error >= 0) close(error);
    error = -1;
    if (err) *err = text;
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// ADD_FAILURE does not stop the test, so the caller still gets the result and runs on.
ProcessResult runChecked(const std::vector<std::string>& argv, const ProcessOptions& options) {
    ProcessResult r = run(argv, options);
    if (r.exitCode != 0) {
        std::string cmd;
        for (const auto& a : argv) cmd += a + " ";
        ADD_FAILURE() << "command failed (" << r.exitCode << "): " << cmd << "\nstdout: " << r.out
                      << "\nstderr: " << r.err;
    }
    return r;
}

TempDir::TempDir() {
    auto base = std::filesystem::temp_directory_path();
    std::random_device rd;
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::ostringstream name;
        name << "velmora-test-" << std::hex << rd() << rd();
        auto candidate = base / name.str();
        // create_directory returns false when the folder already exists, so a name counts only if
        // this call made it; otherwise another random name is tried.
        if (std::filesystem::create_directory(candidate)) {
            path_ = candidate;
            return;
        }
    }
    throw std::runtime_error("cannot create a temporary folder");
}

TempDir::~TempDir() {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

std::vector<std::uint8_t> readFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path.string());
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string readText(const std::filesystem::path& path) {
    auto bytes = readFile(path);
    return {bytes.begin(), bytes.end()};
}

// Replaces an existing file's content; the parent folder must already exist.
void writeFile(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    if (!out) throw std::runtime_error("cannot write " + path.string());
}

void writeText(const std::filesystem::path& path, const std::string& text) {
    writeFile(path, std::vector<std::uint8_t>(text.begin(), text.end()));
}

std::string hex(std::span<const std::uint8_t> bytes) {
    static const char* digits = "0123456789ABCDEF";
    std::string s;
    s.reserve(bytes.size() * 2);
    for (auto b : bytes) {
        s.push_back(digits[b >> 4]);
        s.push_back(digits[b & 15]);
    }
    return s;
}

// White space is removed before pairing, so "0a 1B" and "0a1B" both give the bytes 0A 1B. Both
// letter cases are accepted, and an empty text gives no bytes.
std::vector<std::uint8_t> unhex(const std::string& text) {
    std::string clean;
    for (char c : text)
        if (!std::isspace(static_cast<unsigned char>(c))) clean.push_back(c);
    if (clean.size() % 2 != 0) throw std::invalid_argument("odd hex length");
    std::vector<std::uint8_t> out;
    for (size_t i = 0; i < clean.size(); i += 2) {
        auto nibble = [](char c) -> int {
            if (c >= '0' && c <= '9') return c - '0';
            if (c >= 'a' && c <= 'f') return c - 'a' + 10;
            if (c >= 'A' && c <= 'F') return c - 'A' + 10;
            throw std::invalid_argument("bad hex digit");
        };
        // The first digit is the high half: "A7" gives 10 * 16 + 7 = 167.
        out.push_back(static_cast<std::uint8_t>(nibble(clean[i]) * 16 + nibble(clean[i + 1])));
    }
    return out;
}

// Binds a socket but never listens on it, so connections are refused while the port stays taken.
// The port in the zeroed address is 0, which lets the system choose one; getsockname reads the
// choice back.
RefusedPort::RefusedPort() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t n = sizeof a;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &n) != 0)
        throw std::runtime_error("cannot bind a loopback port");
    port_ = ntohs(a.sin_port);
}

RefusedPort::~RefusedPort() { ::close(fd_); }

// "a\nb\n" gives "b\n". One trailing line feed is taken off and put back, so text without one
// gains it and empty text gives "\n".
std::string lastLine(const std::string& text) {
    std::string t = text;
    if (!t.empty() && t.back() == '\n') t.pop_back();
    const auto nl = t.rfind('\n');
    return (nl == std::string::npos ? t : t.substr(nl + 1)) + "\n";
}

// The old value is copied, since setenv may invalidate the pointer from getenv. Only the pointer
// to the name is kept, so the name must outlive the object.
ScopedEnv::ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value)
        ::setenv(name, value, 1);
    else
        ::unsetenv(name);
}

// An empty old_ means the variable was not set before, which differs from being set to an empty
// text.
ScopedEnv::~ScopedEnv() {
    if (old_)
        ::setenv(name_, old_->c_str(), 1);
    else
        ::unsetenv(name_);
}

std::filesystem::path fixture(const std::string& relative) {
    return std::filesystem::path(VELMORA_FIXTURES_DIR) / relative;
}

}  // namespace velmora::test
