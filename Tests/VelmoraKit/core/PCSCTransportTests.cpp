/*
 * Runs the reader choice, the PC/SC transport and the card frame against scripted PC/SC calls. A
 * test queues the calls it expects, in order, and then uses the real classes; a call out of order
 * fails at once, and the fixture's TearDown fails when steps are left over. This also pins down
 * the calls made when objects go out of scope, such as ending a transaction, disconnecting and
 * releasing. The first two tests work on plain reader states and leave the script alone.
 */
#include "core/CardError.hpp"
#include "core/CardFrame.hpp"
#include "core/PCSCTransport.hpp"

#include "VelmoraKit/core/FakeSCard.hpp"

#include <cpcsc.h>
#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>

using namespace velmora;

// The reader choice over already-read states; the transport is also tested through a real PC/SC
// service (Tests/Integration/pcsc).
TEST(CardTransports, ReadersWithCardsKeepsResponsiveCardsInOrder) {
    // A reader is kept only with the first flag set (card present) and the second clear (not
    // mute), which leaves B and D in list order. D is kept with a last number of 0, so that number
    // plays no part in the choice.
    const std::vector<PCSCTransport::ReaderState> states{
        {"A empty", false, false, 1},
        {"B card", true, false, 2},
        {"C mute", true, true, 3},
        {"D card", true, false, 0},
        {"E mute bit without card", false, true, 0},
    };
    EXPECT_EQ(CardTransports::readersWithCards(states), (std::vector<std::string>{"B card", "D card"}));
    EXPECT_TRUE(CardTransports::readersWithCards({}).empty());
}

TEST(PCSCTransport, ReaderStatesCompareFieldByField) {
    PCSCTransport::ReaderState a{"r", true, false, 4};
    EXPECT_EQ(a, (PCSCTransport::ReaderState{"r", true, false, 4}));
    EXPECT_NE(a, (PCSCTransport::ReaderState{"r", true, false, 5}));
    EXPECT_NE(a, (PCSCTransport::ReaderState{"r", true, true, 4}));
}

// ---- The transport and the native layer against the scripted PC/SC ------------------------------

namespace {

using velmora::test::FakeSCard;
using velmora::test::SCardCall;
namespace pcsc = velmora::test;

class ScriptedPCSC : public ::testing::Test {
protected:
    FakeSCard& script = FakeSCard::script();
    void SetUp() override { script.reset(); }
    // The script outlives the test, so it is cleared after the check as well; leftover steps then
    // cannot spill into another test.
    void TearDown() override {
        EXPECT_TRUE(script.done()) << "the script was not used up";
        script.reset();
    }
    // A PC/SC multi-string: each piece NUL-terminated, then one more NUL.
    static Bytes multiString(std::initializer_list<std::string> pieces) {
        // An empty piece adds a NUL of its own: "A", "", "B" becomes A 0 0 B 0 0, with a double
        // NUL before the real end.
        Bytes out;
        for (const auto& p : pieces) {
            append(out, bytesOf(p));
            out.push_back(0);
        }
        out.push_back(0);
        return out;
    }
    // Opening a reader by name goes straight from the context to the connect, with no listing or
    // state query between them.
    void expectOpen(const std::string& reader) {
        script.expect({"establish"});
        script.expect({"connect " + reader});
    }
    void expectClose() {
        script.expect({"disconnect"});
        script.expect({"release"});
    }
};

constexpr std::uint32_t kPresent = 0x20, kMute = 0x200;

// When nothing is thrown, the test is marked as failed and a placeholder error is returned, so
// that the caller's later checks still have an object to read.
CardError cardErrorOf(const std::function<void()>& f) {
    try {
        f();
    } catch (const CardError& e) {
        return e;
    }
    ADD_FAILURE() << "no CardError";
    return CardError::signFailed("none");
}

}  // namespace

