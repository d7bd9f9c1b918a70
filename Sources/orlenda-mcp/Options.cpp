#include "Options.hpp"

#include "VelmoraMCP/MCPFailure.hpp"

namespace orlenda_mcp {

using velmora::mcp::MCPServer;
using velmora::mcp::TrustedRoot;

Configuration readOptions(std::vector<std::string> arguments) {
    Configuration configuration;
    for (std::size_t i = 0; i < arguments.size(); i += 2) {
        const std::string& option = arguments[i];
        if (i + 1 >= arguments.size()) throw ConfigurationError();
        const std::string& value = arguments[i + 1];
        if (option != "--root") throw ConfigurationError();

        const std::size_t eq = value.find('=');
        if (eq == std::string::npos) throw ConfigurationError();
        const std::string id = value.substr(0, eq);
        const std::string path = value.substr(eq + 1);
        if (!MCPServer::validIdentifier(id) || id == brokerOutputRoot || id == unattendedOutputRoot ||
            configuration.roots.count(id) != 0 || configuration.roots.size() >= maximumRoots)
            throw ConfigurationError();
        try {
            configuration.roots.emplace(id, std::make_shared<const TrustedRoot>(path, false));
        } catch (const velmora::mcp::MCPFailure&) {
            throw ConfigurationError();
        }
    }
    if (configuration.roots.size() > maximumRoots) throw ConfigurationError();
    return configuration;
}

}  // namespace orlenda_mcp
