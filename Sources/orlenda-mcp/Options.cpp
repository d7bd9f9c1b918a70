/*
 * Turns the command line into the Configuration that the server starts with. readOptions first
 * lets unattendedConfiguration take the unattended signing options out of the arguments, wherever
 * they stand, so that its own loop meets nothing but option and value pairs. Both add to the same
 * map of roots, whose size and names are checked as it grows and once more at the end. Trusted
 * folders are opened and the transports built during parsing, so a folder that cannot be used
 * stops the start like a misspelt option does.
 */
#include "Options.hpp"

#include "VelmoraMCP/AutomationCredentials.hpp"
#include "VelmoraMCP/MCPFailure.hpp"
#include "VelmoraMCP/SpoolApprovalTransport.hpp"
#include "VelmoraMCP/UnattendedSigning.hpp"
#include "core/CosmoXCard.hpp"
#include "signing/TrustServices.hpp"

#include <algorithm>
#include <cstdlib>
#include <optional>

namespace orlenda_mcp {

namespace {

using velmora::mcp::AutomationCredentialSource;
using velmora::mcp::MCPServer;
using velmora::mcp::TrustedRoot;

constexpr std::string_view allowFlag = "--allow-unattended-signing";
// unattendedConfiguration picks these by index, 0 to 4, so a new order here must be matched there.
constexpr std::string_view unattendedOptions[] = {"--signing-certificate-sha256", "--signing-output-directory",
                                                  "--pin-source", "--onepassword-executable",
                                                  "--secret-tool-executable"};

// Looks at values as well as options: an argument equal to the option counts even where it was
// meant as another option's value.
std::size_t occurrences(const std::vector<std::string>& arguments, std::string_view option) {
    return static_cast<std::size_t>(std::count(arguments.begin(), arguments.end(), option));
}

// The option's value, taken out of the arguments with the option, wherever it stands.
std::optional<std::string> takeUnattendedOption(std::vector<std::string>& arguments, std::string_view option) {
    const std::size_t count = occurrences(arguments, option);
    if (count == 0) return std::nullopt;
    const auto at = std::find(arguments.begin(), arguments.end(), option);
    // A repeated option is refused rather than letting one of the two win, and so is an option
    // that ends the arguments without a value.
    if (count > 1 || at + 1 == arguments.end()) throw ConfigurationError();
    // Copied before the erase, which invalidates the iterator.
    std::string value = *(at + 1);
    arguments.erase(at, at + 2);
    return value;
}

// Takes both letter cases; unattendedConfiguration lowers them before the transport, which expects
// lower case, gets the text.
bool hexFingerprint(const std::string& text) {
    return text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
           });
}

// What every unattended signing needs and this program cannot supply: without a time-stamping
// address every signing would fail after the card signed, leaving the marker; without the card's
// secure-messaging settings every card would read as absent.
bool signingSettingsPresent() {
    try {
        // An address that cannot be parsed and one that cannot be obtained because of an exception
        // both count as a missing setting.
        if (!velmora::TrustServices::parseURL(velmora::TrustServices::tsaURL())) return false;
    } catch (...) {
        return false;
    }
    return velmora::SecureMessagingConfiguration::parse(std::getenv("KAVRO_SM_MASTER"),
                                                        std::getenv("KAVRO_SM_HOST_SERIAL"))
        .has_value();
}

// privateDirectory is true for the two output folders the program adds itself and false for a root
// named with --root.
std::shared_ptr<const TrustedRoot> openRoot(const std::string& path, bool privateDirectory) {
    try {
        return std::make_shared<const TrustedRoot>(path, privateDirectory);
    } catch (const velmora::mcp::MCPFailure&) {
        throw ConfigurationError();
    }
}

