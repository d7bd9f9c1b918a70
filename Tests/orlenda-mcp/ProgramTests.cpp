// orlenda-mcp as a process: its options, framing on real pipes, the signals it starts with, and what
// strace sees it do.
#include "McpChild.hpp"
#include "McpRequests.hpp"
#include "Support/TestSupport.hpp"
#include "core/CompilerQuirks.hpp"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace orlenda_mcp {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::McpChild;
using velmora::test::TempDir;

const std::string program = ORLENDA_MCP_PATH;
// One text for every configuration error: it must not tell which option or path was wrong.
const std::string configurationError = "error: invalid or inaccessible trusted MCP configuration.\n";

using test::call;
using test::ping;
using test::structured;

TEST(OrlendaMcpOptions, ConfigurationErrorsEndBeforeTheFirstLine) {
    // The program may exit before its input has been written. That write must then fail with an
    // error instead of ending the test by SIGPIPE.
    velmora::ignoreSIGPIPEOnce();
    TempDir dir;
    fs::create_directories(dir / "docs");
    fs::create_directory_symlink(dir / "docs", dir / "link");
    const std::string docs = (dir / "docs").string();
    // The folder named by docs exists, so the cases that use it fail for their option, id or path
    // form and not for a missing folder. The 65-character id is refused for its length, and the
    // two "-output" ids although their form is ordinary.
    std::vector<std::vector<std::string>> cases = {
        {"--root"},
        {"--root", "docs"},
        {"--root", "=" + docs},
        {"--root", "bad id=" + docs},
        {"--root", std::string(65, 'r') + "=" + docs},
        {"--root", "broker-output=" + docs},
        {"--root", "unattended-output=" + docs},
        {"--root", "docs=" + docs, "--root", "docs=" + docs},
        {"--root", "docs=relative/path"},
        {"--root", "docs=" + docs + "/missing"},
        {"--root", "docs=" + (dir / "link").string()},
        {"--root", "docs=" + docs + "/../docs"},
        {"--bogus", "x"},
        {"docs=" + docs},
        // A spool that is not private and has none of its folders; unattended options without the flag.
        {"--broker-directory", docs},
        {"--allow-unattended-signing"},
        {"--root", "docs=" + docs, "--pin-source", "env:PIN"},
    };
    std::vector<std::string> tooMany;
    // Ids r0 to r32 are 33 distinct roots, one more than the 32 that RootsAsConfigured starts
    // with. Sharing one folder is allowed, so the count alone is at fault.
    for (int i = 0; i < 33; ++i) {
        tooMany.push_back("--root");
        VELMORA_GCC12_BOGUS_RESTRICT_BEGIN
        tooMany.push_back("r" + std::to_string(i) + "=" + docs);
        VELMORA_GCC12_BOGUS_RESTRICT_END
    }
    cases.push_back(tooMany);
    for (auto arguments : cases) {
        arguments.insert(arguments.begin(), program);
        velmora::test::ProcessOptions options;
        // A valid request waits on the input, so the empty output below shows that the program
        // ended without answering it.
        options.input = ping(1) + "\n";
        const auto result = velmora::test::run(arguments, options);
        std::string shown;
        for (const auto& a : arguments) shown += a.substr(0, 40) + " ";
        EXPECT_EQ(result.exitCode, 1) << shown;
        EXPECT_EQ(result.err, configurationError) << shown;
        EXPECT_EQ(result.out, "") << shown;
    }
}

TEST(OrlendaMcpOptions, RootsAsConfigured) {
    TempDir dir;
    fs::create_directories(dir / "docs=old");
    // The id ends at the first equals sign, so the one in the folder's name belongs to the path.
    // Slashes at the end are accepted too.
    std::vector<std::string> arguments = {program, "--root", "docs=" + (dir / "docs=old").string() + "//"};
    // r1 to r31 and "docs" make exactly 32 roots.
    for (int i = 1; i < 32; ++i) {
        arguments.push_back("--root");
        VELMORA_GCC12_BOGUS_RESTRICT_BEGIN
        arguments.push_back("r" + std::to_string(i) + "=/");
        VELMORA_GCC12_BOGUS_RESTRICT_END
    }
    McpChild child(arguments);
    child.send(call(1, "capabilities") + "\n");
    const json ids = structured(child.line())["data"]["rootIds"];
    EXPECT_EQ(ids.size(), 32u);
    EXPECT_EQ(ids[0], "docs");
    child.closeInput();
    EXPECT_EQ(child.wait(), 0);

    McpChild bare({program});
    bare.send(call(2, "capabilities") + "\n");
    // A missing field would read as null, which doesn't equal an empty array, so the list must be
    // present even without roots.
    EXPECT_EQ(structured(bare.line())["data"]["rootIds"], json::array());
    bare.closeInput();
    EXPECT_EQ(bare.wait(), 0);
}