TEST_F(ScriptedPCSC, WithoutANameTheFirstResponsiveCardIsChosen) {
    script.expect({"establish"});
    script.expect({"establish"});  // the reader states' own context
    // The empty name puts a double NUL right after "A empty". A reader of this list that stopped
    // there would never reach "C card".
    script.expect({"list", 0, multiString({"A empty", "", "B mute", "C card"})});
    // The upper half of the state word is an event counter, so 0x30000 sets neither the present
    // nor the mute bit and this reader counts as empty.
    script.expect({"state A empty", 0, {}, 0x30000});
    script.expect({"state B mute", 0, {}, kPresent | kMute});
    script.expect({"state C card", 0, {}, kPresent | 0x50000});
    // Closes the second context before the connect; the first one stays open until disconnect()
    // releases it.
    script.expect({"release"});
    script.expect({"connect C card"});
    PCSCTransport transport;
    EXPECT_EQ(transport.readerName(), "C card");
    EXPECT_EQ(transport.activeProtocol(), 2u);
    // Only one closing pair is queued. If the second disconnect() or the destructor closed again,
    // its call would find an empty script and fail the test.
    expectClose();
    transport.disconnect();
    transport.disconnect();  // nothing the second time
}

TEST_F(ScriptedPCSC, ReaderListsAreSplitAtEveryNul) {
    struct Case {
        std::int64_t status;
        Bytes list;
        std::vector<std::string> names;
    };
    // The last list gives its size of 3 explicitly, since a string built from the bare literal
    // would end at the embedded NUL and lose "B".
    const Case cases[] = {
        {0, multiString({"A", "", "B"}), {"A", "B"}},
        {0, Bytes{0}, {}},                                 // only the final NUL: no reader
        {pcsc::kSCardNoService, Bytes{}, {}},              // a failed listing: no reader
        {0, bytesOf(std::string("A\0B", 3)), {"A", "B"}},  // a last name without its NUL
    };
    for (const auto& c : cases) {
        script.expect({"establish"});
        script.expect({"list", c.status, c.list});
        script.expect({"release"});
        EXPECT_EQ(PCSCTransport::readerNames(), c.names);
    }
    // A failed establish gives no context, so no release is expected after it.
    script.expect({"establish", pcsc::kSCardNoService});
    EXPECT_TRUE(PCSCTransport::readerNames().empty());
}

// An ATR is never read past the 33 bytes the reader state holds, whatever length PC/SC reports.
TEST_F(ScriptedPCSC, ATRsAreCappedAtThirtyThreeBytes) {
    // The bytes run from 0x3B to 0x5B without repeating, so a shifted or shortened copy would not
    // compare equal.
    Bytes longest(33);
    for (std::size_t i = 0; i < longest.size(); ++i) longest[i] = static_cast<std::uint8_t>(0x3B + i);
    script.expect({"establish"});
    // The reported length is 40 although the field holds 33 bytes; trusting it would read 7 bytes
    // too far.
    script.expect({"state R", 0, longest, kPresent, 40});
    script.expect({"release"});
    EXPECT_EQ(PCSCTransport::atr("R"), longest);

    script.expect({"establish"});
    script.expect({"state R", 0, longest, 0});  // no card present: no ATR
    script.expect({"release"});
    EXPECT_EQ(PCSCTransport::atr("R"), std::nullopt);

    // Calls the native layer directly with a small buffer. The length goes in as the capacity, 4,
    // and comes back as the number of bytes written; cutting the ATR short still returns 0.
    std::uint8_t small[4] = {};
    std::uint32_t length = sizeof small;
    std::int64_t ctx = 0;
    script.expect({"establish"});
    script.expect({"state R", 0, longest, kPresent});
    script.expect({"release"});
    ASSERT_EQ(c_scard_establish(0, &ctx), 0);
    EXPECT_EQ(c_scard_reader_atr(&ctx, "R", small, &length), 0);
    EXPECT_EQ(length, 4u);
    EXPECT_EQ(Bytes(small, small + 4), Bytes(longest.begin(), longest.begin() + 4));
    EXPECT_EQ(c_scard_release(&ctx), 0);
}

