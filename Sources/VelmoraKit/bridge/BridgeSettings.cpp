/*
 * Supplies the bridge's compiled-in settings, lets environment variables take precedence for the
 * portal host and the identity password, and checks the form of DNS names and passwords. Values
 * are read anew on each call and nothing is cached.
 */
#include "bridge/BridgeSettings.hpp"

#include "bridge/BridgeOriginPolicy.hpp"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#ifndef VELMORA_BRIDGE_HOST
// These fallbacks let the code compile when a build option is not given.
#define VELMORA_BRIDGE_HOST ""
#endif
#ifndef VELMORA_BRIDGE_CONTROL_HOST
#define VELMORA_BRIDGE_CONTROL_HOST ""
#endif
#ifndef VELMORA_TLS_P12_PASSWORD
#define VELMORA_TLS_P12_PASSWORD ""
#endif

namespace velmora {

namespace {

// The origin list named at configure time (Resources/bridge-origins.properties by default), with a
// closing NUL that is not part of it.
constexpr unsigned char kBuiltInOrigins[] = {
#include "BridgeBuiltInOrigins.inc"
};

// Plain ASCII ranges, so the result does not depend on the locale as std::isalnum would.
bool isAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

}  // namespace

// The view points into static storage and stays valid for the whole run.
std::string_view builtInOriginProperties() {
    return {reinterpret_cast<const char*>(kBuiltInOrigins), sizeof kBuiltInOrigins - 1};
}

namespace BridgeSettings {

// A variable that is present but empty still wins here, unlike in identityPassword.
Setting portalHost() {
    if (const char* env = std::getenv("KAVRO_BRIDGE_HOST")) return {env, "KAVRO_BRIDGE_HOST"};
    return {VELMORA_BRIDGE_HOST, "VELMORA_BRIDGE_HOST"};
}

std::string_view controlHost() { return VELMORA_BRIDGE_CONTROL_HOST; }

bool isPlainDNSName(std::string_view name) {
    if (name.empty() || name.size() > 253) return false;
    std::size_t start = 0;
    // The bound is inclusive so that a trailing dot gives one more, empty label: "a.b." is
    // refused, as is "a..b".
    while (start <= name.size()) {
        std::size_t end = name.find('.', start);
        if (end == std::string_view::npos) end = name.size();
        const std::string_view label = name.substr(start, end - start);
        if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
        if (!std::all_of(label.begin(), label.end(), [](char c) { return isAlnum(c) || c == '-'; })) return false;
        start = end + 1;
    }
    return true;
}

bool isIdentityPasswordForm(std::string_view text) {
    return text.size() == 50 && std::all_of(text.begin(), text.end(), isAlnum);
}

// A malformed environment value is reported and does not fall back to the build's. The problem
// text names the source, never the value.
Password identityPassword() {
    const char* env = std::getenv("KAVRO_TLS_P12_PASSWORD");
    const bool fromEnv = env != nullptr && *env != '\0';
    const char* value = fromEnv ? env : VELMORA_TLS_P12_PASSWORD;
    const char* name = fromEnv ? "KAVRO_TLS_P12_PASSWORD" : "VELMORA_TLS_P12_PASSWORD";
    if (*value == '\0') return {};
    if (!isIdentityPasswordForm(value)) return {std::nullopt, std::string(name) + " is not 50 letters and digits"};
    return {SecureString(std::string_view(value, std::strlen(value))), std::nullopt};
}

}  // namespace BridgeSettings

}  // namespace velmora