TEST(OrlendaMcpFraming, LinesAtTheLimitEmptyLinesAndEndOfInput) {
    McpChild child({program});
    std::string line = ping(3);
    // JSON allows blanks after the opening brace, so the padding changes the size and not the
    // meaning. A request of 200 bytes would get 65336 blanks, making 65536 without the line feed.
    line.insert(1, std::string(65536 - line.size(), ' '));
    child.send(line + "\n");
    EXPECT_EQ(json::parse(child.line())["id"], 3);
    // An empty line is not skipped: it gets a parse error, without an id because none could be
    // read.
    child.send("\n");
    EXPECT_EQ(child.line(), "{\"error\":{\"code\":-32700,\"message\":\"Parse error\"},\"jsonrpc\":\"2.0\"}");
    // The carriage return is left in the line, but as plain whitespace it holds no request either.
    child.send("\r\n");
    EXPECT_EQ(json::parse(child.line())["error"]["code"], -32700);
    // A last line without its line feed is never answered.
    child.send(ping(4));
    child.closeInput();
    EXPECT_EQ(child.wait(), 0);
    // Read after the child has ended, so the end of output is certain and a late reply to the
    // unfinished line would be seen.
    EXPECT_EQ(child.restOfOutput(), "");
    EXPECT_EQ(child.errors(), "");

    McpChild over({program});
    // One more blank makes 65537 bytes, just over the limit.
    line.insert(1, " ");
    over.send(line + "\n");
    // The input is still open, so it is the limit and not the end of input that ends the process,
    // with status 1 and no reply.
    EXPECT_EQ(over.wait(), 1);
    EXPECT_EQ(over.errors(), "error: MCP frame limit reached.\n");
    EXPECT_EQ(over.restOfOutput(), "");
}

TEST(OrlendaMcpFraming, HostileLinesAreAnswered) {
    McpChild child({program});
    // Each line stays below the frame limit, the longest with 60000 bytes, so the parser has to
    // deal with it: deep nesting, a number beyond the range of a double, bytes that are not UTF-8,
    // objects never closed and a raw NUL. The length 42 keeps the text after that NUL.
    const std::vector<std::string> hostile = {
        std::string(30000, '[') + std::string(30000, ']'),
        "{\"jsonrpc\":\"2.0\",\"id\":1e400,\"method\":\"ping\"}",
        "{\"jsonrpc\":\"2.0\",\"id\":\"\xFF\xFE\",\"method\":\"ping\"}",
        std::string(20000, '{'),
        "{\"a\":" + std::string(10000, '[') + "1" + std::string(10000, ']') + "}",
        std::string("{\"jsonrpc\":\"2.0\",\"id\":\"\0\",\"method\":\"ping\"}", 42),
    };
    for (const std::string& line : hostile) {
        // Reading each reply before the next line ties a wrong or missing answer to the line that
        // caused it.
        child.send(line + "\n");
        EXPECT_EQ(child.line(), "{\"error\":{\"code\":-32700,\"message\":\"Parse error\"},\"jsonrpc\":\"2.0\"}")
            << line.substr(0, 60);
    }
    // The same process must still serve a normal request after all of them.
    child.send(ping(5) + "\n");
    EXPECT_EQ(json::parse(child.line())["id"], 5);
    child.closeInput();
    EXPECT_EQ(child.wait(), 0);
}

TEST(OrlendaMcpFraming, AClosedReaderEndsWithStatusZero) {
    McpChild child({program}, McpChild::Options{true, false});
    child.send(ping(1) + "\n");
    // Input stays open: the reply that cannot be written ends the process, not a signal.
    EXPECT_EQ(child.wait(), 0);
    EXPECT_EQ(child.errors(), "");
}

// Bit n-1 of a /proc signal mask line.
bool maskHas(const std::string& status, const std::string& field, int signal) {
    // SIGPIPE is 13, so its bit is 12: a mask of 1000 hexadecimal shifted right by 12 leaves 1.
    // The tab after the colon is skipped by the number parser.
    std::istringstream lines(status);
    std::string line;
    while (std::getline(lines, line))
        if (line.rfind(field + ":", 0) == 0)
            return (std::stoull(line.substr(field.size() + 1), nullptr, 16) >> (signal - 1)) & 1;
    // Returning false alone would let an EXPECT_FALSE pass when the field is missing.
    ADD_FAILURE() << "no " << field;
    return false;
}

