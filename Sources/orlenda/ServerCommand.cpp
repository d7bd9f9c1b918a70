#include "ServerCommand.hpp"

#include "bridge/VelmoraServer.hpp"

#include <charconv>
#include <cstdint>
#include <optional>

namespace orlenda {

namespace {

// A decimal 16-bit port; anything else falls back to the default.
std::uint16_t portOperand(const std::vector<std::string>& commandLine, std::size_t index, std::uint16_t fallback) {
    if (commandLine.size() <= index) return fallback;
    std::string_view text = commandLine[index];
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    std::uint16_t port = 0;
    const auto result = std::from_chars(text.data(), text.data() + text.size(), port);
    if (text.empty() || result.ec != std::errc() || result.ptr != text.data() + text.size()) return fallback;
    return port;
}

}  // namespace

int runServer(const std::vector<std::string>& commandLine) {
    const std::uint16_t httpPort = portOperand(commandLine, 2, velmora::VelmoraServer::defaultHTTPPort);
    const std::uint16_t httpsPort = portOperand(commandLine, 3, velmora::VelmoraServer::defaultHTTPSPort);
    auto server = velmora::VelmoraServer::create(velmora::BridgeOriginPolicy::vendorDefault(),
                                                 velmora::VelmoraServer::defaultTLSP12(), httpPort, httpsPort, true,
                                                 false, std::nullopt);
    // Runs until the process is killed; a listener that cannot start is thrown to main's one report.
    server->run();
}

}  // namespace orlenda
