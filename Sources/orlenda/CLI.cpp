/*
 * Gives the commands their shared state, output, exit statuses and secret input. Failures pass
 * through reportFailure, which prints the message and lets exitStatusFor choose the number that a
 * calling script sees. JSON goes to standard output through writeEnvelope, while error lines go to
 * standard error, so the two can be read apart. A PIN comes from readPIN, which reads standard
 * input and the terminal with the same bounded line reader.
 */
#include "CLI.hpp"

#include "core/CardError.hpp"
#include "core/TokenRecognizer.hpp"
#include "signing/TrustServices.hpp"

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace orlenda {

using velmora::CardError;

// Built on the first call; every caller gets the same object, so a change made through the
// reference is seen by later commands.
State& state() {
    static State s;
    return s;
}

void print(std::string_view line) {
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
}

// The line is put together first and written in one call, so the prefix and the message do not go
// out separately.
void printError(std::string_view message) {
    std::string line = "error: ";
    line += message;
    line += "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

void printUsage() {
    static const char* const lines[] = {
        "Usage: orlenda <command> [options]",
        "  capabilities [--json]                   supported commands and formats; no card/PIN access",
        "  encrypt <in> <new-out> [--password-stdin | --certificate <DER> | --card <SHA256>]",
        "  decrypt <in> <new-out> [--password-stdin | --card <SHA256>]",
        "  encryption-certs [--card SHA256 --out NEW.cer] [--card-public-key]",
        "  Add --card-public-key to certificate/card encrypt or decrypt for explicit compatibility.",
        "  remove-file <path> --confirm-removal     best-effort overwrite/removal; not physical erasure",
        "  readers                                  list readers and card presence",
        "  cert [--out <file.der>]                  read the signing certificate (no PIN)",
        "  sign <in.pdf> [<out.pdf>]                PAdES-T signature",
        "  xades <XAdES-BES|XAdES-T|XAdES-C> <in> <out.xml> [--enveloping] [--digest SHA-1|SHA-256]",
        "  verify [--json] <file.pdf|sig.xml> [<docs_dir>]   offline validation",
        "  server [<port> [<https_port>]]           browser bridge (Velmora Server protocol)",
        "  sign-hex <digestinfo_hex>                raw card signature (developer)",
        "  cms-for-hash <sha256_hex>                detached CMS for a content digest (developer)",
        "Options: --reader <name>  --quiet  --pin-stdin      PIN: KAVRO_PIN or prompt",
        "         --experimental-tokens (or KAVRO_EXPERIMENTAL_TOKENS=1): recognize USB tokens (not signing yet)",
    };
    for (const char* line : lines) print(line);
}

int usage() {
    printUsage();
    return 1;
}

// The payload must be an object; a "schemaVersion" it already has is replaced, in this function's
// own copy.
int writeEnvelope(nlohmann::json payload, int status, std::string_view encodingFailure) {
    payload["schemaVersion"] = 1;
    std::string text;
    try {
        // dump throws on text that is not valid UTF-8. Nothing has been written by then, so
        // standard output never gets half an object.
        text = payload.dump();
    } catch (const std::exception&) {
        printError(encodingFailure);
        return 1;
    }
    text.push_back('\n');
    std::fwrite(text.data(), 1, text.size(), stdout);
    return status;
}

int writeJSONError(std::string_view code, std::string_view message) {
    printError(message);
    // The returned status can be ignored: it is 1 whether or not the envelope could be encoded.
    writeEnvelope({{"ok", false},
                   {"error", {{"code", std::string(code)}, {"retryable", false}, {"message", std::string(message)}}}},
                  1);
    return 1;
}

// Rethrows the error to sort it by type, so the pointer must not be null. Scripts can tell apart 3
// for a wrong PIN, 4 for a blocked one, 5 for a missing reader or card and 6 for network trouble;
// the rest is 1.
int exitStatusFor(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const CardError& e) {
        switch (e.kind()) {
            case CardError::Kind::wrongPIN: return 3;
            case CardError::Kind::noReader:
            case CardError::Kind::noCard: return 5;
            case CardError::Kind::pinBlocked: return 4;
            // A time-stamping failure arrives as signFailed too and is known only by its text
            // starting with "TSA", so rewording that message changes the status.
            case CardError::Kind::signFailed: return e.text().rfind("TSA", 0) == 0 ? 6 : 1;
            default: return 1;
        }
    } catch (const velmora::TrustServices::NetworkError&) {
        return 6;
    } catch (...) {
        return 1;
    }
}

// Something thrown that is not a std::exception keeps the text "unknown error" but still gets its
// status.
int reportFailure(const std::exception_ptr& error) {
    std::string message = "unknown error";
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        message = e.what();
    } catch (...) {}
    printError(message);
    return exitStatusFor(error);
}