TEST(OrlendaMcpSignals, AlarmDefaultAndUnblockedInEveryThreadPipeIgnored) {
    // Both the ignored state and the blocked mask survive exec, so the program starts with an
    // alarm that couldn't reach it unless it undoes both.
    McpChild child({program}, McpChild::Options{false, true});
    child.send(ping(1) + "\n");
    // The reply shows that start-up is over, so the threads and their signal states can be
    // inspected.
    ASSERT_EQ(json::parse(child.line())["id"], 1);
    const fs::path tasks = "/proc/" + std::to_string(child.pid()) + "/task";
    int threads = 0;
    for (const auto& task : fs::directory_iterator(tasks)) {
        // The blocked mask belongs to each thread, so looking at the main thread alone wouldn't be
        // enough.
        const std::string status = velmora::test::readText(task.path() / "status");
        ++threads;
        EXPECT_FALSE(maskHas(status, "SigBlk", SIGALRM)) << task.path();
        EXPECT_FALSE(maskHas(status, "SigIgn", SIGALRM)) << task.path();
        EXPECT_TRUE(maskHas(status, "SigIgn", SIGPIPE)) << task.path();
    }
    EXPECT_GE(threads, 2) << "the main thread and the request queue";
    child.closeInput();
    EXPECT_EQ(child.wait(), 0);
}

// Matching lines keep their order in the file, on which the alarm check relies. A file that can't
// be opened gives an empty list.
std::vector<std::string> traceLines(const fs::path& file, const std::string& needle) {
    std::vector<std::string> found;
    std::ifstream in(file);
    std::string line;
    while (std::getline(in, line))
        if (line.find(needle) != std::string::npos) found.push_back(line);
    return found;
}

TEST(OrlendaMcpTrace, ComponentsOpenedWithoutFollowingAndOneAlarmPerLine) {
    if (::access("/usr/bin/strace", X_OK) != 0) GTEST_SKIP() << "strace is not installed";
    TempDir dir;
    fs::create_directories(dir / "root/deep/er");
    velmora::test::writeText(dir / "root/deep/er/doc.pdf", "%PDF-1.7\n");
    const fs::path trace = dir / "trace";
    // -f follows the program's threads too, and -o keeps the trace apart from the program's own
    // streams. strace passes on the exit status of the program, so wait() below still reports it.
    McpChild child({"/usr/bin/strace", "-f", "-qq", "-e", "trace=openat,alarm", "-o", trace.string(), program, "--root",
                    "docs=" + (dir / "root").string()});
    child.send(call(1, "verify_document", {{"input", {{"rootId", "docs"}, {"relativePath", "deep/er/doc.pdf"}}}}) +
               "\n");
    EXPECT_EQ(structured(child.line())["data"]["status"], "no_recognized_signature");
    // A line that isn't JSON must be timed as well; it accounts for one of the three alarm pairs
    // expected below.
    child.send("not json\n");
    child.line();
    child.send(call(2, "capabilities") + "\n");
    child.line();
    child.closeInput();
    // The trace is read only after strace has ended, when it is completely written.
    ASSERT_EQ(child.wait(), 0);

    // The root's own path and the document's, one component at a time.
    std::vector<std::string> components;
    // A root of /tmp/x/root gives "/", "tmp", "x" and "root"; the first is dropped, leaving the
    // names that must each be opened on their own.
    for (const auto& piece : fs::path(dir / "root")) components.push_back(piece.string());
    components.erase(components.begin());  // "/"
    components.insert(components.end(), {"deep", "er", "doc.pdf"});
    for (const std::string& component : components) {
        const auto opens = traceLines(trace, "openat(");
        bool seen = false;
        for (const std::string& line : opens) {
            // The quotes and commas match only a call whose whole path is this one name, so longer
            // paths opened by the loader or libraries don't count.
            if (line.find(", \"" + component + "\", ") == std::string::npos) continue;
            seen = true;
            // O_NOFOLLOW guards only the last name of a path. With one name per call and no
            // AT_FDCWD, each is looked up in an already opened folder, so no link along the way is
            // followed.
            EXPECT_NE(line.find("O_NOFOLLOW"), std::string::npos) << line;
            EXPECT_NE(line.find("O_CLOEXEC"), std::string::npos) << line;
            EXPECT_EQ(line.find("AT_FDCWD"), std::string::npos) << line;
        }
        // Without this, a component that was never opened alone would pass unnoticed.
        EXPECT_TRUE(seen) << component;
    }
    const auto alarms = traceLines(trace, "alarm(");
    std::vector<std::string> calls;
    for (const std::string& line : alarms) {
        const auto at = line.find("alarm(");
        // Cuts away the process id before the call and the result after it, since both vary
        // between runs.
        calls.push_back(line.substr(at, line.find(')', at) - at + 1));
    }
    // Three lines give three pairs: 30 seconds are set for a line and cancelled by alarm(0) before
    // the next, so idle time between requests isn't counted.
    EXPECT_EQ(calls,
              (std::vector<std::string>{"alarm(30)", "alarm(0)", "alarm(30)", "alarm(0)", "alarm(30)", "alarm(0)"}));
}

}  // namespace
}  // namespace orlenda_mcp
