/*
 * Checks SecureChannel from both ends of a card session. The tests call protect() to wrap plain
 * commands and unprotect() to open answers, comparing them with fixed transcripts or with answers
 * that a second channel, playing the card, builds through cardAnswer(). Both channels start from
 * the same keys and counter. The counter feeds the IV and the MAC, so host and card must step it
 * equally often and in the same order, or a later answer fails its MAC check.
 */
#include "core/CardError.hpp"
#include "core/SecureChannel.hpp"

#include "Support/TestSupport.hpp"

#include <gtest/gtest.h>

using namespace velmora;
using test::unhex;

namespace {

// Session values of the card-protocol cross-check vectors.
SecureChannel vectorChannel() {
    // The two 32-byte values are the session keys and the 16-byte value is the starting counter.
    // Each call gives a new channel at that same counter, so two calls yield a host and a card
    // already in step.
    return SecureChannel::make(toSecure(unhex("9C2D504DF8E5FAD626DC6765793B040E1DAD1C505B6E2B3FAA84D1B2A4A8AB72")),
                               toSecure(unhex("30B13FB4C41BD88052BDFC0081D66407F5192B08D6E997BA7CAE9AAFB48048FB")),
                               unhex("38393A3B3C3D3E3F48494A4B4C4D4E4F"));
}

// The card's side of a protected answer, built independently of unprotect().
Bytes cardAnswer(SecureChannel& card, const Bytes& plain, const Bytes& status, const Bytes& outerSW,
                 std::uint8_t dataTag = 0x87) {
    // The counter moves before anything is computed, because both the IV and the MAC below use the
    // new value. unprotect() steps the host's counter once per response to match.
    const Bytes counter = card.incrementSSC();
    Bytes body;
    // With no data the object is left out altogether, so the answer is just DO'99, DO'8E and the
    // outer status.
    if (!plain.empty()) {
        Bytes p = plain;
        // The 80 marker is added even when the data already fills a block, so the padding can be
        // removed without ambiguity. One byte AA becomes AA 80 and fourteen zeros; 300 bytes
        // become 304.
        p.push_back(0x80);
        while (p.size() % 16) p.push_back(0);
        // The IV is the counter block encrypted under the encryption key, so equal data gives
        // different ciphertext in each answer.
        Bytes crypt = card.aesENC.cbcEncrypt(p, card.aesENC.encryptBlock(counter));
        Bytes value;
        // The indicator byte sits in front of the ciphertext, unencrypted. DO'85 carries the
        // ciphertext alone.
        if (dataTag == 0x87) value.push_back(0x01);
        append(value, crypt);
        body = SecureChannel::encodeTLV(dataTag, value);
    }
    append(body, SecureChannel::encodeTLV(0x99, status));
    // The MAC covers the counter, then every object so far, then padding. The counter is not sent,
    // so the two sides must agree on it beforehand.
    Bytes macInput = counter;
    append(macInput, body);
    macInput.push_back(0x80);
    while (macInput.size() % 16) macInput.push_back(0);
    Bytes mac = AES::cmac(card.sessMAC, macInput);
    // Just the first 8 bytes of the 16-byte CMAC travel in DO'8E.
    mac.resize(8);
    append(body, SecureChannel::encodeTLV(0x8E, mac));
    // The outer status is outside the MAC, which lets a test pair a valid MAC with a status that
    // contradicts DO'99.
    append(body, outerSW);
    return body;
}

// Other exception types pass through and fail the test. When nothing is thrown the failure is
// already recorded, and noCard is returned just to have a value.
CardError::Kind cardErrorOf(const std::function<void()>& f) {
    try {
        f();
    } catch (const CardError& e) {
        return e.kind();
    }
    ADD_FAILURE() << "no CardError";
    return CardError::Kind::noCard;
}

// False means either that the command was accepted or that CryptoError had another kind.
bool refusedAsInvalidLength(SecureChannel& c, const Bytes& apdu) {
    try {
        c.protect(apdu);
    } catch (const CryptoError& e) {
        return e.kind() == CryptoError::Kind::invalidLength;
    }
    return false;
}

}  // namespace

// The calls form one conversation and cannot be reordered, since every expected byte string
// depends on the counter reached so far. Two commands and two answers make four steps, so the last
// byte goes from 4F to 53.
TEST(SecureChannel, ReproducesTheCrossCheckTranscript) {
    SecureChannel c = vectorChannel();
    EXPECT_EQ(test::hex(c.protect(unhex("00A4000C023F0000"))),
              "0CA4000C20871101CE073B990EFC4F6DA70209ED248AAB3D9701008E0847C770B909FE59EB00");
    auto r = c.unprotect(unhex("990290008E08FA4C619678AEABDF9000"));
    EXPECT_TRUE(r.data.empty());
    EXPECT_EQ(test::hex(r.sw), "9000");
    EXPECT_EQ(test::hex(c.protect(unhex("0020000306313233343536"))),
              "0C2000031D87110101781655049DD98FB3EC9BA9569E97FB8E086BB57D27ABE6022700");
    r = c.unprotect(unhex("990263C28E0882E7A31B0EE900789000"));
    EXPECT_EQ(test::hex(r.sw), "63C2");
    EXPECT_EQ(test::hex(c.ssc), "38393A3B3C3D3E3F48494A4B4C4D4E53");
}

