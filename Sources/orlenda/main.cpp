// orlenda: one command per process. Every command returns its exit status here, and this is the one
// place that catches an error and the one exit, so that every frame's destructors have run before
// the process ends (card sessions disconnected, secrets wiped).
#include "CLI.hpp"
#include "CardCommands.hpp"
#include "FileCommands.hpp"
#include "ServerCommand.hpp"
#include "VerifyCommands.hpp"
#include "XAdESCommand.hpp"

#include "core/CosmoXCard.hpp"
#include "core/TokenRecognizer.hpp"
#include "core/VmLog.hpp"
#include "signing/SigningService.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>

using namespace orlenda;

namespace {

// Only the variable the token switch reads, never a copy of the whole environment (which holds the
// PIN and the secure-messaging settings).
std::map<std::string, std::string> tokenEnvironment() {
    // getenv needs a NUL-terminated name, which c_str() of this std::string guarantees.
    const std::string name(velmora::ExperimentalTokens::environmentVariable);
    std::map<std::string, std::string> env;
    // An unset variable leaves the map empty. One set to an empty value still gives an entry, so
    // the reader can tell the two apart.
    if (const char* value = std::getenv(name.c_str())) env.emplace(name, value);
    return env;
}

bool contains(const std::vector<std::string>& list, const std::string& word) {
    return std::find(list.begin(), list.end(), word) != list.end();
}

// Removes the first occurrence; true when there was one.
bool removeFirst(std::vector<std::string>& list, const std::string& word) {
    // A second occurrence stays in the list, so `--quiet --quiet` leaves one `--quiet` behind as
    // an ordinary word.
    auto it = std::find(list.begin(), list.end(), word);
    if (it == list.end()) return false;
    list.erase(it);
    return true;
}

// The requests with a JSON form other than verify.
int capabilitiesRouting(const std::vector<std::string>& arguments, const std::optional<std::string>& commandWord) {
    // The empty sink that run installs for --quiet is set here with or without the flag.
    velmora::VmLog::setSink({});
    const bool json = contains(arguments, "--json");
    std::vector<std::string> rest;
    for (const auto& a : arguments)
        if (a != "--quiet" && a != "--json") rest.push_back(a);
    // Filtering hides duplicates, so they are counted on the raw arguments: `capabilities --json
    // --json` leaves rest as {"capabilities"} but is refused for its count of 2.
    const auto count = [&](const char* w) { return std::count(arguments.begin(), arguments.end(), w); };
    const bool accepted =
        rest == std::vector<std::string>{"capabilities"} && count("--json") <= 1 && count("--quiet") <= 1;
    std::string code = "INVALID_ARGUMENT";
    std::string message = "Use orlenda capabilities [--json] [--quiet].";
    if (accepted) return runCapabilities(json);
    // rfind with position 0 can only match at the start, so it tests for a leading dash. `sign
    // --json` becomes UNSUPPORTED, while `--foo --json` and `capabilities extra` keep
    // INVALID_ARGUMENT.
    if (commandWord && *commandWord != "capabilities" && commandWord->rfind('-', 0) != 0) {
        code = "UNSUPPORTED";
        message = "JSON output is currently supported only for capabilities and verify.";
    }
    if (json) {
        // A failure to build the JSON must not replace the refusal: the plain message and status 1
        // still follow.
        try {
            std::string text = nlohmann::json{{"schemaVersion", 1},
                                              {"ok", false},
                                              {"error", {{"code", code}, {"retryable", false}, {"message", message}}}}
                                   .dump();
            text.push_back('\n');
            std::fwrite(text.data(), 1, text.size(), stdout);
        } catch (const std::exception&) {}
    }
    printError(message);
    return 1;
}

int run(int argc, char** argv) {
    State& s = state();
    s.arguments.assign(argv + 1, argv + argc);
    std::optional<std::string> commandWord;
    for (const auto& a : s.arguments)
        if (a != "--quiet" && a != "--json") {
            // Only --quiet and --json are skipped, so in `--reader X sign --json` the command word
            // is `--reader`.
            commandWord = a;
            break;
        }

    // The JSON forms are settled on the raw arguments, before the other options are taken out.
    // With --json present, nothing below this block runs, so `sign a b --json` never signs.
    if (commandWord == "verify" && contains(s.arguments, "--json")) return runVerifyJSON(s.arguments);
    if (commandWord == "capabilities" || contains(s.arguments, "--json"))
        return capabilitiesRouting(s.arguments, commandWord);

    // The program name stays at index 0, so the command is at index 1 once the options are
    // removed.
    s.commandLine.assign(argv, argv + argc);
    if (removeFirst(s.commandLine, "--quiet")) velmora::VmLog::setSink({});
    s.pinFromStdin = removeFirst(s.commandLine, "--pin-stdin");
    // A trailing --reader without a value is not taken and stays on the command line.
    if (auto it = std::find(s.commandLine.begin(), s.commandLine.end(), "--reader");
        it != s.commandLine.end() && it + 1 != s.commandLine.end()) {
        // The name is copied before the erase, which invalidates the iterator.
        s.readerName = *(it + 1);
        s.commandLine.erase(it, it + 2);
    }
    // The switch is settled and handed to the shared service before any command below is
    // dispatched.
    s.experimentalTokens = velmora::ExperimentalTokens::enabled(s.commandLine, tokenEnvironment());
    velmora::SigningService::shared().setExperimentalTokens(s.experimentalTokens);

    if (s.commandLine.size() < 2) return usage();
    // An empty result means the words were not a file protection command, and the dispatch goes
    // on.
    if (const std::optional<int> status = runFileProtection(s.commandLine, s.readerName)) return *status;
    const std::string& command = s.commandLine[1];
    if (command == "readers") return runReaders();
    if (command == "cert") return runCert();
    if (command == "sign") return runSign();
    if (command == "sign-hex") return runSignHex();
    if (command == "cms-for-hash") return runCMSForHash();
    if (command == "xades") return runXAdES(s.commandLine);
    if (command == "verify") return runVerify(s.commandLine);
    if (command == "server") return runServer(s.commandLine);
    if (command == "-h" || command == "--help" || command == "help") return usage();
    if (command == "version" || command == "--version") {
        print("orlenda (VelmoraKit) \u00B7 crypto: " + velmora::BuildInfo::cryptoBackend() +
              " \u00B7 smart cards: " + velmora::BuildInfo::smartCardStack());
        return 0;
    }
    // An unknown word followed by another is taken as a file to sign, while a single one gets the
    // usage text. The insert invalidates `command`, so it must not be read afterwards.
    if (s.commandLine.size() >= 3) {
        // `orlenda in.pdf out.pdf` signs like `orlenda sign in.pdf out.pdf`.
        s.commandLine.insert(s.commandLine.begin() + 1, "sign");
        return runSign();
    }
    return usage();
}

}  // namespace

int main(int argc, char** argv) {
    // setvbuf must come before any other operation on stdout. Without buffering, output keeps its
    // order relative to stderr.
    std::setvbuf(stdout, nullptr, _IONBF, 0);
    int status = 1;
    try {
        status = run(argc, argv);
    } catch (...) {
        // current_exception has to be called inside the handler; it also carries exceptions not
        // derived from std::exception.
        status = reportFailure(std::current_exception());
    }
    std::fflush(stdout);
    std::fflush(stderr);
    return status;
}
