/*
 * Turns a credential setting into a PIN taken from an environment variable or from the output of a
 * command-line tool. parse validates the setting and picks the source without fetching anything;
 * pin fetches the value anew on each call. For a tool, pin goes through toolPIN to the bounded
 * read, which spawns the process, collects its standard output and waits for its exit until a
 * deadline. Whatever the source, the value must pass checkedPIN before it is returned. A malformed
 * setting is reported as an invalid argument, a failed fetch as an unavailable credential.
 */
#include "VelmoraMCP/AutomationCredentials.hpp"

#include "VelmoraMCP/Descriptor.hpp"
#include "VelmoraMCP/MCPFailure.hpp"
#include "core/TextEncoding.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <optional>

// Handed to posix_spawn below, so the tool runs with this process's environment.
extern char** environ;

namespace velmora::mcp {

namespace {

using Failure = MCPFailure::Kind;

// Missing, malformed and timed-out credentials all end here, so the caller learns that there is no
// PIN but not why.
[[noreturn]] void unavailable() { throw MCPFailure(Failure::credentialUnavailable); }
[[noreturn]] void invalid() { throw MCPFailure(Failure::invalidArgument); }

bool startsWith(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

// These texts are later passed on as C strings, where a NUL would silently cut off the rest.
bool holdsNUL(std::string_view text) { return text.find('\0') != std::string_view::npos; }

// A tool's path as the options give it: absolute, without NUL.
void checkExecutable(std::string_view path) {
    if (path.empty() || path.front() != '/' || holdsNUL(path)) invalid();
}

// Characters in Unicode scalars of valid UTF-8 (bytes of invalid text count one each).
std::size_t scalarCount(std::string_view text) {
    std::size_t n = 0;
    // UTF-8 continuation bytes have the form 10xxxxxx and are skipped: the two bytes C3 A9 count
    // as one character.
    for (char c : text)
        if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
    return n;
}

// The child of one bounded command; killed and reaped when it is left running.
class Child {
public:
    // Takes over a direct child that nobody else waits for.
    explicit Child(pid_t pid) : pid_(pid) {}
    ~Child() {
        // After reaping, the system may give the pid to another process, so it must not be
        // signalled any more.
        if (reaped_) return;
        ::kill(pid_, SIGKILL);
        int status = 0;
        // SIGKILL cannot be caught, so this blocking wait is normally short; without it the child
        // would remain a zombie.
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {}
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    // Whether it has ended (reaping it); success only for a normal exit with status 0.
    bool ended() {
        // A second waitpid for a reaped child would fail, so the first answer is remembered.
        if (reaped_) return true;
        int status = 0;
        pid_t r;
        while ((r = ::waitpid(pid_, &status, WNOHANG)) < 0 && errno == EINTR) {}
        // Zero means still running. An error is treated the same way, which leaves the caller's
        // deadline to end the wait.
        if (r != pid_) return false;
        reaped_ = true;
        succeeded_ = WIFEXITED(status) && WEXITSTATUS(status) == 0;
        return true;
    }
    bool succeeded() const { return succeeded_; }

private:
    pid_t pid_;
    bool reaped_ = false;
    bool succeeded_ = false;
};

// The descriptors and signal state the tool starts with: output to the pipe, input and errors to
// /dev/null, and nothing else inherited.
struct SpawnSetup {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    // True only when every setup call succeeded; check it before spawning.
    bool ready = false;

    // The file actions run in the order they are added: output must be duplicated onto standard
    // output before everything from descriptor 3 up is closed, since that normally includes output
    // itself.
    explicit SpawnSetup(int output) {
        if (posix_spawn_file_actions_init(&actions) != 0) return;
        if (posix_spawnattr_init(&attributes) != 0) {
            posix_spawn_file_actions_destroy(&actions);
            return;
        }
        // Every signal, the C library's two internal ones too: sigfillset leaves them out, and the
        // spawn would then pass them on ignored.
        sigset_t all, none;
        std::memset(&all, 0xFF, sizeof all);
        // An empty mask, so that signals blocked in the calling thread are not blocked in the
        // tool.
        sigemptyset(&none);
        // The server ignores SIGPIPE, and an ignored disposition would survive the exec.
        ready = posix_spawn_file_actions_adddup2(&actions, output, STDOUT_FILENO) == 0 &&
                posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0) == 0 &&
                posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0) == 0 &&
                posix_spawn_file_actions_addclosefrom_np(&actions, 3) == 0 &&
                posix_spawnattr_setsigdefault(&attributes, &all) == 0 &&
                posix_spawnattr_setsigmask(&attributes, &none) == 0 &&
                posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK) == 0;
    }
    ~SpawnSetup() {
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attributes);
    }
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;
};

