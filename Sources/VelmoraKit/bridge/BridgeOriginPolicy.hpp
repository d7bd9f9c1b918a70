// Which web pages may use the bridge: a list of origin patterns ("*" any run, "?" at most one
// character, "." a literal dot), matched against the whole Origin header. A request without an
// origin passes only with the desktop client's marker header.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora {

class BridgeOriginPolicy {
public:
    // The value of the desktop client's marker header ("velmora").
    static constexpr std::string_view kClientMarker = "KplbocrIjkqbByonxj";

    // Patterns that do not compile stay in patterns() and match nothing.
    explicit BridgeOriginPolicy(std::vector<std::string> patterns);
    // One pattern per "key=pattern" line; "#" comments, blank lines and lines without "=" skipped.
    static BridgeOriginPolicy fromPropertiesText(std::string_view propertiesText);
    // The built-in list, compiled in (made once, on first use).
    static const BridgeOriginPolicy& vendorDefault();

    const std::vector<std::string>& patterns() const noexcept { return patterns_; }

    // A non-empty origin passes when a pattern matches all of it; it never passes with a control or
    // non-ASCII character (it would be echoed into an answer's head). Without an origin, only the
    // exact marker passes.
    bool allows(std::optional<std::string_view> origin, std::optional<std::string_view> velmoraHeader) const;

private:
    struct Compiled;
    std::vector<std::string> patterns_;
    std::vector<std::shared_ptr<const Compiled>> regexes_;
};

// The compiled-in origin list as properties text.
std::string_view builtInOriginProperties();

}  // namespace velmora
