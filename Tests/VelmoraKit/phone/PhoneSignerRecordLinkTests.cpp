/*
 * Tests a link that turns a byte stream into whole records, then the mapping from errors to the
 * failures given to an agent. Bytes pushed in through received are cut into frames and queued for
 * receive, while send frames a record and hands it to a write callback that the tests capture. A
 * shared Probe stands in for the carrier, so no radio is needed. The threaded tests first confirm
 * that a reader is really waiting, and only then close the link or cancel the reader.
 */
#include "phone/PhoneSignerRecordLink.hpp"

#include "core/Cancellation.hpp"
#include "core/CardError.hpp"
#include "core/Task.hpp"
#include "phone/PhoneSigner.hpp"
#include "phone/PhoneSignerAgentFailure.hpp"
#include "phone/PhoneSignerFailure.hpp"
#include "phone/PhoneSignerLinkFailure.hpp"

#include "VelmoraKit/phone/PhonePeers.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <thread>
#include <stdexcept>

using namespace velmora;
using namespace velmora::test;
using LF = PhoneSignerLinkFailure::Kind;

namespace {

// A link whose writes are kept and whose closings are counted.
struct Probe {
    std::vector<Bytes> writes;
    std::atomic<int> closings{0};
    bool failWrites = false;
    std::shared_ptr<PhoneSignerRecordLink> link;

    // Both callbacks capture this, so a Probe must stay where it was built and outlive any use of
    // its link. The closing callback also reads the link member, which is set only once
    // make_shared has returned.
    Probe() {
        link = std::make_shared<PhoneSignerRecordLink>(
            [this](ByteView bytes, std::stop_token) {
                // Throwing before the bytes are stored keeps a failed write out of the recorded
                // writes.
                if (failWrites) throw std::runtime_error("carrier gone");
                writes.emplace_back(bytes.begin(), bytes.end());
            },
            [this] {
                ++closings;
                (void)link->isOpen();  // calling back into the link from closing must not deadlock
            });
    }
};

Bytes frameOf(const std::string& text) { return PhoneSignerRecordStream::frame(bytesOf(text)); }

// Runs the body and returns the kind of link failure it threw, or nullopt if it finished normally.
// Any other exception passes through to the caller, so an unexpected error is not mistaken for a
// link failure.
std::optional<LF> linkFailureOf(const std::function<void()>& body) {
    try {
        body();
    } catch (const PhoneSignerLinkFailure& f) {
        return f.kind();
    }
    return std::nullopt;
}

// Whether a reader waits on the link, asked without waiting: a cancelled receive is refused as busy
// while another reader waits, and ends as cancelled otherwise.
bool readerWaits(PhoneSignerLink& link) {
    // The stop is requested up front, so the probing receive has no reason to block. Use this only
    // while no record is queued, because a record returned here would be thrown away.
    std::stop_source stopped;
    stopped.request_stop();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
        try {
            (void)link.receive(stopped.get_token());
        } catch (const PhoneSignerLinkFailure& f) {
            // Another kind, such as closed, also ends the polling, but with false.
            return f.kind() == LF::busy;
        } catch (const CancellationError&) {
            // No reader has arrived yet, so give its thread a chance to run and ask again until
            // the ten seconds are up.
            std::this_thread::yield();
        }
    }
    return false;
}

}  // namespace

TEST(PhoneSignerRecordLink, ReassemblesFramesCutAnywhere) {
    Probe probe;
    PhoneSignerRecordLink& link = *probe.link;
    const Bytes one = frameOf("first record");
    // Five bytes are the two length bytes plus "fir", so this cut falls inside the record's text.
    link.received(ByteView(one).first(5));
    link.received(ByteView(one).subspan(5));
    EXPECT_EQ(link.receive(), bytesOf("first record"));

    // Two whole frames and the first byte of a third in one piece: two records now, the third later.
    Bytes joined = frameOf("a");
    append(joined, frameOf("bc"));
    const Bytes third = frameOf("def");
    // One byte is only half of the two-byte length, so the link must hold it back until the rest
    // arrives.
    joined.push_back(third[0]);
    link.received(joined);
    EXPECT_EQ(link.receive(), bytesOf("a"));
    EXPECT_EQ(link.receive(), bytesOf("bc"));
    link.received(ByteView(third).subspan(1));
    EXPECT_EQ(link.receive(), bytesOf("def"));
    EXPECT_TRUE(link.isOpen());
    EXPECT_EQ(probe.closings, 0);
}

