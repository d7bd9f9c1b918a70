/*
 * Checks smart-card connections against virtual cards in two readers, from listing readers to
 * transactions and removal. A test that changes a card waits until PC/SC reports the new state
 * before it relies on it, since readers notice a change with a delay. Results are judged from both
 * ends: the answer, error kind or PC/SC status on the program's side, and the card's own log of
 * what reached it. Tests that read this log clear it before the commands they check. Where a call
 * has to throw, an added failure behind it catches a normal return.
 */
#include "Bench.hpp"

#include "core/CardError.hpp"
#include "core/PCSCTransport.hpp"
#include "core/VmLog.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>

using namespace velmora;
using namespace velmora::bench;

namespace {

// A SELECT by application name: 0E counts the 14 name bytes, and the closing 00 lets the card
// return data before its two status bytes.
const Bytes kSelectGeneric = bytesFromHex("00A404040EE828BD080FD25047656E6572696300");

// Opens a transport only to see it fail and returns the kind of the CardError; another type of
// exception passes through to the test. signFailed stands for "it opened": no caller expects that
// kind, so the caller's own comparison fails as well.
CardError::Kind openFailure(std::optional<std::string> reader, bool exclusive) {
    try {
        PCSCTransport transport(std::move(reader), exclusive);
    } catch (const CardError& e) {
        return e.kind();
    }
    ADD_FAILURE() << "the connection opened";
    return CardError::Kind::signFailed;
}

// The status word is the last two bytes, after any data: 6F 00 90 00 gives 90 00. The response
// must hold at least two bytes.
Bytes sw(const Bytes& response) { return Bytes(response.end() - 2, response.end()); }

// Collects what the library logs while it lives.
class LogCapture {
public:
    LogCapture() {
        // The sink refers to this object by pointer, and a message is copied into a string because
        // a string_view does not own its text.
        VmLog::setSink([this](VmLog::Level, std::string_view m) {
            std::scoped_lock lock(mutex_);
            lines_.emplace_back(m);
        });
    }
    // An empty sink is set before the members are destroyed, so that a later message cannot reach
    // a dead mutex or list.
    ~LogCapture() { VmLog::setSink({}); }
    std::vector<std::string> lines() {
        std::scoped_lock lock(mutex_);
        return lines_;
    }

private:
    std::mutex mutex_;
    std::vector<std::string> lines_;
};

}  // namespace

using PCSCTransportBench = PcscTest;

TEST_F(PCSCTransportBench, ReaderNamesComeInPCSCOrder) {
    EXPECT_TRUE(PCSCTransport::isServiceAvailable());
    EXPECT_EQ(PCSCTransport::readerNames(), (std::vector<std::string>{kReader0, kReader1}));
}

TEST_F(PCSCTransportBench, ReaderStatesFollowInsertionAndRemoval) {
    auto states = PCSCTransport::readerStates();
    ASSERT_EQ(states.size(), 2u);
    EXPECT_EQ(states[0].name, kReader0);
    EXPECT_TRUE(states[0].cardPresent);
    EXPECT_FALSE(states[0].mute);
    EXPECT_EQ(states[1].name, kReader1);
    EXPECT_FALSE(states[1].cardPresent);
    EXPECT_FALSE(states[1].mute);
    EXPECT_EQ(CardTransports::readersWithCards(), std::vector<std::string>{kReader0});

    // The second virtual reader gets a card.
    card1.setATR("eid");
    ASSERT_TRUE(waitForCard(kReader1));
    EXPECT_EQ(CardTransports::readersWithCards(), (std::vector<std::string>{kReader0, kReader1}));

    // Removal and insertion move the reader's event counter on.
    int before = stateOf(kReader0)->eventCount;
    card0.remove();
    ASSERT_TRUE(waitForNoCard(kReader0));
    EXPECT_EQ(CardTransports::readersWithCards(), std::vector<std::string>{kReader1});
    EXPECT_FALSE(PCSCTransport::atr(kReader0));
    card0.insert();
    ASSERT_TRUE(waitForCard(kReader0));
    // The card is present just as before, so the counter is the only sign here that it was taken
    // out and put back.
    EXPECT_NE(stateOf(kReader0)->eventCount, before);
}