// 4 to 8 digits, or the credential is not there.
SecureString checkedPIN(SecureString pin) {
    // The length is in bytes and nothing is trimmed: "1234" passes, while "123" and "1234"
    // followed by a line feed are refused.
    if (pin.size() < 4 || pin.size() > 8) unavailable();
    for (char c : pin.view())
        if (c < '0' || c > '9') unavailable();
    return pin;
}

SecureString toolPIN(const std::string& executable, const std::vector<std::string>& arguments, bool trimLineFeed,
                     Clock& clock) {
    SecureBytes output =
        MCPBoundedCredentialCommand::read(executable, arguments, AutomationCredentialSource::toolTimeoutSeconds, clock);
    if (!text::isValidUTF8(ByteView(output.data(), output.size()))) unavailable();
    // Removes one line feed at most. After "1234\r\n" the CR remains and checkedPIN refuses the
    // value.
    if (trimLineFeed && !output.empty() && output.back() == '\n') output.pop_back();
    return SecureString(std::string_view(reinterpret_cast<const char*>(output.data()), output.size()));
}

}  // namespace

// The prefix is case-sensitive and selects the branch, and each branch returns or throws. A tool's
// path is checked only when the setting uses that tool, so an unusable path for the other one does
// no harm.
AutomationCredentialSource AutomationCredentialSource::parse(std::string_view text,
                                                             std::string_view onePasswordExecutable,
                                                             std::string_view secretToolExecutable) {
    AutomationCredentialSource source;
    if (startsWith(text, "env:")) {
        const std::string_view name = text.substr(4);
        if (name.empty() || name.size() > 128) invalid();
        // ASCII letters, digits and underscore only, which also rules out "=" and NUL in the name
        // given to getenv.
        for (char c : name)
            if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) invalid();
        source.kind = Kind::environment;
        source.variable = name;
        return source;
    }
    if (startsWith(text, "keychain:")) {
        const std::string_view rest = text.substr(9);
        const std::size_t colon = rest.find(':');
        if (colon == std::string_view::npos) invalid();
        const std::string_view service = rest.substr(0, colon), account = rest.substr(colon + 1);
        if (service.empty() || account.empty() || scalarCount(service) > 255 || scalarCount(account) > 255) invalid();
        // Thrown only after the syntax checks, so a malformed keychain setting is still reported
        // as an invalid argument.
        throw MCPFailure(MCPFailure::Kind::unsupported);
    }
    if (startsWith(text, "secret-service:")) {
        const std::string_view rest = text.substr(15);
        // The first colon separates the two parts and later ones belong to the account:
        // "secret-service:app:a:b" gives service "app" and account "a:b".
        const std::size_t colon = rest.find(':');
        if (colon == std::string_view::npos) invalid();
        const std::string_view service = rest.substr(0, colon), account = rest.substr(colon + 1);
        // The limit here counts bytes, not characters as in the keychain branch.
        for (std::string_view part : {service, account})
            if (part.empty() || part.size() > 255 || holdsNUL(part) || part.find('\n') != std::string_view::npos)
                invalid();
        checkExecutable(secretToolExecutable);
        source.kind = Kind::secretService;
        source.service = service;
        source.account = account;
        source.executable = secretToolExecutable;
        return source;
    }
    if (startsWith(text, "onepassword:")) {
        const std::string_view reference = text.substr(12);
        if (!startsWith(reference, "op://") || scalarCount(reference) > 2048 || holdsNUL(reference) ||
            reference.find('\n') != std::string_view::npos)
            invalid();
        checkExecutable(onePasswordExecutable);
        source.kind = Kind::onePassword;
        source.reference = reference;
        source.executable = onePasswordExecutable;
        return source;
    }
    invalid();
}