TEST(PhoneSignerRecordLinkThreads, ABadLengthClosesTheLinkOnceAndWakesTheReader) {
    // The two lengths lie just outside the allowed range: 0 is an empty record, and 0x4001 is
    // 16,385, one more than the largest record of 16,384 bytes.
    for (const Bytes& bad : {Bytes{0x00, 0x00}, Bytes{0x40, 0x01, 0x00}}) {
        Probe probe;
        PhoneSignerRecordLink& link = *probe.link;
        std::optional<LF> waited;
        // The reader ignores its own stop token, so only the link's closing can end this wait.
        Task reader("reader", [&](std::stop_token) { waited = linkFailureOf([&] { (void)link.receive(); }); });
        // Without this check the bad bytes could arrive before the reader waits, and the wake-up
        // would go untested.
        ASSERT_TRUE(readerWaits(link));
        link.received(bad);
        // Joining first also makes it sound to read waited, which the other thread writes without
        // a lock.
        reader.join();
        EXPECT_EQ(waited, LF::closed);
        EXPECT_FALSE(link.isOpen());
        EXPECT_EQ(probe.closings, 1);
        link.received(frameOf("after"));  // dropped
        link.close();
        EXPECT_EQ(probe.closings, 1);
        // A closed failure, rather than the record "after", shows that the late frame was not
        // queued.
        EXPECT_EQ(linkFailureOf([&] { (void)link.receive(); }), LF::closed);
    }
}