void unattendedConfiguration(std::vector<std::string>& arguments, Configuration& configuration) {
    const std::size_t flags = occurrences(arguments, allowFlag);
    if (flags == 0) {
        // Without the flag its companion options are an error, not ignored, so nobody believes
        // that unattended signing is on when it is off.
        for (std::string_view option : unattendedOptions)
            if (occurrences(arguments, option) != 0) throw ConfigurationError();
        return;
    }
    if (flags > 1) throw ConfigurationError();
    arguments.erase(std::find(arguments.begin(), arguments.end(), allowFlag));

    const std::optional<std::string> fingerprint = takeUnattendedOption(arguments, unattendedOptions[0]);
    const std::optional<std::string> outputDirectory = takeUnattendedOption(arguments, unattendedOptions[1]);
    const std::optional<std::string> pinSource = takeUnattendedOption(arguments, unattendedOptions[2]);
    const std::string onePassword =
        takeUnattendedOption(arguments, unattendedOptions[3]).value_or(std::string(defaultOnePasswordExecutable));
    const std::optional<std::string> secretTool = takeUnattendedOption(arguments, unattendedOptions[4]);
    if (!fingerprint || !hexFingerprint(*fingerprint) || !outputDirectory || !pinSource) throw ConfigurationError();
    // rfind from position 0 is a prefix test: the secret-tool path is accepted only together with
    // a PIN source that uses it.
    if (secretTool && pinSource->rfind("secret-service:", 0) != 0) throw ConfigurationError();

    std::shared_ptr<const TrustedRoot> output = openRoot(*outputDirectory, true);
    if (configuration.roots.count(std::string(unattendedOutputRoot)) != 0) throw ConfigurationError();
    std::optional<AutomationCredentialSource> credentials;
    try {
        credentials = AutomationCredentialSource::parse(*pinSource, onePassword,
                                                        secretTool.value_or(std::string(defaultSecretToolExecutable)));
    } catch (const velmora::mcp::MCPFailure&) {
        throw ConfigurationError();
    }
    // The last check before the configuration changes, so a refusal leaves neither a root nor a
    // transport behind.
    if (!signingSettingsPresent()) throw ConfigurationError();

    // The root and the transport share one TrustedRoot, so the rootId in a signing's result names
    // a folder the server knows.
    configuration.roots.emplace(unattendedOutputRoot, output);
    std::string pinned = *fingerprint;
    std::transform(pinned.begin(), pinned.end(), pinned.begin(),
                   [](char c) { return c >= 'A' && c <= 'F' ? static_cast<char>(c - 'A' + 'a') : c; });
    configuration.unattended =
        std::make_shared<velmora::mcp::UnattendedSigningTransport>(std::move(pinned), output, std::move(*credentials));
}

}  // namespace

Configuration readOptions(std::vector<std::string> arguments) {
    Configuration configuration;
    unattendedConfiguration(arguments, configuration);
    // With three arguments such as "--root a=/x --root", the second round has i = 2 and finds no
    // value at index 3, which is an error.
    for (std::size_t i = 0; i < arguments.size(); i += 2) {
        const std::string& option = arguments[i];
        if (i + 1 >= arguments.size()) throw ConfigurationError();
        const std::string& value = arguments[i + 1];
        if (option == "--broker-directory") {
            if (configuration.broker) throw ConfigurationError();
            try {
                configuration.broker = std::make_shared<velmora::mcp::SpoolApprovalTransport>(value);
            } catch (const velmora::mcp::MCPFailure&) {
                throw ConfigurationError();
            }
            // Added without looking at maximumRoots: 32 roots followed by the broker make 33,
            // which the check after the loop refuses.
            configuration.roots.insert_or_assign(std::string(brokerOutputRoot), openRoot(value + "/outputs", true));
            continue;
        }
        if (option != "--root") throw ConfigurationError();

        // Only the first '=' separates, so the path may contain more: "docs=/srv/a=b" gives the id
        // "docs" and the path "/srv/a=b".
        const std::size_t eq = value.find('=');
        if (eq == std::string::npos) throw ConfigurationError();
        const std::string id = value.substr(0, eq);
        const std::string path = value.substr(eq + 1);
        // The two reserved names are refused even when neither feature is on, so the result does
        // not depend on the order of the options.
        if (!MCPServer::validIdentifier(id) || id == brokerOutputRoot || id == unattendedOutputRoot ||
            configuration.roots.count(id) != 0 || configuration.roots.size() >= maximumRoots)
            throw ConfigurationError();
        configuration.roots.emplace(id, openRoot(path, false));
    }
    if (configuration.roots.size() > maximumRoots) throw ConfigurationError();
    return configuration;
}

}  // namespace orlenda_mcp