// The card frame holds one transaction from its start to its end, ended before the disconnect, on
// success and on error alike.
TEST_F(ScriptedPCSC, ACardFrameHoldsOneTransactionUntilItEnds) {
    for (bool fails : {false, true}) {
        SCOPED_TRACE(fails ? "an error ends the frame" : "the frame returns");
        expectOpen("R");
        script.expect({"begin"});
        script.expect({"transmit 00A4000C023F0000", 0, Bytes{0x90, 0x00}});
        script.expect({"end"});
        expectClose();
        try {
            // The frame is local to the try block and is the transport's owner, so both are torn
            // down before the check below, whether the block ends normally or by the exception.
            CardFrame frame(std::make_shared<PCSCTransport>("R"));
            frame.card().transport->transmit(bytesFromHex("00A4000C023F0000"));
            if (fails) throw std::runtime_error("the body failed");
        } catch (const std::runtime_error&) {}
        // Checked in each round, so that steps left by the first cannot be used up by the second.
        EXPECT_TRUE(script.done());
    }
}

// A card reset or removed under the frame is cardChanged; outside a frame a failed transmit stays
// cardNotResponding. Each carries its PC/SC status.
TEST_F(ScriptedPCSC, AResetOrRemovedCardEndsTheFrameAsCardChanged) {
    expectOpen("R");
    // The transaction never started, so no "end" is expected, but the opened card and context must
    // still be closed.
    script.expect({"begin", pcsc::kSCardResetCard});
    expectClose();
    CardError e = cardErrorOf([] { CardFrame frame(std::make_shared<PCSCTransport>("R")); });
    EXPECT_EQ(e.kind(), CardError::Kind::cardChanged);
    EXPECT_EQ(e.pcscStatus(), pcsc::kSCardResetCard);

    for (std::int64_t status : {pcsc::kSCardResetCard, pcsc::kSCardRemovedCard}) {
        expectOpen("R");
        // The same command fails twice with the same status, first outside a transaction and then
        // inside one, so the frame alone accounts for the different error kind.
        script.expect({"transmit 00B0000010", status});
        script.expect({"begin"});
        script.expect({"transmit 00B0000010", status});
        script.expect({"end"});
        expectClose();
        auto transport = std::make_shared<PCSCTransport>("R");
        e = cardErrorOf([&] { transport->transmit(bytesFromHex("00B0000010")); });
        EXPECT_EQ(e.kind(), CardError::Kind::cardNotResponding);
        EXPECT_EQ(e.pcscStatus(), status);
        // The frame joins a transport that is already open, hence just a "begin". Declared after
        // the transport, it is destroyed first, which puts "end" ahead of "disconnect" even though
        // the card has gone.
        CardFrame frame(transport);
        e = cardErrorOf([&] { transport->transmit(bytesFromHex("00B0000010")); });
        EXPECT_EQ(e.kind(), CardError::Kind::cardChanged);
        EXPECT_EQ(e.pcscStatus(), status);
    }
}

TEST_F(ScriptedPCSC, AFailedConnectKeepsItsStatusBehindTheFixedMessage) {
    // A failed connect yields no card handle, so the script expects the context to be released
    // without a disconnect.
    script.expect({"establish"});
    script.expect({"connect R", pcsc::kSCardSharingViolation});
    script.expect({"release"});
    CardError e = cardErrorOf([] { PCSCTransport transport("R"); });
    EXPECT_EQ(e.errorDescription(), "No card in reader");
    EXPECT_EQ(e.pcscStatus(), pcsc::kSCardSharingViolation);

    script.expect({"establish", pcsc::kSCardNoService});
    e = cardErrorOf([] { PCSCTransport transport("R"); });
    EXPECT_EQ(e.errorDescription(), "No card reader found");
    EXPECT_EQ(e.pcscStatus(), pcsc::kSCardNoService);
}