SecureString AutomationCredentialSource::pin(Clock& clock) const {
    switch (kind) {
        case Kind::environment: {
            // Read where it lives; the environment itself is never copied.
            const char* value = std::getenv(variable.c_str());
            // Null means the variable is not set; a set but empty one is refused by checkedPIN.
            if (value == nullptr) unavailable();
            return checkedPIN(SecureString(value));
        }
        // parse throws before returning a source of this kind.
        case Kind::keychain: throw MCPFailure(MCPFailure::Kind::unsupported);
        case Kind::secretService:
            return checkedPIN(toolPIN(executable, {"lookup", "service", service, "account", account}, true, clock));
        // The tool is told to print no line feed, so none is trimmed, and one that appears makes
        // the PIN invalid.
        case Kind::onePassword:
            return checkedPIN(toolPIN(executable, {"read", "--no-newline", reference}, false, clock));
    }
    unavailable();
}

namespace MCPBoundedCredentialCommand {

// Returns the complete standard output of a tool that exited with status 0 in time; anything else
// throws. It polls through the given clock, which supplies both the deadline and the pauses.
SecureBytes read(const std::string& executable, const std::vector<std::string>& arguments, double timeoutSeconds,
                 Clock& clock) {
    // The negated comparison also catches NaN. Infinity is refused because it has no finite
    // deadline to convert to.
    if (!(timeoutSeconds > 0) || !std::isfinite(timeoutSeconds)) unavailable();
    int pipeEnds[2];
    // Close-on-exec keeps other processes started meanwhile from inheriting the write end, which
    // would hold back the end of file.
    if (::pipe2(pipeEnds, O_CLOEXEC) != 0) unavailable();
    Descriptor readEnd(pipeEnds[0]), writeEnd(pipeEnds[1]);

    // Declared outside the block so that it lives through the polling: every throw after the spawn
    // kills and reaps the tool.
    std::optional<Child> child;
    {
        SpawnSetup setup(writeEnd.get());
        if (!setup.ready) unavailable();
        std::vector<char*> argv;
        // The array borrows the strings' own buffers, so executable and arguments must stay
        // unchanged until the spawn returns. No shell is involved, so the arguments need no
        // quoting.
        argv.push_back(const_cast<char*>(executable.c_str()));
        for (const std::string& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        pid_t pid = -1;
        if (::posix_spawn(&pid, executable.c_str(), &setup.actions, &setup.attributes, argv.data(), environ) != 0)
            unavailable();
        child.emplace(pid);
    }
    // While this process held a write end, the read below could never report end of file.
    writeEnd.reset();
    // Non-blocking, so that a tool that prints nothing cannot hold the loop beyond its deadline.
    const int flags = ::fcntl(readEnd.get(), F_GETFL);
    if (flags < 0 || ::fcntl(readEnd.get(), F_SETFL, flags | O_NONBLOCK) != 0) unavailable();

    const Clock::TimePoint deadline =
        clock.now() + std::chrono::duration_cast<Clock::Duration>(std::chrono::duration<double>(timeoutSeconds));
    SecureBytes collected;
    // Room for the largest content is reserved at once, so growth does not move the secret through
    // several buffers. The extra byte is what reveals output over the limit.
    collected.reserve(maximumOutputBytes + 1);
    std::uint8_t chunk[maximumOutputBytes + 1];
    // Clears the stack buffer on every way out, including exceptions.
    struct Wipe {
        std::uint8_t* bytes;
        ~Wipe() { secureWipe(bytes, maximumOutputBytes + 1); }
    } wipe{chunk};
    bool endOfFile = false;
    while (clock.now() < deadline) {
        if (!endOfFile) {
            // Asks only for the room left, which is at least one byte because a fuller buffer has
            // already thrown. A request for zero bytes would return 0 and look like end of file.
            const ssize_t n = ::read(readEnd.get(), chunk, maximumOutputBytes + 1 - collected.size());
            if (n > 0) {
                collected.insert(collected.end(), chunk, chunk + n);
                if (collected.size() > maximumOutputBytes) unavailable();
            } else if (n == 0) {
                endOfFile = true;
            } else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
                unavailable();
            }
        }
        // Both are required: end of file shows that the output is complete, the exit status that
        // the tool succeeded. A tool may close its output well before it exits.
        if (endOfFile && child->ended()) {
            if (!child->succeeded()) unavailable();
            return collected;
        }
        clock.sleepFor(std::chrono::milliseconds(10));
    }
    // Accepts a tool that exited during the last pause. Nothing more is read here, so end of file
    // must have been seen before the deadline.
    if (endOfFile && child->ended() && child->succeeded()) return collected;
    unavailable();
}

}  // namespace MCPBoundedCredentialCommand

}  // namespace velmora::mcp