TEST(PhoneSignerRecordLink, SendFramesWholeRecordsAndRefusesWhatCannotBeFramed) {
    Probe probe;
    PhoneSignerRecordLink& link = *probe.link;
    const Bytes largest(PhoneSignerRecordStream::maxRecordBytes, 0xA5);
    link.send(largest);
    ASSERT_EQ(probe.writes.size(), 1u);
    // 16,384 record bytes plus two length bytes. The length goes high byte first, so 0x4000 is
    // written as 0x40, 0x00.
    EXPECT_EQ(probe.writes[0].size(), 16'386u);
    EXPECT_EQ(probe.writes[0][0], 0x40);
    EXPECT_EQ(probe.writes[0][1], 0x00);
    EXPECT_TRUE(std::equal(largest.begin(), largest.end(), probe.writes[0].begin() + 2));

    EXPECT_THROW(link.send(Bytes{}), PhoneSignerRecordStream::Failure);
    EXPECT_THROW(link.send(Bytes(16'385, 0)), PhoneSignerRecordStream::Failure);
    // Still one write: both refused records failed before anything reached the carrier.
    EXPECT_EQ(probe.writes.size(), 1u);

    // The carrier's failure reaches the sender unchanged, and the link stays open.
    probe.failWrites = true;
    EXPECT_THROW(link.send(bytesOf("x")), std::runtime_error);
    EXPECT_TRUE(link.isOpen());

    link.close();
    // With the carrier working again, a send that slipped past the closed state would be recorded
    // and show up in the count below.
    probe.failWrites = false;
    EXPECT_EQ(linkFailureOf([&] { link.send(bytesOf("late")); }), LF::closed);
    EXPECT_EQ(probe.writes.size(), 1u);
    link.close();
    EXPECT_EQ(probe.closings, 1);
}

TEST(PhoneSignerRecordLink, RecordsQueuedBeforeTheCloseAreStillRead) {
    Probe probe;
    PhoneSignerRecordLink& link = *probe.link;
    Bytes two = frameOf("one");
    append(two, frameOf("two"));
    link.received(two);
    // Closing must not discard the queue. Readers get the closed failure only after both records
    // are taken.
    link.close();
    EXPECT_EQ(link.receive(), bytesOf("one"));
    EXPECT_EQ(link.receive(), bytesOf("two"));
    EXPECT_EQ(linkFailureOf([&] { (void)link.receive(); }), LF::closed);
}

TEST(PhoneSignerRecordLinkThreads, ASecondReaderIsBusyAndCancellationEndsAWait) {
    Probe probe;
    PhoneSignerRecordLink& link = *probe.link;
    std::string first;
    Task reader("reader", [&](std::stop_token stop) {
        try {
            (void)link.receive(stop);
            first = "record";
        } catch (const CancellationError&) {
            first = "cancelled";
        }
    });
    ASSERT_TRUE(readerWaits(link));
    // No record is ever delivered in this test, so the cancellation is what ends the wait.
    reader.cancel();
    reader.join();
    EXPECT_EQ(first, "cancelled");
    // Cancelling ends one wait, not the link itself.
    EXPECT_TRUE(link.isOpen());
}

// The identifiers are spelled out as literals so that a changed constant fails here.
TEST(PhoneSigner, RadioIdentifiers) {
    EXPECT_EQ(PhoneSigner::bluetoothService, "C19EFC63-1BA4-46FF-BB2F-55999BBA8864");
    EXPECT_EQ(PhoneSigner::bluetoothToPhone, "1CD9562E-5253-4A96-9CE7-3913EEC4552F");
    EXPECT_EQ(PhoneSigner::bluetoothToComputer, "008CA4F3-59A5-403D-9C3F-425C69157B08");
}

TEST(PhoneSignerAgentFailure, FromEveryKnownError) {
    using Code = PhoneSignerFailureCode;
    const auto code = [](const char* text) { return std::optional(PhoneSignerAgentFailure::withCode(text)); };
    // The second variable, none, is an empty optional: the expected result when an error has no
    // matching agent failure.
    const std::optional<PhoneSignerAgentFailure> cancelled = PhoneSignerAgentFailure::cancelledRequest(), none;
    const std::map<Code, std::optional<PhoneSignerAgentFailure>> byCode = {
        {Code::declined, cancelled},
        {Code::cancelled, cancelled},
        {Code::busy, code("BUSY")},
        {Code::noCard, code("NO_CARD")},
        {Code::cardChanged, code("CARD_CHANGED")},
        {Code::wrongPIN, code("PIN_INCORRECT")},
        {Code::pinBlocked, code("PIN_BLOCKED")},
        {Code::cardError, code("OUTCOME_UNKNOWN")},
        {Code::connectionLost, code("OUTCOME_UNKNOWN")},
        {Code::invalidRequest, code("SIGNING_FAILED")},
        {Code::unsupported, code("SIGNING_FAILED")},
        {Code::wrongCode, code("SIGNING_FAILED")},
    };
    // The map holds one entry per distinct key, so a code added to the full list without an
    // expectation here changes the count and fails the test.
    ASSERT_EQ(byCode.size(), allPhoneSignerFailureCodes.size());
    for (const auto& [c, expected] : byCode) {
        SCOPED_TRACE(std::string(rawValue(c)));
        // Attempts left are not carried.
        EXPECT_EQ(PhoneSignerAgentFailure::from(std::make_exception_ptr(PhoneSignerFailure(c, 2))), expected);
        EXPECT_EQ(PhoneSignerAgentFailure::from(std::make_exception_ptr(PhoneSignerFailure(c))), expected);
    }
    // The error's type matters as well as its meaning: a missing card reported as
    // PhoneSignerFailure gives NO_CARD, but as CardError it gives nothing. A wrong PIN with 0
    // attempts left still maps to PIN_INCORRECT, not PIN_BLOCKED. The null entry needs its own
    // handling, since rethrowing a null exception_ptr is undefined.
    const std::vector<std::pair<std::exception_ptr, std::optional<PhoneSignerAgentFailure>>> others = {
        {std::make_exception_ptr(CancellationError()), cancelled},
        {std::make_exception_ptr(CardError::wrongPIN(2)), code("PIN_INCORRECT")},
        {std::make_exception_ptr(CardError::wrongPIN(0)), code("PIN_INCORRECT")},
        {std::make_exception_ptr(CardError::pinBlocked()), code("PIN_BLOCKED")},
        {std::make_exception_ptr(CardError::cardChanged()), code("CARD_CHANGED")},
        {std::make_exception_ptr(CardError::apduError(0x6A82)), none},
        {std::make_exception_ptr(CardError::signFailed("x")), none},
        {std::make_exception_ptr(CardError::noReader()), none},
        {std::make_exception_ptr(CardError::noCard()), none},
        {std::make_exception_ptr(CardError::cardNotResponding()), none},
        {std::make_exception_ptr(CardError::macVerificationFailed()), none},
        {std::make_exception_ptr(PhoneSignerLinkFailure::closed()), none},
        {std::make_exception_ptr(std::runtime_error("other")), none},
        {nullptr, none},
    };
    for (std::size_t i = 0; i < others.size(); ++i) {
        // An exception_ptr has no readable form, so the index tells which entry failed.
        SCOPED_TRACE(i);
        EXPECT_EQ(PhoneSignerAgentFailure::from(others[i].first), others[i].second);
    }
}