// A CR before the LF goes too, so a line typed elsewhere works.
velmora::SecureString readSecretLine(int fd, std::size_t maxBytes, bool* tooLong) {
    velmora::SecureString line;
    if (tooLong != nullptr) *tooLong = false;
    char c = 0;
    while (true) {
        // Read byte by byte so that nothing after the line feed is consumed; whoever reads the
        // descriptor next finds the following line whole.
        const ssize_t n = ::read(fd, &c, 1);
        if (n < 0 && errno == EINTR) continue;
        // End of input or a read error closes the line as a line feed does, and what came before
        // it is returned.
        if (n <= 0 || c == '\n') break;
        // Tested before adding, so exactly maxBytes fit. A CR counts as well: with a limit of
        // 1024, a line ending in CR LF may have 1023 other characters.
        if (line.size() == maxBytes) {
            line.clear();
            if (tooLong != nullptr) *tooLong = true;
            break;
        }
        line.push_back(c);
    }
    // The variable may still hold the last character of the secret.
    velmora::secureWipe(&c, sizeof c);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return line;
}

std::optional<velmora::SecureString> promptWithoutEcho(const char* text, std::size_t maxBytes, bool* tooLong) {
    // The terminal is opened directly, so the prompt works while standard input or output is
    // redirected.
    const int tty = ::open("/dev/tty", O_RDWR | O_CLOEXEC | O_NOCTTY);
    if (tty < 0) return std::nullopt;
    termios saved{};
    const bool isTerminal = ::tcgetattr(tty, &saved) == 0;
    if (!isTerminal) {
        ::close(tty);
        return std::nullopt;
    }
    termios quiet = saved;
    quiet.c_lflag &= static_cast<tcflag_t>(~ECHO);
    // The line feed alone is still echoed, so later output starts on a new line.
    quiet.c_lflag |= ECHONL;
    // Echo goes off before the prompt shows, so an answer typed at once is neither echoed nor dropped;
    // a terminal that keeps echoing is not asked.
    if (::tcsetattr(tty, TCSAFLUSH, &quiet) != 0) {
        ::close(tty);
        return std::nullopt;
    }
    (void)!::write(tty, text, std::strlen(text));
    // A line over the limit is left half read; restoring the settings with TCSAFLUSH discards the
    // rest, so it does not reach the next program as typed input.
    velmora::SecureString line = readSecretLine(tty, maxBytes, tooLong);
    ::tcsetattr(tty, TCSAFLUSH, &saved);
    ::close(tty);
    return line;
}

// The first source that applies decides: with --pin-stdin an empty line is the answer, and neither
// the variable nor the prompt is tried. Without a terminal the result is empty, just as for a line
// that is too long, so callers must treat empty text as no PIN.
velmora::SecureString readPIN() {
    if (state().pinFromStdin) return readSecretLine(STDIN_FILENO);
    if (const char* env = std::getenv("KAVRO_PIN"); env != nullptr && *env != '\0') return velmora::SecureString(env);
    return promptWithoutEcho("PIN QSCD: ").value_or(velmora::SecureString());
}

}  // namespace orlenda
