// Whether the host name under which the portal's pages reach the bridge over HTTPS resolves to this
// machine's loopback interface, for a host that tells its user (and shows the hosts-file line to add
// when it does not). Nothing here keeps state; `run` blocks for as long as the resolver takes.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora {

struct BridgeNameCheck {
    BridgeNameCheck() = delete;

    enum class Result { reachable, blocked, unknown };

    // The address texts found for a name; absent when it does not resolve.
    using Addresses = std::optional<std::vector<std::string>>;
    using Resolver = std::function<Addresses(const std::string& name)>;

    // The portal's loopback host name: the bridge's portal host setting when it is a plain DNS name,
    // else empty (the bridge refuses to start with any other).
    static std::string host();
    // The portal's public host name that tells whether name resolution works at all; empty when the
    // build names none.
    static std::string controlHost();
    // "127.0.0.1 " and the host name, for the system's hosts file; empty when there is no host name.
    static std::string hostsLine();

    // getaddrinfo (any family, stream sockets) with every address rendered numerically, in order,
    // duplicates kept; absent when the name does not resolve. Safe from any thread.
    static Addresses systemResolver(const std::string& name);

    // `unknown` without resolving anything when there is no host name; a host name that does not
    // resolve is `unknown` too when there is no control name to tell why.
    static Result run(const Resolver& resolver = systemResolver);
    // The same for a given pair of names.
    static Result run(const Resolver& resolver, std::string_view host, std::string_view controlHost);

    // The decision alone: `control` resolves the control name and is called only when `bridge` holds
    // no address.
    static Result evaluate(const Addresses& bridge, const std::function<Addresses()>& control);

    // 127.0.0.0/8, ::1, or an IPv4-mapped address in 127.0.0.0/8.
    static bool isLoopback(std::string_view address);
};

}  // namespace velmora
