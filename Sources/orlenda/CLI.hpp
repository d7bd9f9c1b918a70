// Process-wide state of one `orlenda` run and the helpers every command shares: the usage text, the
// JSON envelope, the failure reporter and the PIN input.
#pragma once

#include "core/SecureBytes.hpp"

#include <nlohmann/json.hpp>

#include <cstddef>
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

// Every command returns its exit status to main, which alone ends the process, so that the
// destructors of a command's frames (card sessions, secrets) always run.

// The usage text on standard output.
void printUsage();
// printUsage; returns status 1.
int usage();

// Adds "schemaVersion": 1, writes the object with sorted keys and a line feed, and returns the status;
// an object that cannot be encoded writes "error: " + encodingFailure instead and returns 1.
int writeEnvelope(nlohmann::json payload, int status,
                  std::string_view encodingFailure = "verification output could not be encoded.");
// The "error: " line, then the error envelope; returns 1.
int writeJSONError(std::string_view code, std::string_view message);

// The exit status for an error, by its case.
int exitStatusFor(const std::exception_ptr& error);
// The error's user message on standard error; returns exitStatusFor.
int reportFailure(const std::exception_ptr& error);

// The longest PIN line read from standard input or the terminal; a longer line is no PIN.
constexpr std::size_t maxPINLine = 1024;

// One line from the descriptor without its line terminator (LF, or CR LF). Reading stops after
// maxBytes: a longer line is no secret (the empty text), however long the input runs on, and sets
// *tooLong when given.
velmora::SecureString readSecretLine(int fd, std::size_t maxBytes = maxPINLine, bool* tooLong = nullptr);

// The prompt on the terminal, then one line typed there without echo, read as readSecretLine reads;
// nothing when there is no terminal to ask on.
std::optional<velmora::SecureString> promptWithoutEcho(const char* text, std::size_t maxBytes = maxPINLine,
                                                       bool* tooLong = nullptr);

// From standard input (--pin-stdin), else KAVRO_PIN when not empty, else a prompt without echo.
velmora::SecureString readPIN();

}  // namespace orlenda
