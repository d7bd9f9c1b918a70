// Helpers shared by the tests: child processes, temporary folders and files.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace velmora::test {

struct ProcessResult {
    int exitCode = -1;  // exit status, or 128 + signal number when killed by a signal
    std::string out;
    std::string err;
};

struct ProcessOptions {
    std::string input;                                      // written to the child's standard input
    std::map<std::string, std::optional<std::string>> env;  // set (value) or unset (nullopt)
    std::optional<std::filesystem::path> cwd;
};

// Runs argv[0] (looked up on PATH) with the arguments, waits for it and captures its output.
ProcessResult run(const std::vector<std::string>& argv, const ProcessOptions& options = {});

// Runs a command and fails the current test (ADD_FAILURE) with its output when it exits non-zero.
ProcessResult runChecked(const std::vector<std::string>& argv, const ProcessOptions& options = {});

// A child started with a pipe on its standard input and one on its standard error (its output goes
// to /dev/null), for tests that act while it runs.
struct RunningProcess {
    int pid = -1;
    int input = -1;  // write end of its standard input
    int error = -1;  // read end of its standard error
    // Closes its input, reads its standard error to the end and waits for it: the exit status, or 128 +
    // the signal that ended it.
    int finish(std::string* err = nullptr);
};
RunningProcess start(const std::vector<std::string>& argv);

// A fresh folder under the system's temporary directory, removed with everything in it on destruction.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

std::vector<std::uint8_t> readFile(const std::filesystem::path& path);
std::string readText(const std::filesystem::path& path);
void writeFile(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes);
void writeText(const std::filesystem::path& path, const std::string& text);

// Upper-case hex without separators, and its inverse (strict: throws on a bad digit).
std::string hex(std::span<const std::uint8_t> bytes);
std::vector<std::uint8_t> unhex(const std::string& text);

// Sets (or, with nullptr, unsets) an environment variable for the life of the object.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const char* value);
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    const char* name_;
    std::optional<std::string> old_;
};

// A loopback port that refuses connections for as long as the object lives.
class RefusedPort {
public:
    RefusedPort();
    ~RefusedPort();
    RefusedPort(const RefusedPort&) = delete;
    RefusedPort& operator=(const RefusedPort&) = delete;
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }

private:
    int fd_ = -1;
    int port_ = 0;
};

// The last line of a program's output with its line feed (the library's log lines come before the
// program's own line).
std::string lastLine(const std::string& text);

// Absolute path of a file under Tests/Fixtures.
std::filesystem::path fixture(const std::string& relative);

}  // namespace velmora::test
