// orlenda-mcp's command line: the trusted roots an agent may name, the approval spool, and the
// opt-in to unattended signing with its pinned certificate, output folder and PIN source. Any
// problem is one configuration error without detail, reported before the first line is read.
#pragma once

#include "VelmoraMCP/MCPServer.hpp"

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace orlenda_mcp {

class ConfigurationError : public std::runtime_error {
public:
    ConfigurationError() : std::runtime_error("invalid or inaccessible trusted MCP configuration.") {}
};

struct Configuration {
    velmora::mcp::MCPServer::Roots roots;
    std::shared_ptr<velmora::mcp::MCPApprovalTransport> broker;
    std::shared_ptr<velmora::mcp::MCPUnattendedTransport> unattended;
};

// `arguments` without the program name. Throws ConfigurationError.
Configuration readOptions(std::vector<std::string> arguments);

constexpr std::size_t maximumRoots = 32;
// Roots the program adds itself; an agent's root may not take these names.
constexpr std::string_view brokerOutputRoot = "broker-output";
constexpr std::string_view unattendedOutputRoot = "unattended-output";

constexpr std::string_view defaultOnePasswordExecutable = "/usr/bin/op";
constexpr std::string_view defaultSecretToolExecutable = "/usr/bin/secret-tool";

}  // namespace orlenda_mcp