TEST(SecureChannel, CounterCarriesAcrossBytes) {
    SecureChannel c = vectorChannel();
    c.ssc = unhex("0000000000000000000000000000FFFF");
    EXPECT_EQ(test::hex(c.incrementSSC()), "00000000000000000000000000010000");
    // The largest counter wraps to zero without an error.
    c.ssc = Bytes(16, 0xFF);
    EXPECT_EQ(c.incrementSSC(), Bytes(16, 0x00));
}

// The checks look at headers, tags and lengths, not at ciphertext or MAC, so the counter value
// reached by each command does not matter.
TEST(SecureChannel, CommandShapes) {
    SecureChannel c = vectorChannel();
    // Odd INS: DO'85 without the indicator byte.
    Bytes odd = c.protect(unhex("00B1000004AABBCCDD00"));
    EXPECT_EQ(odd[5], 0x85);
    // Four data bytes pad to 16, hence length 10 here; with the indicator of DO'87 it would be 11.
    EXPECT_EQ(odd[6], 0x10);
    // Short body "01 AB" is one data byte; "02 AB" is refused.
    Bytes one = c.protect(unhex("00D6000001AB"));
    EXPECT_EQ(test::hex(Bytes(one.begin() + 5, one.begin() + 8)), "871101");
    EXPECT_TRUE(refusedAsInvalidLength(c, unhex("00D6000002AB")));
    // Extended Le alone (00 01 00): DO'97 01 00 and an extended protected command.
    Bytes ext = c.protect(unhex("00B00000000100"));
    // The body length 0E is 14: four bytes of DO'97 plus ten of DO'8E.
    EXPECT_EQ(test::hex(Bytes(ext.begin(), ext.begin() + 7)), "0CB0000000000E");
    EXPECT_EQ(test::hex(Bytes(ext.begin() + 7, ext.begin() + 11)), "97020100");
    EXPECT_EQ(test::hex(Bytes(ext.end() - 2, ext.end())), "0000");
    // No Le in the plain command: no DO'97, still ends with Le 00.
    Bytes noLe = c.protect(unhex("0020000306313233343536"));
    EXPECT_EQ(noLe.back(), 0x00);
    // 1D is 29: 19 bytes of DO'87 plus ten of DO'8E.
    EXPECT_EQ(noLe[4], 0x1D);
    // A protected body of 256 bytes or more switches to the extended form.
    Bytes big = unhex("002A9E9A");
    big.push_back(0xF0);  // 240 data bytes: 257-byte DO'87, 271-byte protected body
    big.insert(big.end(), 0xF0, 0x11);
    Bytes bigP = c.protect(big);
    EXPECT_EQ(bigP[4], 0x00);
    // Nine bytes surround the body: four of header, three of extended Lc and two of Le. Here the
    // whole command is 280 bytes and the body 271.
    EXPECT_EQ((bigP[5] << 8) | bigP[6], static_cast<int>(bigP.size()) - 9);
    EXPECT_EQ(test::hex(Bytes(bigP.end() - 2, bigP.end())), "0000");
}

TEST(SecureChannel, RefusesMalformedCommands) {
    SecureChannel c = vectorChannel();
    // In order: a header cut short, a two-byte body starting with 00, an extended Lc of zero
    // followed by data, too little data for Lc, two bytes left where a short Le takes one, and an
    // extended Lc of 03AA with one byte behind it.
    for (const char* apdu :
         {"00A400", "00B000000001", "00A4000C0000003F00", "00A4000C023F", "00A4000C023F000000", "00D600000003AABB"}) {
        EXPECT_TRUE(refusedAsInvalidLength(c, unhex(apdu))) << apdu;
    }
    // Lc FFD1 agrees with the 65489 bytes that follow, so it is the size that is refused and not a
    // mismatch.
    Bytes tooMuch = unhex("00D60000");
    tooMuch.insert(tooMuch.end(), {0x00, 0xFF, 0xD1});
    tooMuch.insert(tooMuch.end(), 0xFFD1, 0x00);
    EXPECT_TRUE(refusedAsInvalidLength(c, tooMuch));
    SecureChannel shortKey = vectorChannel();
    // The command is the one accepted in the transcript test, so the refusal comes from the MAC
    // key being cut from 32 to 16 bytes.
    shortKey.sessMAC.resize(16);
    EXPECT_TRUE(refusedAsInvalidLength(shortKey, unhex("00A4000C023F0000")));
}

