// orlenda: one command per process, ending with an explicit exit status.
#include "CLI.hpp"
#include "CardCommands.hpp"
#include "FileCommands.hpp"
#include "VerifyCommands.hpp"

#include "core/CosmoXCard.hpp"
#include "core/TokenRecognizer.hpp"
#include "core/VmLog.hpp"
#include "signing/SigningService.hpp"

#include <algorithm>
#include <cstdio>
#include <map>

extern char** environ;

using namespace orlenda;

namespace {

std::map<std::string, std::string> environment() {
    std::map<std::string, std::string> env;
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
        std::string entry(*e);
        const auto eq = entry.find('=');
        if (eq != std::string::npos) env[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
    return env;
}

bool contains(const std::vector<std::string>& list, const std::string& word) {
    return std::find(list.begin(), list.end(), word) != list.end();
}

// Removes the first occurrence; true when there was one.
bool removeFirst(std::vector<std::string>& list, const std::string& word) {
    auto it = std::find(list.begin(), list.end(), word);
    if (it == list.end()) return false;
    list.erase(it);
    return true;
}

// The requests with a JSON form. Always ends the process.
[[noreturn]] void capabilitiesRouting(const std::vector<std::string>& arguments,
                                      const std::optional<std::string>& commandWord) {
    velmora::VmLog::setSink({});
    const bool json = contains(arguments, "--json");
    std::vector<std::string> rest;
    for (const auto& a : arguments)
        if (a != "--quiet" && a != "--json") rest.push_back(a);
    const auto count = [&](const char* w) { return std::count(arguments.begin(), arguments.end(), w); };
    const bool accepted =
        rest == std::vector<std::string>{"capabilities"} && count("--json") <= 1 && count("--quiet") <= 1;
    std::string code = "INVALID_ARGUMENT";
    std::string message = "Use orlenda capabilities [--json] [--quiet].";
    if (accepted) exitWith(runCapabilities(json));
    if (commandWord && *commandWord != "capabilities" && commandWord->rfind('-', 0) != 0) {
        code = "UNSUPPORTED";
        message = "JSON output is currently supported only for capabilities and verify.";
    }
    if (json) {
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
    exitWith(1);
}

}  // namespace

int main(int argc, char** argv) {
    std::setvbuf(stdout, nullptr, _IONBF, 0);
    State& s = state();
    s.arguments.assign(argv + 1, argv + argc);
    std::optional<std::string> commandWord;
    for (const auto& a : s.arguments)
        if (a != "--quiet" && a != "--json") {
            commandWord = a;
            break;
        }

    if (commandWord == "verify" && contains(s.arguments, "--json")) exitWith(runVerifyJSON(s.arguments));
    if (commandWord == "capabilities" || contains(s.arguments, "--json")) capabilitiesRouting(s.arguments, commandWord);

    s.commandLine.assign(argv, argv + argc);
    if (removeFirst(s.commandLine, "--quiet")) velmora::VmLog::setSink({});
    s.pinFromStdin = removeFirst(s.commandLine, "--pin-stdin");
    if (auto it = std::find(s.commandLine.begin(), s.commandLine.end(), "--reader");
        it != s.commandLine.end() && it + 1 != s.commandLine.end()) {
        s.readerName = *(it + 1);
        s.commandLine.erase(it, it + 2);
    }
    s.experimentalTokens = velmora::ExperimentalTokens::enabled(s.commandLine, environment());
    velmora::SigningService::shared().setExperimentalTokens(s.experimentalTokens);

    if (s.commandLine.size() < 2) usage();
    if (const std::optional<int> status = runFileProtection(s.commandLine, s.readerName)) exitWith(*status);
    const std::string& command = s.commandLine[1];
    if (command == "readers") runReaders();
    if (command == "cert") runCert();
    if (command == "sign") runSign();
    if (command == "sign-hex") runSignHex();
    if (command == "cms-for-hash") runCMSForHash();
    if (command == "verify") exitWith(runVerify(s.commandLine));
    if (command == "-h" || command == "--help" || command == "help") usage();
    if (command == "version" || command == "--version") {
        print("orlenda (VelmoraKit) \u00B7 crypto: " + velmora::BuildInfo::cryptoBackend() +
              " \u00B7 smart cards: " + velmora::BuildInfo::smartCardStack());
        exitWith(0);
    }
    // Commands of this program that this build does not carry yet: their operands are never taken
    // for a document to sign and an output to overwrite.
    for (const char* later : {"xades", "server"})
        if (command == later) usage();
    if (s.commandLine.size() >= 3) {
        // `orlenda in.pdf out.pdf` signs like `orlenda sign in.pdf out.pdf`.
        s.commandLine.insert(s.commandLine.begin() + 1, "sign");
        runSign();
    }
    usage();
}
