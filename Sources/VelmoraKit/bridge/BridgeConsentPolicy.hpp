// Per-origin consent that a host remembers for a while, so that its user is not asked again for every
// request of a page they have just agreed to. The host passes the current time in.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace velmora {

class BridgeConsentPolicy {
public:
    using TimePoint = std::chrono::system_clock::time_point;

    // The key of a request without an origin.
    static constexpr std::string_view kLocalKey = "local";

    // `duration`: how long one agreement lasts, in seconds.
    explicit BridgeConsentPolicy(double duration) : duration_(duration) {}

    double duration() const noexcept { return duration_; }

    // True unless the origin was trusted until a moment later than `now`.
    bool requiresConsent(std::optional<std::string_view> origin, TimePoint now) const;
    // Trusts the origin until `now` + duration, replacing an earlier agreement.
    void trust(std::optional<std::string_view> origin, TimePoint now);
    void reset() noexcept { trustedUntil_.clear(); }

private:
    std::map<std::string, TimePoint, std::less<>> trustedUntil_;
    double duration_;
};

}  // namespace velmora
