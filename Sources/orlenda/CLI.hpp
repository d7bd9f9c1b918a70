// Process-wide state of one `orlenda` run and the helpers every command shares: the usage text, the
// JSON envelope, the failure reporter and the PIN input. Every path ends the process.
#pragma once

#include "core/SecureBytes.hpp"

#include <nlohmann/json.hpp>

#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orlenda {

struct State {
    std::vector<std::string> arguments;    // without the program name (JSON routing)
    std::vector<std::string> commandLine;  // program name at 0, global options removed
    bool pinFromStdin = false;
    std::optional<std::string> readerName;
    bool experimentalTokens = false;
};

State& state();

// A line meant for the user, on standard output with a line feed.
void print(std::string_view line);
// "error: " + message + "\n" on standard error.
void printError(std::string_view message);

[[noreturn]] void exitWith(int status);
// The usage text on standard output.
void printUsage();
// printUsage, then exit with status 1.
[[noreturn]] void usage();

// Adds "schemaVersion": 1, writes the object with sorted keys and a line feed, and returns the status;
// an object that cannot be encoded writes "error: " + encodingFailure instead and returns 1.
int writeEnvelope(nlohmann::json payload, int status,
                  std::string_view encodingFailure = "verification output could not be encoded.");
// The "error: " line, then the error envelope; returns 1.
int writeJSONError(std::string_view code, std::string_view message);
// The same, ending the process with the status.
[[noreturn]] void emitEnvelope(nlohmann::json payload, int status);
[[noreturn]] void emitJSONError(std::string_view code, std::string_view message);

// The exit status for an error, by its case.
int exitStatusFor(const std::exception_ptr& error);
// The error's user message on standard error; returns exitStatusFor.
int reportedFailure(const std::exception_ptr& error);
// reportedFailure, then exit with its status.
[[noreturn]] void reportFailure(const std::exception_ptr& error);

// One line from the descriptor without its line terminator (LF, or CR LF).
velmora::SecureString readSecretLine(int fd);

// From standard input (--pin-stdin), else KAVRO_PIN when not empty, else a prompt without echo.
velmora::SecureString readPIN();

}  // namespace orlenda
