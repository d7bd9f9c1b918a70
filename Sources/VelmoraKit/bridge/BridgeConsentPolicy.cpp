#include "bridge/BridgeConsentPolicy.hpp"

#include <cmath>

namespace velmora {

namespace {

using TimePoint = BridgeConsentPolicy::TimePoint;

std::string_view keyOf(std::optional<std::string_view> origin) {
    return origin ? *origin : BridgeConsentPolicy::kLocalKey;
}

// `now` + `seconds`, held to the clock's range: a huge duration trusts for good instead of wrapping
// into the past (or, worse, a negative one far into the future); NaN trusts for no time at all.
TimePoint later(TimePoint now, double seconds) {
    using Ticks = TimePoint::duration;
    if (std::isnan(seconds)) return now;
    const long double ticks = static_cast<long double>(seconds) * Ticks::period::den / Ticks::period::num;
    const long double since = static_cast<long double>(now.time_since_epoch().count());
    const long double sum = since + ticks;
    if (sum >= static_cast<long double>(TimePoint::max().time_since_epoch().count())) return TimePoint::max();
    if (sum <= static_cast<long double>(TimePoint::min().time_since_epoch().count())) return TimePoint::min();
    return TimePoint(Ticks(static_cast<Ticks::rep>(std::llround(sum))));
}

}  // namespace

bool BridgeConsentPolicy::requiresConsent(std::optional<std::string_view> origin, TimePoint now) const {
    const auto found = trustedUntil_.find(keyOf(origin));
    const TimePoint expiry = found == trustedUntil_.end() ? TimePoint::min() : found->second;
    return expiry <= now;
}

void BridgeConsentPolicy::trust(std::optional<std::string_view> origin, TimePoint now) {
    trustedUntil_.insert_or_assign(std::string(keyOf(origin)), later(now, duration_));
}

}  // namespace velmora
