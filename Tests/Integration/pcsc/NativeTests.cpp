/*
 * Calls the C wrappers of cpcsc.h directly, without PCSCTransport, and checks the raw status
 * codes, lengths and handles they give back. A context comes first, a card handle is connected
 * from it, and transmit, reconnect and disconnect then work on that handle. Length arguments carry
 * the buffer's capacity in and the size of the result out, so they are set again before a buffer
 * is reused.
 */
#include "Bench.hpp"

#include <cpcsc.h>

#include <gtest/gtest.h>

#include <cstring>

using namespace velmora;
using namespace velmora::bench;

namespace {

// PC/SC lite's status codes (as the wrappers return them, unchanged).
constexpr std::int64_t kSuccess = 0;
// The codes are positive 64-bit values: a wrapper that sign-extended a 32-bit status would return
// 0xFFFFFFFF80100009 here and fail the comparison.
constexpr std::int64_t kUnknownReader = 0x80100009;
constexpr std::int64_t kProtocolMismatch = 0x8010000F;
constexpr std::int64_t kSharingViolation = 0x8010000B;
constexpr std::int64_t kInvalidHandle = 0x80100003;

const Bytes kSelectGeneric = bytesFromHex("00A404040EE828BD080FD25047656E6572696300");

// Releases the context at the end of the scope, also when an ASSERT leaves the test early. The
// constructor uses EXPECT because ASSERT returns from its function, which a constructor does not
// allow. Do not copy it, or the same context would be released twice.
class Context {
public:
    Context() { EXPECT_EQ(c_scard_establish(0, &ctx), kSuccess); }
    ~Context() { c_scard_release(&ctx); }
    std::int64_t ctx = 0;
};

}  // namespace

using NativeSmartCard = PcscTest;

TEST_F(NativeSmartCard, ListReadersReportsTheMultiStringLength) {
    Context c;
    EXPECT_NE(c.ctx, 0);
    char buffer[4096];
    // The filler is not zero, so the terminators checked below must have been written by the call.
    std::memset(buffer, 0x55, sizeof buffer);
    std::uint32_t length = sizeof buffer;
    ASSERT_EQ(c_scard_list_readers(&c.ctx, buffer, &length), kSuccess);
    // Each name has 17 characters and its own NUL, and one more NUL ends the list: 18 + 18 + 1 =
    // 37.
    std::string expected = kReader0 + '\0' + kReader1 + '\0' + '\0';
    EXPECT_EQ(length, expected.size());
    EXPECT_EQ(std::string(buffer, length), expected);

    // Too small a buffer: PC/SC's status, and the length it needs.
    std::uint32_t small = 5;
    EXPECT_NE(c_scard_list_readers(&c.ctx, buffer, &small), kSuccess);
}

TEST_F(NativeSmartCard, ReaderATRHonoursTheCapacity) {
    Context c;
    std::uint8_t buffer[40];
    std::uint32_t length = sizeof buffer;
    ASSERT_EQ(c_scard_reader_atr(&c.ctx, kReader0.c_str(), buffer, &length), kSuccess);
    EXPECT_EQ(Bytes(buffer, buffer + length), eidATR);

    std::uint8_t four[4];
    std::uint32_t fourLength = sizeof four;
    // A short buffer is no error here: the ATR is cut to the capacity and the status stays 0, so
    // the status alone does not reveal the cut.
    ASSERT_EQ(c_scard_reader_atr(&c.ctx, kReader0.c_str(), four, &fourLength), kSuccess);
    EXPECT_EQ(fourLength, 4u);
    EXPECT_EQ(Bytes(four, four + 4), Bytes(eidATR.begin(), eidATR.begin() + 4));

    // No card: status 0, length 0.
    length = sizeof buffer;
    EXPECT_EQ(c_scard_reader_atr(&c.ctx, kReader1.c_str(), buffer, &length), kSuccess);
    EXPECT_EQ(length, 0u);

    // Unknown reader: PC/SC's status, length 0.
    length = sizeof buffer;
    EXPECT_EQ(c_scard_reader_atr(&c.ctx, "No Such Reader", buffer, &length), kUnknownReader);
    EXPECT_EQ(length, 0u);
}

