// The portal name check: loopback addresses, the decision, the names it resolves, and the system
// resolver on names that need no network.
#include "bridge/BridgeNameCheck.hpp"

#include "bridge/BridgeSettings.hpp"
#include "Support/TestSupport.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <thread>

using namespace velmora;
using Result = BridgeNameCheck::Result;
using Addresses = BridgeNameCheck::Addresses;
using test::ScopedEnv;

namespace {

// Makes failed comparisons readable. The switch has no default, and "?" covers a value that is
// none of the enumerators.
const char* name(Result r) {
    switch (r) {
        case Result::reachable: return "reachable";
        case Result::blocked: return "blocked";
        case Result::unknown: return "unknown";
    }
    return "?";
}

// A resolver that answers from a table and records every name it was asked, in order.
struct TableResolver {
    // A name absent from the table gets the same answer as one listed with no value: no
    // resolution.
    std::map<std::string, Addresses> answers;
    // Order and repeats are kept, so a test can prove which names were looked up and which were
    // not.
    std::vector<std::string> asked;

    // The returned function refers to this table, so the table must stay alive while the check
    // runs.
    BridgeNameCheck::Resolver resolver() {
        return [this](const std::string& host) -> Addresses {
            asked.push_back(host);
            const auto found = answers.find(host);
            return found == answers.end() ? std::nullopt : found->second;
        };
    }
};

// No answer at all, as opposed to `empty`, an answer that lists no address. The check has to treat
// both as an unresolved name.
const Addresses none = std::nullopt;
const Addresses empty = std::vector<std::string>{};

}  // namespace

