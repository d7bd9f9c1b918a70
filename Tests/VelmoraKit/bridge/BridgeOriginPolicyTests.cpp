// Origin patterns and the compiled-in list.
#include "bridge/BridgeOriginPolicy.hpp"

#include <gtest/gtest.h>

#include <algorithm>

using namespace velmora;

namespace {

// No marker is passed, so the result rests on the patterns alone. The view is built from a C
// string and ends at the first NUL, while other control characters, such as a trailing line feed,
// still reach the policy.
bool allows(const BridgeOriginPolicy& p, const char* origin) {
    return p.allows(std::string_view(origin), std::nullopt);
}

}  // namespace

TEST(BridgeOriginPolicy, PatternsMatchWholeOrigins) {
    const BridgeOriginPolicy policy({"*.gov.example", "https://portal.test", "http://lo?cal.test", "https://(bad",
                                     "https://*.bank.example", "http://slash.example/"});
    EXPECT_EQ(policy.patterns().size(), 6u);
    struct Case {
        const char* origin;
        bool allowed;
    } cases[] = {
        {"https://a.gov.example", true},
        {"http://a.b.c.gov.example", true},
        {"anything://x.gov.example", true},
        {"https://gov.example", false},         // not the bare domain
        {"https://a.gov.example:8443", false},  // no port in the pattern
        {"https://agov.example", false},        // "." is literal
        {"https://portal.test", true},
        {"http://portal.test", false},
        {"https://portal.test:443", false},
        {"https://Portal.test", false},
        {"https://portal.test.evil.example", false},
        {"http://local.test", true},
        {"http://loxcal.test", true},
        {"http://loxxcal.test", false},
        {"https://x.bank.example", true},
        {"http://x.bank.example", false},
        {"http://slash.example", false},  // a browser origin never ends in "/"
        // Never admitted: control or non-ASCII characters, a trailing line feed.
        {"https://a.gov.example\n", false},
        {"https://portal.test\n", false},
        {"https://a\r.gov.example", false},
        {"https://\xC3\xA9.gov.example", false},
        {"https://a.gov.example\x7F", false},
    };
    for (const auto& c : cases) EXPECT_EQ(allows(policy, c.origin), c.allowed) << c.origin;
}

TEST(BridgeOriginPolicy, TheMarkerStandsInOnlyForAMissingOrigin) {
    const BridgeOriginPolicy policy({"https://portal.test"});
    EXPECT_TRUE(policy.allows(std::nullopt, std::string_view("KplbocrIjkqbByonxj")));
    // An empty origin counts as a missing one, so the marker may stand in for it too.
    EXPECT_TRUE(policy.allows(std::string_view(""), std::string_view("KplbocrIjkqbByonxj")));
    // The same letters in lower case are refused: the marker is compared by exact case.
    EXPECT_FALSE(policy.allows(std::nullopt, std::string_view("kplbocrijkqbbyonxj")));
    EXPECT_FALSE(policy.allows(std::nullopt, std::nullopt));
    // An origin that is present decides alone. The right marker cannot rescue an unmatched one,
    // and on the next line a wrong marker does not spoil a match.
    EXPECT_FALSE(policy.allows(std::string_view("https://evil.test"), std::string_view("KplbocrIjkqbByonxj")));
    EXPECT_TRUE(policy.allows(std::string_view("https://portal.test"), std::string_view("wrong")));
    EXPECT_FALSE(BridgeOriginPolicy({}).allows(std::string_view("https://portal.test"), std::nullopt));
}

TEST(BridgeOriginPolicy, PropertiesText) {
    // Besides "\n", the text ends lines with a vertical tab, U+2028 and U+0085. The literal is cut
    // after each of these because the next letter (a, b, c) is a hex digit and would be swallowed
    // by the escape.
    const auto policy = BridgeOriginPolicy::fromPropertiesText(
        "# comment\n\nno equals sign\n  k = v \t\r\nk=w\x0B"
        "a=\xE2\x80\xA8"
        "b=https://x=y\xC2\x85"
        "c=\n");
    EXPECT_EQ(policy.patterns(), (std::vector<std::string>{"v", "w", "", "https://x=y", ""}));
    EXPECT_FALSE(allows(policy, "v2"));
    EXPECT_TRUE(allows(policy, "v"));
}

