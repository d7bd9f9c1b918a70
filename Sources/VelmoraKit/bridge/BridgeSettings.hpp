// The bridge's settings that do not come from this machine: the compiled origin list, the portal's
// loopback host name, one of the portal's public host names and the TLS identity password. A build
// names them with -DVELMORA_BRIDGE_ORIGINS, -DVELMORA_BRIDGE_HOST, -DVELMORA_BRIDGE_CONTROL_HOST and
// -DVELMORA_TLS_P12_PASSWORD; KAVRO_BRIDGE_HOST and KAVRO_TLS_P12_PASSWORD override the host name and
// the password at run time.
#pragma once

#include "core/SecureBytes.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace velmora::BridgeSettings {

struct Setting {
    std::string value;  // empty when not set
    std::string name;   // the variable or build option it came from
};

// KAVRO_BRIDGE_HOST when present, else the build's value.
Setting portalHost();
// A public host name of the portal, by which a host tells whether name resolution works at all (the
// build's value; empty when none).
std::string_view controlHost();
// Labels of ASCII letters, digits and inner hyphens (1 to 63 each), joined by single dots, at most
// 253 characters.
bool isPlainDNSName(std::string_view name);

// KAVRO_TLS_P12_PASSWORD when present and not empty, else the build's value; nothing when neither.
// A value that is not 50 ASCII letters and digits is not used (`problem` then says why).
struct Password {
    std::optional<SecureString> value;
    std::optional<std::string> problem;
};
Password identityPassword();
bool isIdentityPasswordForm(std::string_view text);

}  // namespace velmora::BridgeSettings
