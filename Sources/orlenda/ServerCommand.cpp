#include "ServerCommand.hpp"

#include "bridge/VelmoraServer.hpp"

#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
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
    // The file routes read and write only beneath this folder.
    if (const char* folder = std::getenv("KAVRO_BRIDGE_FOLDER"); folder != nullptr && *folder != '\0')
        server->fileFolder = folder;
    else if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0')
        server->fileFolder = home;
    // No host here asks its user before a signature, so the environment's PIN would let any admitted
    // page or local process sign unseen: every signature needs the PIN typed on the page.
    if (velmora::VelmoraServer::environmentPIN())
        std::fputs("KAVRO_PIN is set but the bridge does not use it: each signature needs the PIN typed on the page.\n",
                   stderr);
    // Runs until the process is killed; a listener that cannot start is thrown to main's one report.
    server->run();
}

}  // namespace orlenda