TEST(BridgeNameCheck, LoopbackAddresses) {
    struct Case {
        std::string address;
        bool loopback;
    } cases[] = {
        {"127.0.0.1", true},
        {"127.255.0.9", true},
        {"127.0.0.0", true},
        {"::1", true},
        {"0:0:0:0:0:0:0:1", true},
        {"::ffff:127.0.0.1", true},
        {"::ffff:127.9.8.7", true},
        {"::ffff:7f00:1", true},  // the same mapped address written in hex
        {"10.0.0.1", false},
        {"126.255.255.255", false},
        {"128.0.0.1", false},
        {"::", false},
        {"::2", false},
        {"::ffff:10.0.0.1", false},
        {"::127.0.0.1", false},        // IPv4-compatible, not mapped
        {"::fffe:127.0.0.1", false},   // not the mapped prefix
        {"1::ffff:127.0.0.1", false},  // the prefix must be all zero
        {"fe80::1", false},
        {"fe80::1%lo", false},  // a scoped link-local text parses as no address
        {"localhost", false},
        {"127.1", false},  // the shorthand is not an address text
        {"127.0.0.1 ", false},
        {" 127.0.0.1", false},
        {std::string("127.0.0.1\0", 10), false},
        {std::string("::1\0x", 5), false},
        {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(BridgeNameCheck::isLoopback(c.address), c.loopback) << c.address;
}

TEST(BridgeNameCheck, EvaluateAsksForTheControlNameOnlyWhenThePortalNameHasNoAddress) {
    // The public address stands between two loopback ones, so a check of just the first or last
    // entry would miss it.
    const Addresses publicToo = std::vector<std::string>{"127.0.0.1", "203.0.113.7", "::1"};
    struct Case {
        const char* label;
        Addresses bridge;
        Addresses control;
        Result expected;
        bool controlCalled;
    } cases[] = {
        {"both loopback families", std::vector<std::string>{"127.0.0.1", "::1"}, none, Result::reachable, false},
        {"duplicates", std::vector<std::string>{"127.0.0.1", "127.0.0.1"}, none, Result::reachable, false},
        {"mapped loopback", std::vector<std::string>{"::ffff:127.0.0.1"}, none, Result::reachable, false},
        {"a public address among them", publicToo, none, Result::blocked, false},
        {"only a public address", std::vector<std::string>{"198.51.100.4"}, empty, Result::blocked, false},
        {"an unreadable address", std::vector<std::string>{"127.0.0.1", "nonsense"}, none, Result::blocked, false},
        {"no answer, control resolves", none, std::vector<std::string>{"198.51.100.4"}, Result::blocked, true},
        {"empty answer, control resolves", empty, std::vector<std::string>{"::1"}, Result::blocked, true},
        {"neither resolves", none, none, Result::unknown, true},
        {"control answers with nothing", empty, empty, Result::unknown, true},
    };
    for (const auto& c : cases) {
        int calls = 0;
        // The control name is passed as a function so that it is looked up on demand. Counting the
        // calls shows whether evaluate asked for it.
        const Result got = BridgeNameCheck::evaluate(c.bridge, [&]() -> Addresses {
            ++calls;
            return c.control;
        });
        EXPECT_EQ(got, c.expected) << c.label << ": " << name(got);
        // A portal name with an address, good or bad, settles the result without a control lookup;
        // an unresolved one needs exactly one.
        EXPECT_EQ(calls, c.controlCalled ? 1 : 0) << c.label;
    }
}

TEST(BridgeNameCheck, RunResolvesThePortalNameThenTheControlNameWhenNeeded) {
    const std::vector<std::string> loopback = {"127.0.0.1", "::1"};
    const std::vector<std::string> elsewhere = {"203.0.113.7"};
    struct Case {
        const char* label;
        std::string host;
        std::string control;
        std::map<std::string, Addresses> answers;
        Result expected;
        std::vector<std::string> asked;
    } cases[] = {
        {"portal name on loopback",
         "portal.test",
         "verify.test",
         {{"portal.test", loopback}},
         Result::reachable,
         {"portal.test"}},
        {"portal name elsewhere",
         "portal.test",
         "verify.test",
         {{"portal.test", elsewhere}, {"verify.test", elsewhere}},
         Result::blocked,
         {"portal.test"}},
        {"portal name missing",
         "portal.test",
         "verify.test",
         {{"verify.test", elsewhere}},
         Result::blocked,
         {"portal.test", "verify.test"}},
        {"no resolution at all", "portal.test", "verify.test", {}, Result::unknown, {"portal.test", "verify.test"}},
        {"no control name", "portal.test", "", {{"verify.test", elsewhere}}, Result::unknown, {"portal.test"}},
        {"no control name, portal name works",
         "portal.test",
         "",
         {{"portal.test", loopback}},
         Result::reachable,
         {"portal.test"}},
        {"no portal name", "", "verify.test", {{"", loopback}, {"verify.test", elsewhere}}, Result::unknown, {}},
    };
    for (auto& c : cases) {
        // Each case gets a fresh table, so the recorded names belong to this run alone. In the
        // last case the table would answer even the empty name with loopback, so an unknown result
        // with nothing asked shows that run stops before resolving.
        TableResolver table{c.answers, {}};
        const Result got = BridgeNameCheck::run(table.resolver(), c.host, c.control);
        EXPECT_EQ(got, c.expected) << c.label << ": " << name(got);
        // Compares order as well as content: the portal name comes first, and the control name
        // follows only if the first has no address and a control name is given.
        EXPECT_EQ(table.asked, c.asked) << c.label;
    }
}

TEST(BridgeNameCheck, TheNameAndHostsLineComeFromThePortalHostSetting) {
    {
        // The setting holds for this block, and the other values below are set in scopes of their
        // own.
        ScopedEnv setting("KAVRO_BRIDGE_HOST", "portal.test");
        EXPECT_EQ(BridgeNameCheck::host(), "portal.test");
        EXPECT_EQ(BridgeNameCheck::hostsLine(), "127.0.0.1 portal.test");
        TableResolver table{{{"portal.test", std::vector<std::string>{"127.0.0.1"}}}, {}};
        // Without explicit names, run takes the portal and control names from the settings.
        EXPECT_EQ(BridgeNameCheck::run(table.resolver()), Result::reachable);
        EXPECT_EQ(table.asked, std::vector<std::string>{"portal.test"});

        // Unresolved: the build's control name decides, and without one nothing can be told.
        TableResolver silent;
        const Result got = BridgeNameCheck::run(silent.resolver());
        // The control name depends on the build, so both possibilities are covered. The silent
        // table resolves nothing, so where a control name exists it must be asked right after the
        // portal name.
        if (BridgeSettings::controlHost().empty()) {
            EXPECT_EQ(got, Result::unknown);
            EXPECT_EQ(silent.asked, std::vector<std::string>{"portal.test"});
        } else {
            EXPECT_EQ(silent.asked,
                      (std::vector<std::string>{"portal.test", std::string(BridgeSettings::controlHost())}));
        }
    }
    // No name, or one the bridge would refuse: nothing to check and no hosts line to offer.
    for (const char* value : {"", "portal.test\n10.0.0.1 other.test", "portal.test other.test", "-portal.test"}) {
        // The value with a line break would turn one hosts line into two, the second mapping
        // another name to another address. It has to be refused whole, not cut down to its valid
        // first part.
        ScopedEnv setting("KAVRO_BRIDGE_HOST", value);
        EXPECT_EQ(BridgeNameCheck::host(), "") << value;
        EXPECT_EQ(BridgeNameCheck::hostsLine(), "") << value;
        TableResolver table;
        EXPECT_EQ(BridgeNameCheck::run(table.resolver()), Result::unknown) << value;
        // Even in a build with a control name nothing may be asked, since without a portal name
        // there is no question to answer.
        EXPECT_TRUE(table.asked.empty()) << value;
    }
    EXPECT_EQ(BridgeNameCheck::controlHost(), std::string(BridgeSettings::controlHost()));
}

// Only names that resolve from this machine alone: localhost and address texts.
TEST(BridgeNameCheck, SystemResolverRendersEveryAddressNumerically) {
    const Addresses local = BridgeNameCheck::systemResolver("localhost");
    // Stops the test here on failure, because the lines below dereference the result.
    ASSERT_TRUE(local.has_value());
    ASSERT_FALSE(local->empty());
    // Machines differ in whether localhost gives the IPv4 address, the IPv6 one or both, so each
    // address is checked for being loopback instead of comparing a fixed list.
    for (const auto& a : *local) EXPECT_TRUE(BridgeNameCheck::isLoopback(a)) << a;

    EXPECT_EQ(BridgeNameCheck::systemResolver("127.0.0.1"), (std::vector<std::string>{"127.0.0.1"}));
    EXPECT_EQ(BridgeNameCheck::systemResolver("::1"), (std::vector<std::string>{"::1"}));
    EXPECT_EQ(BridgeNameCheck::systemResolver("0:0:0:0:0:ffff:7f00:1"), (std::vector<std::string>{"::ffff:127.0.0.1"}));
    EXPECT_EQ(BridgeNameCheck::systemResolver("203.0.113.7"), (std::vector<std::string>{"203.0.113.7"}));
    EXPECT_EQ(BridgeNameCheck::systemResolver(""), std::nullopt);
    // The length of 20 keeps the NUL and the 10 characters after it. A name cut at the NUL would
    // become localhost and resolve, so it has to be rejected before the lookup.
    EXPECT_EQ(BridgeNameCheck::systemResolver(std::string("localhost\0.evil.test", 20)), std::nullopt);

    // The whole check through the system resolver, on the portal names of a loopback and a public address.
    EXPECT_EQ(BridgeNameCheck::run(BridgeNameCheck::systemResolver, "localhost", ""), Result::reachable);
    // An address text resolves to itself, so the whole check runs without any name service.
    EXPECT_EQ(BridgeNameCheck::run(BridgeNameCheck::systemResolver, "127.0.0.1", ""), Result::reachable);
    EXPECT_EQ(BridgeNameCheck::run(BridgeNameCheck::systemResolver, "203.0.113.7", ""), Result::blocked);
    // The control name would resolve here, but with no portal name the result must stay unknown
    // and not become blocked.
    EXPECT_EQ(BridgeNameCheck::run(BridgeNameCheck::systemResolver, "", "localhost"), Result::unknown);
}

TEST(BridgeNameCheckConcurrent, SystemResolverFromManyThreadsAtOnce) {
    std::vector<std::thread> threads;
    // The threads only count their successes in this atomic; the one assertion is made after they
    // have all been joined.
    std::atomic<int> loopbackOnly{0};
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([&] {
            for (int round = 0; round < 20; ++round) {
                const Addresses found = BridgeNameCheck::systemResolver("localhost");
                // all_of is true for an empty list, so the list must be checked for entries first
                // or a lookup that found nothing would count as a success.
                if (found && !found->empty() && std::all_of(found->begin(), found->end(), [](const std::string& a) {
                        return BridgeNameCheck::isLoopback(a);
                    }))
                    ++loopbackOnly;
            }
        });
    for (auto& t : threads) t.join();
    // 8 threads of 20 rounds make 160; a single lookup that failed or returned a foreign address
    // leaves the count short.
    EXPECT_EQ(loopbackOnly.load(), 8 * 20);
}
