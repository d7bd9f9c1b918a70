// The outbox over the loopback carrier; what it sends is opened by the phone's end of the channel,
// which opens records only in the order of their send counters.
#include "phone/PhoneSignerOutbox.hpp"

#include "Support/phone/LoopbackCarrier.hpp"
#include "VelmoraKit/phone/SessionPeers.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>

using namespace velmora;
using namespace velmora::test;
using End = LoopbackCarrier::End;

namespace {

// A message that is not a cancel yields a fixed text instead of a null dereference, so a wrong
// kind of message shows up as a failed comparison in the tests.
std::string idOf(const PhoneSignerMessage& message) {
    const auto* cancel = std::get_if<PhoneSignerMessage::Cancel>(&message.value);
    return cancel ? cancel->id : "(not a cancel)";
}

}  // namespace

// Three threads queue 50 cancels each, and the phone's end must open all 150 in the order they
// were queued. The ids have the form "2:17", producer then index, so a mismatch tells whose
// message was out of place.
TEST(PhoneSignerOutboxThreads, ProducersLeaveInQueuingOrderWithConsecutiveCounters) {
    NoDetachedThreadsLeft threads;
    LoopbackCarrier carrier(7);
    const ChannelPair channels = channelPair();
    PhoneSignerOutbox outbox(carrier.computer(), channels.computer);
    // The producers take turns through a lock only to write down the order in which they queued.
    std::mutex turn;
    std::vector<std::string> queued;
    std::vector<std::thread> producers;
    constexpr int perProducer = 50;
    for (int p = 0; p < 3; ++p)
        producers.emplace_back([&, p] {
            for (int i = 0; i < perProducer; ++i) {
                // The lock covers both the note in `queued` and the call to queue(). If it covered
                // just one of them, another producer could slip in between and the noted order
                // would differ from the outbox's order without any fault there.
                std::scoped_lock guard(turn);
                queued.push_back(std::to_string(p) + ":" + std::to_string(i));
                outbox.queue(PhoneSignerMessage::cancel(queued.back()));
            }
        });
    // After the joins nothing writes `queued` any more, so the loop below reads it without the
    // lock.
    for (auto& t : producers) t.join();
    for (std::size_t i = 0; i < queued.size(); ++i) {
        // A record sealed out of counter order would not open here.
        EXPECT_EQ(idOf(channels.phone->open(carrier.phone()->receive())), queued[i]);
    }
    // Three producers times 50 messages make 150 records, counted alike on both ends of the
    // channel.
    EXPECT_EQ(channels.computer->sent(), 3u * perProducer);
    EXPECT_EQ(channels.phone->received(), 3u * perProducer);
    EXPECT_TRUE(carrier.computer()->isOpen());
}