TEST_F(NativeSmartCard, ReaderStateBitsAndUnknownReaders) {
    Context c;
    std::uint32_t word = 0xDEADBEEF;
    ASSERT_EQ(c_scard_reader_state(&c.ctx, kReader0.c_str(), &word), kSuccess);
    // In PC/SC's state word 0x20 means a card is present and 0x200 that it is mute. The junk start
    // value shows that the call overwrites the word.
    EXPECT_NE(word & 0x20, 0u);
    EXPECT_EQ(word & 0x200, 0u);
    ASSERT_EQ(c_scard_reader_state(&c.ctx, kReader1.c_str(), &word), kSuccess);
    EXPECT_EQ(word & 0x20, 0u);
    EXPECT_NE(word & 0x10, 0u);  // empty

    word = 0xDEADBEEF;
    EXPECT_EQ(c_scard_reader_state(&c.ctx, "No Such Reader", &word), kUnknownReader);
    EXPECT_EQ(word, 0u);
}

TEST_F(NativeSmartCard, ConnectReconnectDisconnect) {
    Context c;
    std::int64_t card = 0;
    std::uint32_t protocol = 0;
    // Share mode 2 is shared, and 3 offers both T=0 and T=1; the protocol that comes back, 2, is
    // T=1.
    ASSERT_EQ(c_scard_connect(&c.ctx, kReader0.c_str(), 2, 3, &card, &protocol), kSuccess);
    EXPECT_NE(card, 0);
    EXPECT_EQ(protocol, 2u);

    std::int64_t second = 0;
    std::uint32_t secondProtocol = 0;
    // Mode 1 asks for exclusive access, which is refused while the shared connection above is
    // open.
    EXPECT_EQ(c_scard_connect(&c.ctx, kReader0.c_str(), 1, 3, &second, &secondProtocol), kSharingViolation);

    std::uint32_t again = 0;
    EXPECT_EQ(c_scard_reconnect(&card, 2, 3, 1, &again), kSuccess);
    EXPECT_EQ(again, 2u);
    EXPECT_EQ(c_scard_disconnect(&card, 0), kSuccess);
    EXPECT_NE(card, 0);  // the caller clears its handle
    EXPECT_EQ(c_scard_disconnect(&card, 0), kInvalidHandle);

    // Room for the longest short answer: 256 data bytes and the two status bytes.
    std::uint8_t response[258];
    std::uint32_t length = sizeof response;
    EXPECT_EQ(
        c_scard_transmit(&card, 2, kSelectGeneric.data(), std::uint32_t(kSelectGeneric.size()), response, &length),
        kInvalidHandle);
}

// pcsc-lite checks the send PCI against the negotiated protocol: a T=1 PCI to a T=0 card is refused,
// which is why the transmit wrapper takes the connection's protocol.
TEST_F(NativeSmartCard, TransmitPCIFollowsTheNegotiatedProtocol) {
    // Protocol 1 is T=0 and 2 is T=1. Each round transmits first with the negotiated value and
    // then with the other one, so a refusal can only come from the protocol argument.
    for (const auto& [profile, negotiated, other] :
         {std::tuple<const char*, std::uint32_t, std::uint32_t>{"t0", 1, 2}, {"t1", 2, 1}}) {
        SCOPED_TRACE(profile);
        Bytes atr = card0.setATR(profile);
        ASSERT_TRUE(waitForCard(kReader0, atr));
        Context c;
        std::int64_t card = 0;
        std::uint32_t protocol = 0;
        ASSERT_EQ(c_scard_connect(&c.ctx, kReader0.c_str(), 2, 3, &card, &protocol), kSuccess);
        EXPECT_EQ(protocol, negotiated);

        std::uint8_t response[258];
        std::uint32_t length = sizeof response;
        ASSERT_EQ(c_scard_transmit(&card, protocol, kSelectGeneric.data(), std::uint32_t(kSelectGeneric.size()),
                                   response, &length),
                  kSuccess);
        ASSERT_GE(length, 2u);
        EXPECT_EQ(response[length - 2], 0x90);

        length = sizeof response;
        EXPECT_EQ(c_scard_transmit(&card, other, kSelectGeneric.data(), std::uint32_t(kSelectGeneric.size()), response,
                                   &length),
                  kProtocolMismatch);
        // The handle is a plain number that no destructor closes, so it is given back before the
        // next round changes the card.
        c_scard_disconnect(&card, 0);
    }
}