TEST_F(PCSCTransportBench, WithoutAReaderNameTheFirstResponsiveCardIsChosen) {
    // With the first reader empty, picking the first reader in the list and picking the first one
    // with a card give different answers.
    card0.remove();
    card1.setATR("eid");
    ASSERT_TRUE(waitForNoCard(kReader0));
    ASSERT_TRUE(waitForCard(kReader1));
    // Declared before the transport so that the lines logged by its constructor are captured.
    LogCapture log;
    PCSCTransport transport;
    EXPECT_EQ(transport.readerName(), kReader1);
    EXPECT_EQ(sw(transport.transmit(kSelectGeneric)), (Bytes{0x90, 0x00}));
    auto lines = log.lines();
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[0], "Reader: " + kReader1);
    EXPECT_EQ(lines[1], "Connected, protocol: 2");

    // The first transport is still open here, so this also needs both connections to be shared.
    auto viaFactory = CardTransports::connectDefault();
    EXPECT_EQ(viaFactory->readerName(), kReader1);
}

TEST_F(PCSCTransportBench, WithoutAnyCardTheFirstReaderIsTriedAndTheConnectDecides) {
    card0.remove();
    ASSERT_TRUE(waitForNoCard(kReader0));
    LogCapture log;
    // With no name and no card there is still a reader to try, so the failure comes from the
    // connect and not from an empty choice.
    EXPECT_EQ(openFailure(std::nullopt, false), CardError::Kind::noCard);
    // The PC/SC status of the failed connect is logged at debug level (SCARD_E_NO_SMARTCARD).
    EXPECT_EQ(log.lines(), (std::vector<std::string>{"Reader: " + kReader0,
                                                     "PC/SC: connecting to " + kReader0 + " failed: 0x8010000C"}));
    EXPECT_EQ(openFailure(kReader1, false), CardError::Kind::noCard);
}

TEST_F(PCSCTransportBench, AnUnknownReaderFailsAtConnectWithNoCard) {
    EXPECT_EQ(openFailure("No Such Reader 00 00", false), CardError::Kind::noCard);
    EXPECT_FALSE(PCSCTransport::atr("No Such Reader 00 00"));
    LogCapture log;
    try {
        CardTransports::connect("No Such Reader 00 00");
        ADD_FAILURE() << "connected";
    } catch (const CardError& e) {
        EXPECT_EQ(e.errorDescription(), "No card in reader");
        // The kind is the same as for an empty reader; the status tells the two apart, 0x80100009
        // here and 0x8010000C there.
        EXPECT_EQ(e.pcscStatus(), 0x80100009) << "SCARD_E_UNKNOWN_READER";
    }
    const auto lines = log.lines();
    EXPECT_NE(std::find(lines.begin(), lines.end(), "PC/SC: connecting to No Such Reader 00 00 failed: 0x80100009"),
              lines.end());
}

// A reader held exclusively by another connection is still "No card in reader" to the user, but the
// sharing violation travels with the error.
TEST_F(PCSCTransportBench, ASharingViolationTravelsWithNoCard) {
    PCSCTransport exclusive(kReader0, true);
    try {
        PCSCTransport shared(kReader0, false);
        ADD_FAILURE() << "connected";
    } catch (const CardError& e) {
        EXPECT_EQ(e.kind(), CardError::Kind::noCard);
        EXPECT_EQ(e.pcscStatus(), 0x8010000B) << "SCARD_E_SHARING_VIOLATION";
    }
}

TEST_F(PCSCTransportBench, SharedConnectionsCoexistAndExclusiveOnesDoNot) {
    {
        PCSCTransport a(kReader0, false), b(kReader0, false);
        EXPECT_EQ(sw(a.transmit(kSelectGeneric)), (Bytes{0x90, 0x00}));
        EXPECT_EQ(sw(b.transmit(kSelectGeneric)), (Bytes{0x90, 0x00}));
        // Exclusive access is refused while shared connections are open.
        EXPECT_EQ(openFailure(kReader0, true), CardError::Kind::noCard);
    }
    {
        PCSCTransport exclusive(kReader0, true);
        EXPECT_EQ(sw(exclusive.transmit(kSelectGeneric)), (Bytes{0x90, 0x00}));
        EXPECT_EQ(openFailure(kReader0, true), CardError::Kind::noCard);
        EXPECT_EQ(openFailure(kReader0, false), CardError::Kind::noCard);
        // A reset keeps the exclusive mode.
        exclusive.reset();
        EXPECT_EQ(openFailure(kReader0, false), CardError::Kind::noCard);
        exclusive.disconnect();
        // The disconnected object is still in scope, so the new exclusive connection proves that
        // disconnect itself frees the card, without waiting for the destructor.
        PCSCTransport again(kReader0, true);
        EXPECT_EQ(sw(again.transmit(kSelectGeneric)), (Bytes{0x90, 0x00}));
    }
    // Destruction released the exclusive connection as well.
    PCSCTransport shared(kReader0, false);
    EXPECT_EQ(sw(shared.transmit(kSelectGeneric)), (Bytes{0x90, 0x00}));
}