TEST(BridgeOriginPolicy, PathologicalPatternsStayBounded) {
    // Nested quantifiers over a long origin end at the match limit, refused.
    const BridgeOriginPolicy policy({"(a*)*b"});
    // There is no "b" in the origin, so refusal is the right answer however the search ends.
    const std::string origin(5000, 'a');
    EXPECT_FALSE(policy.allows(origin, std::nullopt));
}

// The compiled list keeps the shapes of the real one: 73 lower-case patterns without ports or "?".
TEST(BridgeOriginPolicy, BuiltInListShapes) {
    const auto& patterns = BridgeOriginPolicy::vendorDefault().patterns();
    ASSERT_EQ(patterns.size(), 73u);
    int exactHTTPS = 0, exactHTTP = 0, singleLabel = 0, trailingSlash = 0, schemeless = 0, httpsWildcards = 0,
        testHosts = 0;
    for (const auto& p : patterns) {
        SCOPED_TRACE(p);
        EXPECT_EQ(p.find('?'), std::string::npos);
        EXPECT_TRUE(std::none_of(p.begin(), p.end(), [](char c) { return c >= 'A' && c <= 'Z'; }));
        std::string host = p.substr(p.find("://") == std::string::npos ? 0 : p.find("://") + 3);
        if (!host.empty() && host.back() == '/') host.pop_back();
        EXPECT_EQ(host.find(':'), std::string::npos);
        const bool reserved = host == "localhost" || host.find('.') == std::string::npos ||
                              host.ends_with(".example") || host.ends_with(".test");
        EXPECT_TRUE(reserved) << "only reserved names in the default build";
        std::vector<std::string> labels;
        // For "a.test" (size 6) the dot at 1 yields "a", then min turns "not found" into 6 and
        // yields "test"; at becomes 7 and the loop ends. With "<=" an empty host still gives one
        // empty label.
        for (std::size_t at = 0; at <= host.size();) {
            const auto dot = std::min(host.find('.', at), host.size());
            labels.push_back(host.substr(at, dot - at));
            at = dot + 1;
        }
        if (std::any_of(labels.begin(), labels.end(),
                        [](const std::string& l) { return l == "test" || l == "dev" || l == "staging"; }))
            ++testHosts;
        if (p.rfind("*.", 0) == 0) {
            ++schemeless;
            EXPECT_TRUE(labels.size() == 3 || labels.size() == 4) << "a domain of two or three labels";
        } else if (p.rfind("https://*.", 0) == 0) {
            ++httpsWildcards;
            EXPECT_EQ(labels.size(), 3u);
        } else if (p.rfind("https://", 0) == 0) {
            ++exactHTTPS;
            EXPECT_EQ(p.find('*'), std::string::npos);
        } else if (p.rfind("http://", 0) == 0) {
            ++exactHTTP;
            EXPECT_EQ(p.find('*'), std::string::npos);
            if (p.back() == '/') ++trailingSlash;
        } else {
            ADD_FAILURE() << "unexpected shape";
        }
        if (p.find('*') == std::string::npos && labels.size() == 1) ++singleLabel;
    }
    // The four shapes cover the list: 38 + 20 + 12 + 3 = 73. The other three counts cut across
    // them.
    EXPECT_EQ(exactHTTPS, 38);
    EXPECT_EQ(exactHTTP, 20);
    EXPECT_EQ(singleLabel, 6);
    EXPECT_EQ(trailingSlash, 1);
    EXPECT_EQ(schemeless, 12);
    EXPECT_EQ(httpsWildcards, 3);
    EXPECT_EQ(testHosts, 19);
    EXPECT_NE(std::find(patterns.begin(), patterns.end(), "http://localhost"), patterns.end());
    EXPECT_TRUE(allows(BridgeOriginPolicy::vendorDefault(), "http://localhost"));
    EXPECT_FALSE(allows(BridgeOriginPolicy::vendorDefault(), "http://localhost:8080"));
}
