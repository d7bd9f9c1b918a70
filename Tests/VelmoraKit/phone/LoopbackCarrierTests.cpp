// The test carrier itself: whatever it cuts, records arrive whole and in order, a close arrives after
// the bytes written before it, and its hooks do what they say.
#include "Support/phone/LoopbackCarrier.hpp"

#include "VelmoraKit/phone/PhonePeers.hpp"
#include "VelmoraKit/phone/SessionPeers.hpp"

#include <gtest/gtest.h>

using namespace velmora;
using namespace velmora::test;
using End = LoopbackCarrier::End;

TEST(LoopbackCarrierThreads, RecordsArriveWholeAndInOrderThenTheClose) {
    for (unsigned seed = 1; seed <= 20; ++seed) {
        SCOPED_TRACE(seed);
        LoopbackCarrier carrier(seed);
        std::vector<Bytes> sent;
        for (std::size_t i = 0; i < 40; ++i) {
            sent.push_back(randomBytes(1 + (i * 37 + seed) % 700, seed * 100 + static_cast<unsigned>(i)));
            carrier.computer()->send(sent.back());
        }
        carrier.computer()->close();
        for (const Bytes& record : sent) EXPECT_EQ(carrier.phone()->receive(), record);
        EXPECT_EQ(errorOf([&] { (void)carrier.phone()->receive(); }), "PhoneSignerLinkFailure.closed");
        EXPECT_TRUE(eventually([&] { return !carrier.phone()->isOpen(); }));
        EXPECT_EQ(carrier.closings(End::computer), 1);
        EXPECT_TRUE(eventually([&] { return carrier.closings(End::phone) == 1; }));
    }
}

TEST(LoopbackCarrierThreads, HooksBreakOneWriteEach) {
    const Bytes a = bytesOf("alpha"), b = bytesOf("bravo");
    {
        LoopbackCarrier carrier;
        carrier.replay(End::phone, 0);
        carrier.reorder(End::phone, 1);
        carrier.flipByte(End::phone, 3, 2, 0x80);
        carrier.phone()->send(a);
        carrier.phone()->send(a);  // held back until the next one has gone
        carrier.phone()->send(b);
        carrier.phone()->send(b);
        for (const Bytes& expected : {a, a, b, a}) EXPECT_EQ(carrier.computer()->receive(), expected);
        Bytes flipped = b;
        flipped[0] ^= 0x80;  // offset 2 of the frame is the record's first byte
        EXPECT_EQ(carrier.computer()->receive(), flipped);
        EXPECT_EQ(carrier.written(End::phone),
                  std::vector<Bytes>({PhoneSignerRecordStream::frame(a), PhoneSignerRecordStream::frame(a),
                                      PhoneSignerRecordStream::frame(b), PhoneSignerRecordStream::frame(b)}));
    }
    {
        // A dropped byte shifts the stream: the record takes the first byte of what follows.
        LoopbackCarrier carrier;
        carrier.dropByte(End::computer, 0, 2);
        carrier.computer()->send(bytesOf("xalpha"));
        carrier.inject(End::computer, {0x00, 0x00, 0x02, 'o', 'k'});
        EXPECT_EQ(carrier.phone()->receive(), Bytes({'a', 'l', 'p', 'h', 'a', 0x00}));
        EXPECT_EQ(carrier.phone()->receive(), bytesOf("ok"));
    }
    {
        // A duplicated byte: the record arrives altered, and its last byte starts a length too large.
        LoopbackCarrier carrier;
        carrier.duplicateByte(End::computer, 0, 2);
        carrier.computer()->send(bytesOf("abc"));
        EXPECT_EQ(carrier.phone()->receive(), bytesOf("aab"));
        carrier.inject(End::computer, {0x00});
        EXPECT_EQ(errorOf([&] { (void)carrier.phone()->receive(); }), "PhoneSignerLinkFailure.closed");
    }
    {
        LoopbackCarrier carrier;
        carrier.failWrite(End::computer, 0);
        EXPECT_THROW(carrier.computer()->send(a), LoopbackCarrier::WriteFailure);
        carrier.stall(End::computer, 1);
        std::string outcome;
        Task writer("writer",
                    [&](std::stop_token stop) { outcome = errorOf([&] { carrier.computer()->send(b, stop); }); });
        ASSERT_TRUE(carrier.waitForStall(End::computer));
        writer.cancel();
        writer.join();
        EXPECT_EQ(outcome, "CancellationError");
        carrier.inject(End::computer, {0x00, 0x00});
        EXPECT_TRUE(eventually([&] { return !carrier.phone()->isOpen(); }));
    }
}
