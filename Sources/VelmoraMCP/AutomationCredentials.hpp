// Where an unattended signing's PIN comes from: an environment variable, the Secret Service tool or
// the 1Password tool, never the agent. The tools run as bounded child processes: a fixed argument
// list, nothing on standard input or error, at most 32 bytes of output, a deadline. The PIN is held
// only in buffers that are wiped.
#pragma once

#include "core/Clock.hpp"
#include "core/SecureBytes.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace velmora::mcp {

struct AutomationCredentialSource {
    enum class Kind { environment, keychain, secretService, onePassword };

    Kind kind = Kind::environment;
    std::string variable;    // environment
    std::string service;     // keychain, secretService
    std::string account;     // keychain, secretService
    std::string reference;   // onePassword
    std::string executable;  // secretService, onePassword

    // The PIN-source option's text ("env:NAME", "keychain:SERVICE:ACCOUNT",
    // "secret-service:SERVICE:ACCOUNT", "onepassword:op://..."). Throws MCPFailure invalidArgument,
    // or unsupported for a well-formed keychain source, which this platform does not have.
    static AutomationCredentialSource parse(std::string_view text, std::string_view onePasswordExecutable,
                                            std::string_view secretToolExecutable);

    // The PIN, 4 to 8 digits, read afresh at every call. Throws MCPFailure credentialUnavailable
    // (unsupported for the keychain).
    SecureString pin(Clock& clock = *Clock::system()) const;

    static constexpr double toolTimeoutSeconds = 20;
};

namespace MCPBoundedCredentialCommand {

// Runs the executable (an absolute path) with the arguments and this process's environment, its
// standard input and error on /dev/null, every other descriptor closed, default signal dispositions
// and an empty signal mask. Succeeds only when the tool closes its output and exits with status 0
// before the deadline, having printed at most 32 bytes; the child is killed and reaped on every
// other way out. Every failure is MCPFailure credentialUnavailable.
SecureBytes read(const std::string& executable, const std::vector<std::string>& arguments, double timeoutSeconds,
                 Clock& clock = *Clock::system());

constexpr std::size_t maximumOutputBytes = 32;

}  // namespace MCPBoundedCredentialCommand

}  // namespace velmora::mcp
