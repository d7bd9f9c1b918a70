/*
 * Decides whether the portal's host name leads to this machine by looking at the addresses a
 * resolver returns for it. run supplies the names, the resolver does the lookups, evaluate draws
 * the conclusion and isLoopback classifies one address text. The resolver is a parameter, so the
 * decision can be made on fixed answers without a network. The control name comes into play only
 * when the first lookup gave no address, to tell a withheld name from a resolver that does not
 * work.
 */
#include "bridge/BridgeNameCheck.hpp"

#include "bridge/BridgeSettings.hpp"

#include <algorithm>
#include <arpa/inet.h>
#include <cstring>
#include <memory>
#include <netdb.h>
#include <sys/socket.h>

namespace velmora {

std::string BridgeNameCheck::host() {
    std::string name = BridgeSettings::portalHost().value;
    // Anything else could put more than a name (a line break, a second entry) into the hosts line.
    if (!BridgeSettings::isPlainDNSName(name)) return {};
    return name;
}

std::string BridgeNameCheck::controlHost() { return std::string(BridgeSettings::controlHost()); }

std::string BridgeNameCheck::hostsLine() {
    const std::string name = host();
    return name.empty() ? std::string() : "127.0.0.1 " + name;
}

BridgeNameCheck::Addresses BridgeNameCheck::systemResolver(const std::string& name) {
    // c_str() would end at an embedded NUL, so a shorter name than the one given would be looked
    // up.
    if (name.empty() || name.find('\0') != std::string::npos) return std::nullopt;
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    // Without a socket type getaddrinfo may list the same address once per type.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (::getaddrinfo(name.c_str(), nullptr, &hints, &found) != 0 || found == nullptr) return std::nullopt;
    // Frees the list on each way out, also when adding a string throws.
    std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> list(found, ::freeaddrinfo);
    std::vector<std::string> addresses;
    for (const addrinfo* a = list.get(); a != nullptr; a = a->ai_next) {
        char text[1025];
        // An address that cannot be rendered is left out, so the result may be present and yet
        // empty; evaluate treats that like an absent one.
        if (::getnameinfo(a->ai_addr, a->ai_addrlen, text, sizeof text, nullptr, 0, NI_NUMERICHOST) == 0)
            addresses.emplace_back(text);
    }
    return addresses;
}

BridgeNameCheck::Result BridgeNameCheck::run(const Resolver& resolver) {
    return run(resolver, host(), BridgeSettings::controlHost());
}

BridgeNameCheck::Result BridgeNameCheck::run(const Resolver& resolver, std::string_view host,
                                             std::string_view controlHost) {
    if (host.empty()) return Result::unknown;
    const std::string control(controlHost);
    return evaluate(resolver(std::string(host)), [&]() -> Addresses {
        if (control.empty()) return std::nullopt;
        return resolver(control);
    });
}

BridgeNameCheck::Result BridgeNameCheck::evaluate(const Addresses& bridge, const std::function<Addresses()>& control) {
    if (bridge && !bridge->empty())
        return std::all_of(bridge->begin(), bridge->end(), [](const std::string& a) { return isLoopback(a); })
                   ? Result::reachable
                   : Result::blocked;
    // If the control name resolves, name resolution works and the portal's name alone is being
    // held back.
    const Addresses found = control();
    return found && !found->empty() ? Result::blocked : Result::unknown;
}

bool BridgeNameCheck::isLoopback(std::string_view address) {
    // inet_pton would stop at the NUL and accept whatever stands before it.
    if (address.find('\0') != std::string_view::npos) return false;
    const std::string text(address);
    unsigned char bytes[16];
    if (::inet_pton(AF_INET, text.c_str(), bytes) == 1) return bytes[0] == 127;
    if (::inet_pton(AF_INET6, text.c_str(), bytes) != 1) return false;
    static constexpr unsigned char kLoopback6[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    static constexpr unsigned char kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
    if (std::memcmp(bytes, kLoopback6, sizeof kLoopback6) == 0) return true;
    return std::memcmp(bytes, kMappedPrefix, sizeof kMappedPrefix) == 0 && bytes[12] == 127;
}

}  // namespace velmora