TEST_F(PCSCTransportBench, TransmitReturnsTheCardsAnswerUnchanged) {
    Bytes content;
    // Bytes run 5, 18, 31 and wrap at 256: index 20 gives 265, stored as 9. As 13 and 256 share no
    // factor, no two of the 200 bytes are equal, so a read from a wrong offset cannot match.
    for (int i = 0; i < 200; ++i) content.push_back(static_cast<std::uint8_t>(i * 13 + 5));
    card0.setFile("GENERIC/0001", content);
    PCSCTransport transport(kReader0);
    EXPECT_EQ(transport.readerName(), kReader0);
    EXPECT_EQ(transport.activeProtocol(), 2u);
    card0.clearLog();

    EXPECT_EQ(sw(transport.transmit(kSelectGeneric)), (Bytes{0x90, 0x00}));
    EXPECT_EQ(transport.transmit(bytesFromHex("00A4020402000100")).back(), 0x00);
    Bytes read = transport.transmit(bytesFromHex("00B0000AC8"));  // 200 bytes from offset 10
    Bytes expected(content.begin() + 10, content.end());
    // The command asks for 200 bytes, but only 200 - 10 = 190 are left after the offset, so the
    // answer is those 190 and the status word.
    expected.resize(190);
    ASSERT_GE(read.size(), 2u);
    EXPECT_EQ(Bytes(read.begin(), read.end() - 2), expected);
    // A status-only answer comes back as its two bytes.
    Bytes unknown = transport.transmit(bytesFromHex("80FE000000"));
    EXPECT_EQ(unknown.size(), 2u);
    EXPECT_NE(unknown, (Bytes{0x90, 0x00}));

    // The card saw exactly what was sent.
    auto seen = card0.receivedAPDUs();
    // One entry for each of the four transmits: a command added or repeated by the transport would
    // raise the count.
    ASSERT_EQ(seen.size(), 4u);
    EXPECT_EQ(seen[0], kSelectGeneric);
    EXPECT_EQ(seen[2], bytesFromHex("00B0000AC8"));
    EXPECT_EQ(seen[3], bytesFromHex("80FE000000"));
}

TEST_F(PCSCTransportBench, ResetReconnectsTheHeldCard) {
    PCSCTransport transport(kReader0);
    // Cleared after the connect, so a reset found below comes from reset() and not from opening
    // the card.
    card0.clearLog();
    transport.reset();
    EXPECT_EQ(transport.activeProtocol(), 2u);
    EXPECT_EQ(sw(transport.transmit(kSelectGeneric)), (Bytes{0x90, 0x00}));
    // The card saw a reset before the command.
    std::vector<std::string> events;
    for (const auto& entry : card0.logEntries())
        events.push_back(entry.contains("event") ? entry["event"].get<std::string>() : "apdu");
    ASSERT_FALSE(events.empty());
    // The single command sent must be the last entry; with a reset also in the list, the reset
    // came first, as in "reset", "apdu".
    EXPECT_EQ(events.back(), "apdu");
    EXPECT_NE(std::find(events.begin(), events.end(), "reset"), events.end()) << card0.logEntries().dump();
}

TEST_F(PCSCTransportBench, AfterDisconnectNothingReachesTheCard) {
    PCSCTransport transport(kReader0);
    transport.disconnect();
    transport.disconnect();  // nothing the second time
    card0.clearLog();
    for (auto attempt : {0, 1}) {
        (void)attempt;
        try {
            transport.transmit(kSelectGeneric);
            ADD_FAILURE() << "transmitted";
        } catch (const CardError& e) {
            EXPECT_EQ(e.kind(), CardError::Kind::cardNotResponding);
        }
    }
    try {
        transport.reset();
        ADD_FAILURE() << "reset";
    } catch (const CardError& e) {
        EXPECT_EQ(e.kind(), CardError::Kind::cardNotResponding);
    }
    EXPECT_FALSE(transport.atr());  // the transport's own context is gone
    EXPECT_TRUE(card0.receivedAPDUs().empty());
    // The card is still there for others.
    EXPECT_TRUE(PCSCTransport::atr(kReader0));
}

// No transaction is open here, so removal is reported as cardNotResponding; the same removal
// inside one gives cardChanged, as the test on frames shows.
TEST_F(PCSCTransportBench, RemovingTheCardMakesTransmitFail) {
    PCSCTransport transport(kReader0);
    card0.remove();
    ASSERT_TRUE(waitForNoCard(kReader0));
    try {
        transport.transmit(kSelectGeneric);
        ADD_FAILURE() << "transmitted";
    } catch (const CardError& e) {
        EXPECT_EQ(e.kind(), CardError::Kind::cardNotResponding);
    }
}