TEST(SecureChannel, UnprotectsDataAndStatus) {
    SecureChannel host = vectorChannel(), card = vectorChannel();
    // 300 bytes make a DO'87 value of 305, which needs a length field of more than one byte.
    const Bytes cert(300, 0x5A);
    auto r = host.unprotect(cardAnswer(card, cert, unhex("9000"), unhex("9000")));
    EXPECT_EQ(test::hex(r.data), test::hex(cert));
    EXPECT_EQ(test::hex(r.sw), "9000");

    r = host.unprotect(cardAnswer(card, unhex("0102"), unhex("9000"), unhex("9000"), 0x85));
    EXPECT_EQ(test::hex(r.data), "0102");

    // DO'99 carries the status when the outer status is 90 00.
    r = host.unprotect(cardAnswer(card, {}, unhex("6A82"), unhex("9000")));
    EXPECT_TRUE(r.data.empty());
    EXPECT_EQ(test::hex(r.sw), "6A82");

    // Status only, not 90 00: returned as it is.
    r = host.unprotect(unhex("6982"));
    // The bare status also used up a counter step on the host, so the card must take one too
    // before the counters are compared.
    card.incrementSSC();
    EXPECT_EQ(test::hex(r.sw), "6982");
    EXPECT_EQ(host.ssc, card.ssc);
}

TEST(SecureChannel, RefusesTamperedOrMalformedResponses) {
    using K = CardError::Kind;
    const auto mac = K::macVerificationFailed;
    struct Case {
        const char* name;
        std::function<Bytes(SecureChannel&)> answer;
        K expected;
    };
    const Case cases[] = {
        {"bare 9000",
         [](SecureChannel& c) {
             c.incrementSSC();
             return unhex("9000");
         },
         mac},
        {"flipped MAC bit",
         [](SecureChannel& c) {
             Bytes a = cardAnswer(c, unhex("AA"), unhex("9000"), unhex("9000"));
             // The last two bytes are the outer status, so this is the final byte of the MAC.
             a[a.size() - 3] ^= 0x01;
             return a;
         },
         mac},
        {"flipped data bit",
         [](SecureChannel& c) {
             Bytes a = cardAnswer(c, unhex("AA"), unhex("9000"), unhex("9000"));
             // Bytes 0 to 2 are tag, length and indicator, so index 4 is the second byte of
             // ciphertext.
             a[4] ^= 0x01;
             return a;
         },
         mac},
        {"DO'99 contradicts outer status",
         [](SecureChannel& c) { return cardAnswer(c, {}, unhex("6982"), unhex("6A80")); }, mac},
        {"wrong counter",
         [](SecureChannel& c) {
             // cardAnswer() steps again, so its MAC uses start plus two while the host expects
             // start plus one.
             c.incrementSSC();
             return cardAnswer(c, {}, unhex("9000"), unhex("9000"));
         },
         mac},
        {"objects out of order",
         [](SecureChannel& c) {
             c.incrementSSC();
             return unhex("8E080000000000000000990290009000");
         },
         mac},
        {"DO'99 of three bytes",
         [](SecureChannel& c) {
             c.incrementSSC();
             return unhex("99039000008E0800000000000000009000");
         },
         mac},
        {"value past the end",
         [](SecureChannel& c) {
             c.incrementSSC();
             // After the outer status is taken off, 99 02 90 remains: two bytes announced, one
             // present.
             return unhex("9902909000");
         },
         mac},
        {"bad length form",
         [](SecureChannel& c) {
             c.incrementSSC();
             // Length byte 84 announces four more length bytes and none follow. This unreadable
             // length gives signFailed, not the MAC error of the other malformed answers.
             return unhex("99849000");
         },
         K::signFailed},
        {"response of one byte", [](SecureChannel&) { return unhex("90"); }, K::cardNotResponding},
    };
    for (const auto& tc : cases) {
        // A new pair for each case keeps counter steps from one case out of the next.
        SecureChannel host = vectorChannel(), card = vectorChannel();
        Bytes answer = tc.answer(card);
        EXPECT_EQ(cardErrorOf([&] { host.unprotect(answer); }), tc.expected) << tc.name;
    }
}

TEST(SecureChannel, RefusesBadPaddingInsideAValidMAC) {
    // A correctly MACed DO'87 whose indicator is not 01, and one whose plaintext lacks the 80 marker.
    for (int variant = 0; variant < 2; ++variant) {
        SecureChannel host = vectorChannel(), card = vectorChannel();
        const Bytes counter = card.incrementSSC();
        // Each variant breaks one thing. Sixteen bytes of 80 end in a valid marker, so variant 0
        // fails on its indicator alone; sixteen zeros have no marker at all. Both must give the
        // same error kind as a wrong MAC.
        Bytes plain(16, variant == 0 ? 0x80 : 0x00);
        Bytes value{static_cast<std::uint8_t>(variant == 0 ? 0x02 : 0x01)};
        append(value, card.aesENC.cbcEncrypt(plain, card.aesENC.encryptBlock(counter)));
        Bytes body = SecureChannel::encodeTLV(0x87, value);
        append(body, SecureChannel::encodeTLV(0x99, unhex("9000")));
        Bytes macInput = counter;
        append(macInput, body);
        macInput.push_back(0x80);
        while (macInput.size() % 16) macInput.push_back(0);
        Bytes m = AES::cmac(card.sessMAC, macInput);
        m.resize(8);
        append(body, SecureChannel::encodeTLV(0x8E, m));
        append(body, unhex("9000"));
        EXPECT_EQ(cardErrorOf([&] { host.unprotect(body); }), CardError::Kind::macVerificationFailed) << variant;
    }
}