// One good message, one too large to encode and one good message after it: the first must arrive,
// the second ends the pump and the third must not overtake it onto the link.
TEST(PhoneSignerOutboxThreads, AMessageThatDoesNotEncodeClosesTheLinkAndDropsTheRest) {
    NoDetachedThreadsLeft threads;
    LoopbackCarrier carrier(8);
    const ChannelPair channels = channelPair();
    PhoneSignerOutbox outbox(carrier.computer(), channels.computer);
    outbox.queue(PhoneSignerMessage::cancel("before"));
    outbox.queue(PhoneSignerMessage::cancel(std::string(16'000, 'x')));  // over 15,360 bytes of JSON
    outbox.queue(PhoneSignerMessage::cancel("after"));
    // No finish() is needed before this wait, because the failed message itself ends the pump.
    outbox.wait();
    EXPECT_FALSE(carrier.computer()->isOpen());
    EXPECT_EQ(carrier.writes(End::computer), 1u);
    // The send counter stays at 1, so the message that failed to encode used up no counter.
    EXPECT_EQ(channels.computer->sent(), 1u);
    EXPECT_EQ(idOf(channels.phone->open(carrier.phone()->receive())), "before");
    // The record written before the close is still delivered, and the failure comes on the receive
    // after it.
    EXPECT_EQ(errorOf([&] { (void)carrier.phone()->receive(); }), "PhoneSignerLinkFailure.closed");
    outbox.queue(PhoneSignerMessage::cancel("late"));  // dropped silently
}

// finish() is called while the first write is held up and the second message still waits, so the
// test covers a queue that is not yet empty when it is closed.
TEST(PhoneSignerOutboxThreads, FinishSendsWhatIsQueuedAndLeavesTheLinkOpen) {
    NoDetachedThreadsLeft threads;
    LoopbackCarrier carrier(9);
    const ChannelPair channels = channelPair();
    PhoneSignerOutbox outbox(carrier.computer(), channels.computer);
    carrier.stall(End::computer, 0);  // both are queued before the first leaves
    outbox.queue(PhoneSignerMessage::cancel("one"));
    // Once the pump is known to be stuck in its first write, "two" has to wait in the queue.
    // Without this the pump might have sent everything before finish().
    ASSERT_TRUE(carrier.waitForStall(End::computer));
    outbox.queue(PhoneSignerMessage::cancel("two"));
    outbox.finish();
    outbox.queue(PhoneSignerMessage::cancel("refused"));
    // Released after finish() and after the refused message, so both calls meet a pump that still
    // has work to do.
    carrier.release(End::computer);
    outbox.wait();
    EXPECT_TRUE(carrier.computer()->isOpen());
    EXPECT_EQ(idOf(channels.phone->open(carrier.phone()->receive())), "one");
    EXPECT_EQ(idOf(channels.phone->open(carrier.phone()->receive())), "two");
    // Two writes show that "refused", queued after finish(), did not reach the carrier.
    EXPECT_EQ(carrier.writes(End::computer), 2u);
}

TEST(PhoneSignerOutboxThreads, AFailedSendClosesTheLinkAndEndsThePump) {
    {
        NoDetachedThreadsLeft threads;
        LoopbackCarrier carrier(10);
        const ChannelPair channels = channelPair();
        PhoneSignerOutbox outbox(carrier.computer(), channels.computer);
        // Writes are counted from 0, so index 1 is the second one: "sent" passes and "fails" does
        // not.
        carrier.failWrite(End::computer, 1);
        outbox.queue(PhoneSignerMessage::cancel("sent"));
        outbox.queue(PhoneSignerMessage::cancel("fails"));
        outbox.queue(PhoneSignerMessage::cancel("dropped"));
        outbox.wait();
        EXPECT_FALSE(carrier.computer()->isOpen());
        // The failed write is counted too: one success and one failure give 2, and "dropped" adds
        // none.
        EXPECT_EQ(carrier.writes(End::computer), 2u);
        EXPECT_EQ(idOf(channels.phone->open(carrier.phone()->receive())), "sent");
        EXPECT_EQ(errorOf([&] { (void)carrier.phone()->receive(); }), "PhoneSignerLinkFailure.closed");
    }
    {
        // On a link that is already closed: closing again is harmless.
        NoDetachedThreadsLeft threads;
        LoopbackCarrier carrier(11);
        const ChannelPair channels = channelPair();
        PhoneSignerOutbox outbox(carrier.computer(), channels.computer);
        carrier.computer()->close();
        outbox.queue(PhoneSignerMessage::cancel("too late"));
        outbox.wait();
        EXPECT_EQ(carrier.writes(End::computer), 0u);
        EXPECT_EQ(carrier.closings(End::computer), 1);
    }
}

TEST(PhoneSignerOutboxThreads, NoPumpIsLeftOnceTheOutboxIsGone) {
    NoDetachedThreadsLeft threads;
    LoopbackCarrier carrier(12);
    const ChannelPair channels = channelPair();
    // Counted as a difference from this starting value, so that pumps of the same name elsewhere
    // in the process do not upset the test.
    const int before = threadsNamed("kavro-phone-out");
    {
        PhoneSignerOutbox outbox(carrier.computer(), channels.computer);
        // The pump runs from construction, before anything is queued. It is polled for because a
        // new thread needs a moment to appear under its name.
        EXPECT_TRUE(eventually([&] { return threadsNamed("kavro-phone-out") == before + 1; }));
        outbox.queue(PhoneSignerMessage::cancel("last words"));
    }
    // Released without finish: its stream ends, what was queued still leaves, and the pump ends.
    EXPECT_EQ(idOf(channels.phone->open(carrier.phone()->receive())), "last words");
    // Polled as well, so the test does not depend on the thread having vanished at the instant the
    // destructor returns.
    EXPECT_TRUE(eventually([&] { return threadsNamed("kavro-phone-out") == before; }));
    EXPECT_TRUE(carrier.computer()->isOpen());
}
