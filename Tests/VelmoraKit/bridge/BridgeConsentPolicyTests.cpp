// Per-origin consent: how long an agreement lasts, what it covers, and how it ends.
#include "bridge/BridgeConsentPolicy.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using namespace velmora;
using namespace std::chrono_literals;

namespace {

using TimePoint = BridgeConsentPolicy::TimePoint;

// A fixed moment, so no test depends on the machine's clock.
const TimePoint t = TimePoint(std::chrono::seconds(1'800'000'000));

}  // namespace

TEST(BridgeConsentPolicy, AnAgreementLastsItsDurationForItsOriginOnly) {
    BridgeConsentPolicy policy(600);
    EXPECT_EQ(policy.duration(), 600);
    for (const auto origin : {std::optional<std::string_view>(), std::optional<std::string_view>("https://a.test")})
        EXPECT_TRUE(policy.requiresConsent(origin, t));

    policy.trust(std::nullopt, t);
    struct Case {
        std::optional<std::string_view> origin;
        TimePoint now;
        bool asks;
    } cases[] = {
        {std::nullopt, t, false},
        {std::nullopt, t + 599s, false},
        {std::nullopt, t + 600s - 1ns, false},
        {std::nullopt, t + 600s, true},  // an expiry equal to now has run out
        {std::nullopt, t + 601s, true},
        {std::nullopt, t - 3600s, false},
        {"https://a.test", t + 1s, true},
        {"", t + 1s, true},  // an empty Origin is a text of its own, not the local key
        {"local", t + 1s, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(policy.requiresConsent(c.origin, c.now), c.asks)
            << (c.origin ? std::string(*c.origin) : "(none)") << " at +"
            << std::chrono::duration<double>(c.now - t).count();
}

TEST(BridgeConsentPolicy, OriginsAreKeyedByTheirExactText) {
    BridgeConsentPolicy policy(60);
    policy.trust("https://a.test", t);
    EXPECT_FALSE(policy.requiresConsent("https://a.test", t + 30s));
    for (const char* other : {"https://A.test", "https://a.test:443", "http://a.test", "https://a.test/"})
        EXPECT_TRUE(policy.requiresConsent(other, t + 30s)) << other;
    EXPECT_TRUE(policy.requiresConsent(std::nullopt, t + 30s));
}

TEST(BridgeConsentPolicy, TrustingAgainReplacesTheEarlierAgreementAndResetForgetsAll) {
    BridgeConsentPolicy policy(600);
    policy.trust("https://a.test", t);
    policy.trust("https://b.test", t);
    // A later agreement counts from its own moment, even when that moment is earlier.
    policy.trust("https://a.test", t - 1000s);
    EXPECT_TRUE(policy.requiresConsent("https://a.test", t));
    EXPECT_FALSE(policy.requiresConsent("https://b.test", t));
    policy.trust("https://a.test", t + 500s);
    EXPECT_FALSE(policy.requiresConsent("https://a.test", t + 1099s));

    policy.trust(std::nullopt, t);
    policy.reset();
    for (const auto origin : {std::optional<std::string_view>(), std::optional<std::string_view>("https://a.test"),
                              std::optional<std::string_view>("https://b.test")})
        EXPECT_TRUE(policy.requiresConsent(origin, t));
    // The policy keeps working after a reset.
    policy.trust("https://b.test", t);
    EXPECT_FALSE(policy.requiresConsent("https://b.test", t + 1s));
}

TEST(BridgeConsentPolicy, DurationsBeyondTheClockNeverWrapAround) {
    const double inf = std::numeric_limits<double>::infinity();
    const TimePoint nearEnd = TimePoint::max() - 1s;
    struct Case {
        double duration;
        TimePoint trustedAt;
        TimePoint askedAt;
        bool asks;
    } cases[] = {
        {1e300, t, t + std::chrono::hours(24 * 365 * 200), false},
        {inf, t, TimePoint::max() - 1ns, false},
        {600, nearEnd, nearEnd + 500ms, false},  // expiry held at the clock's end, not wrapped into the past
        {0.5, t, t + 499ms, false},
        {0.5, t, t + 500ms, true},
        {0, t, t, true},
        {-600, t, t, true},
        {-inf, t, t, true},
        {-1e300, TimePoint::min() + 1s, TimePoint::min() + 1s, true},
        {std::nan(""), t, t, true},
    };
    for (const auto& c : cases) {
        BridgeConsentPolicy policy(c.duration);
        policy.trust(std::nullopt, c.trustedAt);
        EXPECT_EQ(policy.requiresConsent(std::nullopt, c.askedAt), c.asks) << "duration " << c.duration;
    }
}
