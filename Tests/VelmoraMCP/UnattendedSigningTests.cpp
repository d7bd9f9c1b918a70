// Unattended signing without a card: the PIN-source texts, the PIN from each source, the bounded
// command against fake tools (shell scripts: outputs, sizes, exit statuses, sleeps, a grandchild that
// keeps the output open; a C program that reports how it was started), and the signing marker.
#include "MCPTestSupport.hpp"
#include "Support/TestSupport.hpp"
#include "VelmoraMCP/AutomationCredentials.hpp"
#include "VelmoraMCP/UnattendedSigning.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <sstream>
#include <thread>

namespace velmora::mcp {
namespace {

namespace fs = std::filesystem;
using test::failureOf;
using velmora::test::TempDir;
using Source = AutomationCredentialSource;

// An executable shell script in the folder.
fs::path tool(const TempDir& dir, const std::string& name, const std::string& body) {
    const fs::path path = dir / name;
    // The shebang lets the script be started directly by its path. The mode is set after writing
    // because a newly written file has no execute bit.
    velmora::test::writeText(path, "#!/bin/sh\n" + body + "\n");
    ::chmod(path.c_str(), 0755);
    return path;
}

// Copies the bytes into an ordinary string so that expectations can compare and print them.
std::string textOf(const SecureBytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

// The output of a bounded command, or the failure's code.
std::string outcome(const fs::path& executable, double timeout = 5, std::vector<std::string> arguments = {}) {
    std::string result;
    // A failure's code and a tool's output share one result string. The "out:" prefix keeps them
    // apart, so an empty success reads "out:" and can't be taken for a failure.
    const std::string failure =
        failureOf([&] { result = textOf(MCPBoundedCredentialCommand::read(executable.string(), arguments, timeout)); });
    return failure == "(none)" ? "out:" + result : failure;
}

// Signal 0 delivers nothing and only asks whether the process exists. A zombie still counts as
// existing here, which is why the tests for reaping use gone() instead.
bool alive(pid_t pid) { return ::kill(pid, 0) == 0; }

// A process that is neither running nor waiting to be reaped.
bool gone(pid_t pid) { return !fs::exists("/proc/" + std::to_string(pid)); }

// The process id a tool wrote, once it has; none when it never did.
std::optional<pid_t> pidIn(const fs::path& file) {
    // Polls for at most 500 rounds of 10 ms, about 5 seconds. An empty file counts as not written
    // yet, because the shell creates it before echo fills it.
    for (int i = 0; i < 500 && (!fs::exists(file) || fs::file_size(file) == 0); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const std::string text = fs::exists(file) ? velmora::test::readText(file) : "";
    // The line feed comes last, so its absence means the number may be cut short. A partial id
    // must not be used, since callers probe or kill that process.
    if (text.empty() || text.back() != '\n') return std::nullopt;
    return static_cast<pid_t>(std::stol(text));
}

TEST(AutomationCredentialSource, OptionTexts) {
    const Source env = Source::parse("env:ORLENDA_PIN_1", "/usr/bin/op", "/usr/bin/secret-tool");
    EXPECT_EQ(env.kind, Source::Kind::environment);
    EXPECT_EQ(env.variable, "ORLENDA_PIN_1");
    // Only the first colon after the prefix separates the fields: "orlenda:card:holder" gives the
    // service "orlenda" and the account "card:holder".
    const Source secret = Source::parse("secret-service:orlenda:card:holder", "/x/op", "/opt/secret-tool");
    EXPECT_EQ(secret.kind, Source::Kind::secretService);
    EXPECT_EQ(secret.service, "orlenda");
    EXPECT_EQ(secret.account, "card:holder");
    EXPECT_EQ(secret.executable, "/opt/secret-tool");
    // The relative secret-tool path does no harm here, since this source runs the other tool.
    const Source op = Source::parse("onepassword:op://vault/item/pin", "/opt/op", "relative");
    EXPECT_EQ(op.kind, Source::Kind::onePassword);
    EXPECT_EQ(op.reference, "op://vault/item/pin");
    EXPECT_EQ(op.executable, "/opt/op");
    EXPECT_EQ(Source::parse("env:" + std::string(128, 'P'), "", "").variable.size(), 128u);
    EXPECT_EQ(Source::parse("secret-service:" + std::string(255, 's') + ":" + std::string(255, 'a'), "", "/s").kind,
              Source::Kind::secretService);
    EXPECT_EQ(Source::parse("onepassword:op://" + std::string(2043, 'r'), "/op", "").kind, Source::Kind::onePassword);

    // A well-formed keychain text is UNSUPPORTED, while a malformed one is INVALID_ARGUMENT, so
    // the shape is judged before the kind is turned down. Callers can thus tell a typing mistake
    // from a source that doesn't work here.
    const std::vector<std::pair<std::string, std::string>> refused = {
        {"keychain:service:account", "UNSUPPORTED"},
        {"keychain:" + std::string(255, 's') + ":" + std::string(255, 'a'), "UNSUPPORTED"},
        {"keychain:service", "INVALID_ARGUMENT"},
        {"keychain:service:", "INVALID_ARGUMENT"},
        {"keychain::account", "INVALID_ARGUMENT"},
        {"keychain:" + std::string(256, 's') + ":a", "INVALID_ARGUMENT"},
        {"env:", "INVALID_ARGUMENT"},
        {"env:PIN-1", "INVALID_ARGUMENT"},
        {"env:PIN 1", "INVALID_ARGUMENT"},
        {"env:" + std::string(129, 'P'), "INVALID_ARGUMENT"},
        {"ENV:PIN", "INVALID_ARGUMENT"},
        {"pin:1234", "INVALID_ARGUMENT"},
        {"", "INVALID_ARGUMENT"},
        {"secret-service:orlenda", "INVALID_ARGUMENT"},
        {"secret-service::account", "INVALID_ARGUMENT"},
        {"secret-service:service:", "INVALID_ARGUMENT"},
        {"secret-service:service:acc\nount", "INVALID_ARGUMENT"},
        {std::string("secret-service:serv\0ice:account", 32), "INVALID_ARGUMENT"},
        {"secret-service:" + std::string(256, 's') + ":a", "INVALID_ARGUMENT"},
        {"onepassword:vault/item", "INVALID_ARGUMENT"},
        {"onepassword:op://" + std::string(2044, 'r'), "INVALID_ARGUMENT"},
        {"onepassword:op://vault/\nitem", "INVALID_ARGUMENT"},
    };
    // Some entries are about 2 KB long, so a failure message shows only their first 40 characters.
    for (const auto& entry : refused)
        EXPECT_EQ(failureOf([&] { Source::parse(entry.first, "/usr/bin/op", "/usr/bin/secret-tool"); }), entry.second)
            << entry.first.substr(0, 40);
    // The tools' paths are checked for their own source only.
    EXPECT_EQ(failureOf([&] { Source::parse("secret-service:s:a", "/usr/bin/op", "secret-tool"); }),
              "INVALID_ARGUMENT");
    // The explicit length of 4 keeps the NUL in the path. Built from the literal alone, the string
    // would end at "/op" and be a valid absolute path.
    EXPECT_EQ(failureOf([&] { Source::parse("onepassword:op://v/i", std::string("/op\0", 4), "/s"); }),
              "INVALID_ARGUMENT");
    EXPECT_EQ(failureOf([&] { Source::parse("env:PIN", "op", "secret-tool"); }), "(none)");
}

TEST(AutomationCredentialSource, PINsFromTheEnvironmentAreCheckedAtEveryUse) {
    // Parsed once, before the variable is set. Each pin() call in the loop must therefore read the
    // environment anew, because a value kept from parsing or from an earlier case would fail the
    // next expectation.
    const Source source = Source::parse("env:ORLENDA_TEST_PIN", "", "");
    const std::vector<std::pair<const char*, std::string>> cases = {
        {"1234", "1234"},
        {"12345", "12345"},
        {"12345678", "12345678"},
        {nullptr, "CREDENTIAL_UNAVAILABLE"},
        {"", "CREDENTIAL_UNAVAILABLE"},
        {"123", "CREDENTIAL_UNAVAILABLE"},
        {"123456789", "CREDENTIAL_UNAVAILABLE"},
        {"12a4", "CREDENTIAL_UNAVAILABLE"},
        {" 1234", "CREDENTIAL_UNAVAILABLE"},
        {"1234\n", "CREDENTIAL_UNAVAILABLE"},
        {"\xD9\xA1\xD9\xA2\xD9\xA3\xD9\xA4", "CREDENTIAL_UNAVAILABLE"},
    };
    // Accepted PINs have 4 to 8 ASCII digits. The lengths 3 and 9 lie just outside, and blanks or
    // a line feed are refused rather than trimmed.
    for (const auto& [value, expected] : cases) {
        // The variable lasts for one round only, so no case sees the value of the one before it. A
        // null value stands for an unset variable.
        velmora::test::ScopedEnv env("ORLENDA_TEST_PIN", value);
        std::string pin;
        const std::string failure = failureOf([&] { pin = std::string(source.pin().view()); });
        EXPECT_EQ(failure == "(none)" ? pin : failure, expected) << (value ? value : "(unset)");
    }
    // Built by hand, because parse() refuses this kind before a source exists. It shows that pin()
    // refuses it on its own too.
    EXPECT_EQ(failureOf([&] { Source{Source::Kind::keychain, "", "s", "a", "", ""}.pin(); }), "UNSUPPORTED");
}

TEST(AutomationCredentialSource, ToolsGetExactlyTheirArguments) {
    TempDir dir;
    const fs::path log = dir / "argv";
    // Every argument is written in its own brackets, so one that was split at a blank or passed
    // through a shell would show up as extra or changed pairs. The redirection truncates the log,
    // so each run leaves only its own arguments.
    const std::string record = "for a in \"$@\"; do printf '[%s]' \"$a\"; done > '" + log.string() + "'\n";
    const fs::path secret = tool(dir, "secret-tool", record + "printf '4321\\n'");
    // The service contains a blank and the account a colon; both must arrive as single, unchanged
    // arguments.
    const Source viaSecret = Source::parse("secret-service:orlenda app:holder:1", "/usr/bin/op", secret.string());
    EXPECT_EQ(viaSecret.pin().view(), "4321");
    EXPECT_EQ(velmora::test::readText(log), "[lookup][service][orlenda app][account][holder:1]");

    // This PIN ends without a line feed, matching the --no-newline argument that the log is
    // expected to show.
    const fs::path op = tool(dir, "op", record + "printf '87654321'");
    EXPECT_EQ(Source::parse("onepassword:op://Private/card pin/password", op.string(), "").pin().view(), "87654321");
    EXPECT_EQ(velmora::test::readText(log), "[read][--no-newline][op://Private/card pin/password]");

    // The Secret Service tool may end its PIN with one line feed; nothing else is trimmed.
    const std::vector<std::pair<std::string, std::string>> outputs = {
        {"printf '1234\\n'", "1234"},
        {"printf '12345678\\n'", "12345678"},
        {"printf '1234\\n\\n'", "CREDENTIAL_UNAVAILABLE"},
        {"printf '1234\\r\\n'", "CREDENTIAL_UNAVAILABLE"},
        {"printf ' 1234'", "CREDENTIAL_UNAVAILABLE"},
        {"printf '%040d' 1", "CREDENTIAL_UNAVAILABLE"},
        {"printf '\\377\\376\\061\\062'", "CREDENTIAL_UNAVAILABLE"},
        {"printf '1234'; exit 1", "CREDENTIAL_UNAVAILABLE"},
        {"exit 0", "CREDENTIAL_UNAVAILABLE"},
    };
    for (const auto& [body, expected] : outputs) {
        // Each round overwrites the same script, so only the body differs between cases.
        const fs::path script = tool(dir, "secret-tool", body);
        std::string pin;
        const std::string failure = failureOf(
            [&] { pin = std::string(Source::parse("secret-service:s:a", "", script.string()).pin().view()); });
        EXPECT_EQ(failure == "(none)" ? pin : failure, expected) << body;
    }
    // The same output that passes for secret-service fails here: the allowance of one line feed
    // belongs to that source alone.
    const fs::path opWithLineFeed = tool(dir, "op", "printf '1234\\n'");
    EXPECT_EQ(failureOf([&] { Source::parse("onepassword:op://v/i", opWithLineFeed.string(), "").pin(); }),
              "CREDENTIAL_UNAVAILABLE");
    // An absolute path to a missing file passes parse(), which doesn't look for it. The failure
    // comes from running it, hence CREDENTIAL_UNAVAILABLE and not INVALID_ARGUMENT.
    EXPECT_EQ(failureOf([&] { Source::parse("secret-service:s:a", "", (dir / "missing").string()).pin(); }),
              "CREDENTIAL_UNAVAILABLE");
}

TEST(MCPBoundedCredentialCommand, OutputsSizesAndStatuses) {
    TempDir dir;
    struct Case {
        std::string body;
        std::string expected;
    };
    // The output limit is 32 bytes. '%032d' pads 7 to 31 zeros and a 7, exactly 32 bytes, and
    // passes; '%033d' is one byte more and fails as a whole instead of being cut. Digits aren't
    // checked at this level, so an empty output or a trailing line feed is still a success.
    const std::vector<Case> cases = {
        {"printf 1234", "out:1234"},
        {"printf '1234\\n'", "out:1234\n"},
        {"printf '%032d' 7", "out:" + std::string(31, '0') + "7"},
        {"printf '%033d' 7", "CREDENTIAL_UNAVAILABLE"},
        {"printf '%040d' 7", "CREDENTIAL_UNAVAILABLE"},
        {"head -c 100000 /dev/zero", "CREDENTIAL_UNAVAILABLE"},
        {"exit 0", "out:"},
        {"printf 1234; exit 1", "CREDENTIAL_UNAVAILABLE"},
        {"printf 1234; exit 255", "CREDENTIAL_UNAVAILABLE"},
        {"printf 1234; kill -TERM $$", "CREDENTIAL_UNAVAILABLE"},
        {"printf 12; sleep 0.2; printf 34", "out:1234"},
        // Output closed, then an exit a little later: still a success.
        {"printf 1234; exec >&-; sleep 0.3; exit 0", "out:1234"},
        {"printf 1234; exec >&-; sleep 0.3; exit 2", "CREDENTIAL_UNAVAILABLE"},
        // What it reads is the null device: nothing.
        {"if read line; then printf 'read %s' \"$line\"; else printf eof; fi", "out:eof"},
        // Its errors go nowhere.
        {"echo noise >&2; printf 1234", "out:1234"},
    };
    for (const Case& c : cases) EXPECT_EQ(outcome(tool(dir, "t", c.body)), c.expected) << c.body;

    EXPECT_EQ(outcome(dir / "missing"), "CREDENTIAL_UNAVAILABLE");
    // The content would print a PIN if run, so only the missing execute bit can make this fail.
    velmora::test::writeText(dir / "not-executable", "#!/bin/sh\nprintf 1234\n");
    EXPECT_EQ(outcome(dir / "not-executable"), "CREDENTIAL_UNAVAILABLE");
    EXPECT_EQ(outcome(dir.path()), "CREDENTIAL_UNAVAILABLE");

    // A timeout that is not a positive finite number runs nothing.
    const fs::path marker = dir / "ran";
    // The marker file is the proof of a start: the failure code alone couldn't tell a tool that
    // never ran from one that ran and was refused.
    const fs::path touching = tool(dir, "touching", "touch '" + marker.string() + "'; printf 1234");
    for (double timeout : {0.0, -1.0, std::numeric_limits<double>::infinity(), std::nan("")})
        EXPECT_EQ(outcome(touching, timeout), "CREDENTIAL_UNAVAILABLE") << timeout;
    EXPECT_FALSE(fs::exists(marker));
    // With a valid timeout the same script succeeds, so the missing marker above was not due to a
    // broken script.
    EXPECT_EQ(outcome(touching), "out:1234");
}

TEST(MCPBoundedCredentialCommand, TheDeadlineKillsAndReapsTheTool) {
    TempDir dir;
    const fs::path pidFile = dir / "pid";
    // exec replaces the shell without changing the process id, so the id in the file is that of
    // the sleeping process itself. Its 25 seconds outlast both limits used below.
    const fs::path sleeper = tool(dir, "sleeper", "echo $$ > '" + pidFile.string() + "'; exec sleep 25");
    ManualClock clock;
    // The call blocks until the deadline, so it runs on another thread while this one moves the
    // clock.
    auto call = std::async(std::launch::async, [&] {
        return failureOf([&] { MCPBoundedCredentialCommand::read(sleeper.string(), {}, 20, clock); });
    });
    const std::optional<pid_t> pid = pidIn(pidFile);
    ASSERT_TRUE(pid);
    // The clock may be moved only once the command waits on it; the pid file shows that the tool
    // runs, not that the waiting has begun.
    ASSERT_TRUE(clock.waitForSleepers(1));
    // 19990 ms leaves 10 ms of the 20 seconds. The command must wake, find time left and go back
    // to waiting, which the next line checks before any more time passes.
    clock.advance(std::chrono::milliseconds(19990));
    ASSERT_TRUE(clock.waitForSleepers(1));
    EXPECT_EQ(call.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout) << "gave up before 20 s";
    EXPECT_TRUE(alive(*pid));
    // The total is now 20010 ms, just past the limit.
    clock.advance(std::chrono::milliseconds(20));
    EXPECT_EQ(call.get(), "CREDENTIAL_UNAVAILABLE");
    // The /proc entry of a killed process stays until its parent collects it, so its absence
    // proves both the kill and the wait.
    EXPECT_TRUE(gone(*pid)) << "killed and reaped, no zombie";

    // The same on the machine's clock, with a short limit.
    fs::remove(pidFile);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(outcome(sleeper, 1), "CREDENTIAL_UNAVAILABLE");
    // The bound is far below the tool's 25 seconds, so the deadline and not the end of the sleep
    // must have ended the call. It leaves slack above the 1 second limit for a busy machine.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    // On a slow machine the tool may be killed before it writes its id; then there is nothing to
    // check.
    if (const auto second = pidIn(pidFile)) {
        EXPECT_TRUE(gone(*second));
    }
}

TEST(MCPBoundedCredentialCommand, AGrandchildHoldingTheOutputIsNoSuccess) {
    TempDir dir;
    const fs::path pidFile = dir / "grandchild";
    // The tool prints a PIN and exits 0, but its background child keeps the output open.
    const fs::path holder = tool(dir, "holder", "sleep 30 & echo $! > '" + pidFile.string() + "'; printf 1234; exit 0");
    EXPECT_EQ(outcome(holder, 1), "CREDENTIAL_UNAVAILABLE");
    // The grandchild would otherwise live on for up to 30 seconds after the test.
    if (const auto grandchild = pidIn(pidFile)) ::kill(*grandchild, SIGKILL);
}

TEST(MCPBoundedCredentialCommand, TheToolStartsWithNullStreamsNoOtherDescriptorsAndDefaultSignals) {
    TempDir dir;
    const fs::path report = dir / "report";
    // The inspector is started without arguments, so it learns where to write its report from the
    // environment.
    velmora::test::ScopedEnv where("PIN_TOOL_REPORT", report.c_str());
    // Descriptors and signal states this process has and the tool must not inherit.
    const int stray = ::open("/dev/null", O_RDONLY);  // without close-on-exec
    // Below 3 it would take the place of a standard stream, which the tool gets replaced anyway,
    // and the check for leaked descriptors would prove nothing.
    ASSERT_GE(stray, 3);
    struct sigaction ignore {
    }, oldPipe{}, oldHup{};
    // An ignored signal stays ignored across exec, unlike a handler, which exec resets. Without an
    // explicit reset the tool would start with both signals ignored.
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGPIPE, &ignore, &oldPipe);
    ::sigaction(SIGHUP, &ignore, &oldHup);
    sigset_t blocked, oldMask;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGUSR1);
    sigaddset(&blocked, SIGALRM);
    // The signal mask also survives fork and exec, and it belongs to the calling thread, the one
    // that runs the command below.
    pthread_sigmask(SIG_BLOCK, &blocked, &oldMask);

    const std::string result = outcome(MCP_PIN_INSPECTOR_PATH);

    // Mask, dispositions and descriptor are put back before the checks, so later tests in this
    // process start from the old state.
    pthread_sigmask(SIG_SETMASK, &oldMask, nullptr);
    ::sigaction(SIGPIPE, &oldPipe, nullptr);
    ::sigaction(SIGHUP, &oldHup, nullptr);
    ::close(stray);
    EXPECT_EQ(result, "out:1234");

    std::map<std::string, std::string> facts;
    std::istringstream lines(velmora::test::readText(report));
    std::string line;
    while (std::getline(lines, line)) {
        // The first blank or tab ends the key, and further ones before the value are dropped. "fds
        // 0 1 2" gives "fds" and "0 1 2"; a "SigBlk:" line keeps the colon in its key.
        const std::size_t split = line.find_first_of(" \t");
        std::string value = line.substr(split + 1);
        value.erase(0, value.find_first_not_of(" \t"));
        facts[line.substr(0, split)] = value;
    }
    // A key missing from the report reads as an empty string, so an incomplete report fails these
    // checks too.
    EXPECT_EQ(facts["fds"], "0 1 2");
    EXPECT_EQ(facts["fd0"], "/dev/null");
    EXPECT_EQ(facts["fd1"].rfind("pipe:", 0), 0u) << facts["fd1"];
    EXPECT_EQ(facts["fd2"], "/dev/null");
    EXPECT_EQ(facts["SigBlk:"], "0000000000000000");
    EXPECT_EQ(facts["SigIgn:"], "0000000000000000");
}

// A private output folder and its root, shared by the gates of a test. The root is declared after
// the folder and is therefore destroyed before the folder is removed.
struct Output {
    TempDir dir;
    std::shared_ptr<const TrustedRoot> root;
    Output() {
        fs::create_directory(dir / "out");
        ::chmod((dir / "out").c_str(), 0700);
        root = std::make_shared<const TrustedRoot>((dir / "out").string(), true);
    }
    fs::path marker() const { return dir / "out" / std::string(UnattendedSigningGate::markerName); }
    // Lists whatever is in the folder, so a leftover temporary file would be noticed as well as
    // the marker.
    std::vector<std::string> names() const {
        std::vector<std::string> found;
        for (const auto& e : fs::directory_iterator(dir / "out")) found.push_back(e.path().filename().string());
        return found;
    }
};

TEST(UnattendedSigningGate, OneSigningAtATimeAndOnlyItsOwnMarkerRemoved) {
    Output output;
    // This umask strips the owner's write bit as well: a file created with 0600 would end up as
    // 0400. Finding 0600 below shows that the gate sets the mode itself.
    const mode_t old = ::umask(0277);
    // The two gates have separate state and meet only in the folder, which is how two processes
    // would meet.
    UnattendedSigningGate gate(output.root), other(output.root);
    EXPECT_EQ(failureOf([&] { gate.complete(); }), "SIGNING_DISABLED") << "nothing open";
    gate.begin();
    ::umask(old);
    struct stat status {};
    // lstat doesn't follow links, so the mode is that of the marker entry itself.
    ASSERT_EQ(::lstat(output.marker().c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0600u);
    const std::string token = velmora::test::readText(output.marker());
    // The token has the length and characters of an upper-case UUID: 32 hexadecimal digits and 4
    // hyphens.
    ASSERT_EQ(token.size(), 36u);
    EXPECT_EQ(token.find_first_not_of("0123456789ABCDEF-"), std::string::npos) << token;
    EXPECT_EQ(output.names(), std::vector<std::string>{".unattended-signing-lock"});

    EXPECT_EQ(failureOf([&] { gate.begin(); }), "SIGNING_DISABLED") << "already open here";
    EXPECT_EQ(failureOf([&] { other.begin(); }), "SIGNING_DISABLED") << "open in another process";
    // This gate has nothing open, so it must neither succeed nor remove the marker of the first
    // one; the next line would fail if it did.
    EXPECT_EQ(failureOf([&] { other.complete(); }), "SIGNING_DISABLED");
    EXPECT_EQ(failureOf([&] { gate.complete(); }), "(none)");
    EXPECT_TRUE(output.names().empty());
    EXPECT_EQ(failureOf([&] { other.begin(); }), "(none)");
    EXPECT_EQ(failureOf([&] { other.complete(); }), "(none)");

    // A marker that is no longer ours stays, and so does the open signing.
    gate.begin();
    fs::remove(output.marker());
    // The replacement has the right length and mode, so the file still looks like a marker but
    // holds another token.
    velmora::test::writeText(output.marker(), "0B6D3B9C-0000-4000-8000-000000000000");
    ::chmod(output.marker().c_str(), 0600);
    EXPECT_EQ(failureOf([&] { gate.complete(); }), "SIGNING_DISABLED");
    EXPECT_TRUE(fs::exists(output.marker()));
    EXPECT_EQ(failureOf([&] { gate.begin(); }), "SIGNING_DISABLED");
    fs::remove(output.marker());
    // A failed complete() doesn't forget the token, so the gate stays closed even after the
    // foreign marker has gone. Only a completion that finds its own marker opens it again.
    EXPECT_EQ(failureOf([&] { gate.complete(); }), "SIGNING_DISABLED") << "gone";
    EXPECT_EQ(failureOf([&] { gate.begin(); }), "SIGNING_DISABLED") << "the token stays";
}

}  // namespace
}  // namespace velmora::mcp