TEST_F(PCSCTransportBench, ATRThroughTheTransportAndTheStaticQuery) {
    PCSCTransport transport(kReader0);
    EXPECT_EQ(transport.atr(), eidATR);
    EXPECT_EQ(PCSCTransport::atr(kReader0), eidATR);
    CardTransport& generic = transport;
    EXPECT_EQ(generic.atr(), eidATR);
    EXPECT_FALSE(PCSCTransport::atr(kReader1));

    // A 33-byte ATR, the longest there is, arrives whole.
    Bytes longest = bytesFromHex("3BFF1300FF8131FE450031B9640044000000000000000000000000000000000000");
    ASSERT_EQ(longest.size(), 33u);
    card0.setATR(hexString(longest));
    // Waits for this ATR and not just for a card, because the reader already held one with the old
    // ATR.
    ASSERT_TRUE(waitForCard(kReader0, longest));
    EXPECT_EQ(PCSCTransport::atr(kReader0), longest);
}

TEST_F(PCSCTransportBench, TheT0CardIsReachedInT0) {
    // PC/SC numbers protocols by bit: 1 is T=0 and 2 is T=1.
    for (const auto& [profile, protocol] : {std::pair<const char*, std::uint32_t>{"t0", 1}, {"t1", 2}}) {
        SCOPED_TRACE(profile);
        Bytes atr = card0.setATR(profile);
        ASSERT_TRUE(waitForCard(kReader0, atr));
        PCSCTransport transport(kReader0);
        EXPECT_EQ(transport.activeProtocol(), protocol);
        EXPECT_EQ(sw(transport.transmit(kSelectGeneric)), (Bytes{0x90, 0x00}));
        transport.reset();
        EXPECT_EQ(transport.activeProtocol(), protocol);
        EXPECT_EQ(sw(transport.transmit(kSelectGeneric)), (Bytes{0x90, 0x00}));
    }
}

// A connection in a transaction has the card alone: another shared connection's commands wait until
// the transaction ends, then follow; nothing slips in between the holder's commands.
TEST_F(PCSCTransportBench, ATransactionMakesOtherConnectionsWait) {
    const Bytes first = kSelectGeneric, second = bytesFromHex("00A4020402000100");
    const Bytes others = bytesFromHex("00A4000C023F0000");
    PCSCTransport holder(kReader0), other(kReader0);
    holder.beginTransaction();
    card0.clearLog();
    EXPECT_EQ(sw(holder.transmit(first)), (Bytes{0x90, 0x00}));

    std::atomic<bool> sending{false}, answered{false};
    std::thread otherConnection([&] {
        // Set just before the call, so the loop below stops waiting when the command is about to
        // go out. The flags are atomic because two threads use them.
        sending = true;
        other.transmit(others);
        answered = true;
    });
    while (!sending) std::this_thread::yield();
    // Time for the other connection's command to get through if it could; it must not.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_FALSE(answered.load());
    EXPECT_EQ(sw(holder.transmit(second)), (Bytes{0x90, 0x00}));
    holder.endTransaction();
    // Join only after endTransaction: the other thread is blocked until then, and joining earlier
    // would never return.
    otherConnection.join();
    EXPECT_TRUE(answered.load());
    EXPECT_EQ(card0.receivedAPDUs(), (std::vector<Bytes>{first, second, others}));
}

// A card reset or removed while the frame holds it ends the frame with cardChanged: its session
// state is gone and the card now in the reader may be another.
TEST_F(PCSCTransportBench, ACardResetOrRemovedDuringAFrameIsCardChanged) {
    {
        PCSCTransport transport(kReader0);
        PCSCTransport other(kReader0);
        // Resets the same card through a second connection, which PC/SC reports to the first one
        // as SCARD_W_RESET_CARD on its next use.
        other.reset();  // before the frame begins: the frame's connection sees a reset card
        try {
            transport.beginTransaction();
            ADD_FAILURE() << "began on a reset card";
        } catch (const CardError& e) {
            EXPECT_EQ(e.kind(), CardError::Kind::cardChanged);
            EXPECT_EQ(e.pcscStatus(), 0x80100068) << "SCARD_W_RESET_CARD";
        }
    }
    PCSCTransport transport(kReader0);
    transport.beginTransaction();
    card0.remove();
    ASSERT_TRUE(waitForNoCard(kReader0));
    try {
        transport.transmit(kSelectGeneric);
        ADD_FAILURE() << "transmitted";
    } catch (const CardError& e) {
        EXPECT_EQ(e.kind(), CardError::Kind::cardChanged);
    }
    // The transaction was never ended, so disconnect runs here with it open and the card gone.
    transport.disconnect();
}
