/*
 * Runs both handshakes with fresh random keys and checks what must hold for any keys: message
 * sizes, type bytes, matching channels and the failure kind for each sort of bad input. In each
 * run the computer makes an offer, the phone answers it, and the computer's finish turns the
 * answer into a channel and, when pairing, a code. The refusal tests take one good message and
 * damage it in a single place, so the expected kind shows which check caught it. Finishing leaves
 * the computer's object unchanged, so one offer serves many attempts.
 */
#include "phone/PhoneSignerComputerHandshake.hpp"
#include "phone/PhoneSignerComputerPairing.hpp"
#include "phone/PhoneSignerHandshakeFailure.hpp"
#include "phone/PhoneSignerKeySchedule.hpp"
#include "phone/PhoneSignerPhoneHandshake.hpp"

#include "VelmoraKit/phone/PhonePeers.hpp"

#include <gtest/gtest.h>

using namespace velmora;
using namespace velmora::test;
using HF = PhoneSignerHandshakeFailure::Kind;
namespace Phone = PhoneSignerPhoneHandshake;

namespace {

// Sends one message each way, which shows that each end's sending key is the other's receiving
// key. Both channels move on, so they must be in step when passed in.
void expectInteroperate(PhoneSignerChannel& computer, PhoneSignerChannel& phone) {
    const auto hello = PhoneSignerMessage::hello("computer", 1);
    EXPECT_EQ(phone.open(computer.seal(hello)), hello);
    const auto identity = PhoneSignerMessage::identity(Bytes{0x30, 0x00}, "phone");
    EXPECT_EQ(computer.open(phone.seal(identity)), identity);
}

// Works on its own copy, so the good message can be reused. The index is not checked and must lie
// inside the message.
Bytes with(Bytes b, std::size_t at, std::uint8_t value) {
    b[at] = value;
    return b;
}

}  // namespace

TEST(PhoneSignerHandshake, ReconnectEstablishesOneChannel) {
    const PhoneSignerIdentityKey computer, phone, other;
    PhoneSignerComputerHandshake handshake(computer, phone.publicKey());
    // 82 is one type byte, a 33-byte point and 48 sealed bytes; the answer's 50 is the same start
    // with a 16-byte tag.
    ASSERT_EQ(handshake.offer().size(), 82u);
    EXPECT_EQ(handshake.offer()[0], 0x01);
    EXPECT_FALSE(Phone::isPairingOffer(handshake.offer()));
    // A phone with two paired computers answers the second one's offer and names it.
    auto answered = Phone::answer(handshake.offer(), phone, {other.publicKey(), computer.publicKey()});
    ASSERT_EQ(answered.answer.size(), 50u);
    EXPECT_EQ(answered.answer[0], 0x02);
    EXPECT_EQ(answered.computer, computer.publicKey());
    auto channel = handshake.finish(answered.answer);
    expectInteroperate(*channel, *answered.channel);
    // Fresh ephemeral keys: another run gives another offer and answer.
    PhoneSignerComputerHandshake again(computer, phone.publicKey());
    EXPECT_NE(again.offer(), handshake.offer());
}

// Separates three outcomes: malformed for bytes that can't be parsed, authenticationFailed for
// well-formed bytes that don't verify, and unknownPeer when the other end isn't recognised or says
// so itself.
TEST(PhoneSignerHandshake, ReconnectFailures) {
    const PhoneSignerIdentityKey computer, phone, otherPhone, other;
    const PhoneSignerComputerHandshake handshake(computer, phone.publicKey());
    const Bytes& offer = handshake.offer();
    const auto answer = Phone::answer(offer, phone, {computer.publicKey()}).answer;

    // Phone side.
    EXPECT_EQ(handshakeFailureOf([&] { (void)Phone::answer(offer, phone, {}); }), HF::unknownPeer);
    EXPECT_EQ(handshakeFailureOf([&] { (void)Phone::answer(offer, phone, {other.publicKey()}); }), HF::unknownPeer);
    // The computer is in the list, yet the result isn't unknownPeer: with another phone's key the
    // sealed part doesn't open, so the phone never learns who sent the offer.
    EXPECT_EQ(handshakeFailureOf([&] { (void)Phone::answer(offer, otherPhone, {computer.publicKey()}); }),
              HF::authenticationFailed);  // built for another phone
    Bytes shorter(offer.begin(), offer.end() - 1), longer = offer;
    longer.push_back(0);
    Bytes badPoint = offer;
    std::copy(offCurve.begin(), offCurve.end(), badPoint.begin() + 1);
    // 0x11 is the pairing offer's type and 0x02 the reconnect answer's, so a valid type in the
    // wrong place is refused like any other damage.
    for (const Bytes& bad : {shorter, longer, with(offer, 0, 0x11), with(offer, 0, 0x02), badPoint, Bytes{}})
        EXPECT_EQ(handshakeFailureOf([&] { (void)Phone::answer(bad, phone, {computer.publicKey()}); }), HF::malformed);
    // Byte 60 lies in the sealed part, which starts at 34. The type, length and point still parse,
    // and the change shows up only when the seal is opened.
    EXPECT_EQ(handshakeFailureOf(
                  [&] { (void)Phone::answer(with(offer, 60, offer[60] ^ 0x01), phone, {computer.publicKey()}); }),
              HF::authenticationFailed);

    // Computer side.
    EXPECT_EQ(handshakeFailureOf([&] { (void)handshake.finish(with(answer, 49, answer[49] ^ 0x01)); }),
              HF::authenticationFailed);
    // An answer that starts with 0x0F is the phone's refusal. It counts at any length, here 50, 1
    // and 3 bytes, so the type must be looked at before the length.
    EXPECT_EQ(handshakeFailureOf([&] { (void)handshake.finish(with(answer, 0, 0x0F)); }), HF::unknownPeer);
    EXPECT_EQ(handshakeFailureOf([&] { (void)handshake.finish(Bytes{0x0F}); }), HF::unknownPeer);
    EXPECT_EQ(handshakeFailureOf([&] { (void)handshake.finish(Bytes{0x0F, 0x01, 0x02}); }), HF::unknownPeer);
    Bytes answer49(answer.begin(), answer.end() - 1), answer51 = answer;
    answer51.push_back(0);
    Bytes badEphemeral = answer;
    std::copy(offCurve.begin(), offCurve.end(), badEphemeral.begin() + 1);
    for (const Bytes& bad : {answer49, answer51, with(answer, 0, 0x12), badEphemeral, Bytes{}})
        EXPECT_EQ(handshakeFailureOf([&] { (void)handshake.finish(bad); }), HF::malformed) << hexOf(bad).substr(0, 8);
    // The answer of another run does not confirm this one.
    const PhoneSignerComputerHandshake second(computer, phone.publicKey());
    EXPECT_EQ(handshakeFailureOf([&] { (void)second.finish(answer); }), HF::authenticationFailed);

    // Keys the constructor must turn down: a point off the curve, the 65-byte uncompressed form,
    // 32 bytes, and a key of the right length with the wrong prefix.
    Bytes uncompressed{0x04};
    append(uncompressed, Bytes(64, 1));
    for (const Bytes& bad : {offCurve, uncompressed, Bytes(32, 2), with(phone.publicKey(), 0, 0x04)})
        EXPECT_EQ(handshakeFailureOf([&] { PhoneSignerComputerHandshake h(computer, bad); }), HF::malformed);
}

namespace {

// A pairing answer from a phone that does not clean its name: built from the library's derivations
// with any plaintext.
Bytes craftedPairingAnswer(const PhoneSignerComputerPairing& computer, ByteView plaintext) {
    const PhoneSignerECKey ephemeral;
    const ByteView offer = computer.offer(), point = offer.subspan(1, 33);
    const SecureBytes ee = ephemeral.sharedSecret(point), es = ephemeral.sharedSecret(computer.pairing().computerKey);
    const Bytes transcript = detail::pairingTranscript(offer, ephemeral.publicPoint);
    const SecureBytes k2 = detail::pairingAnswerKey(computer.pairing().secret, ee, es, transcript);
    Bytes answer = ephemeral.publicPoint;
    answer.insert(answer.begin(), 0x12);
    append(answer, phoneSignerSeal(plaintext, k2, detail::zeroNonce, transcript));
    return answer;
}

// The name follows the 33-byte key with no length field and runs to the end of the plaintext.
Bytes keyAndName(const PhoneSignerIdentityKey& phone, const std::string& name) {
    Bytes out = phone.publicKey();
    append(out, bytesOf(name));
    return out;
}

}  // namespace

TEST(PhoneSignerPairing, CodeAndChannelsAgree) {
    const PhoneSignerIdentityKey computerKey, phoneKey;
    const PhoneSignerComputerPairing computer(computerKey, "  Birou\u202E PC \n");
    EXPECT_EQ(computer.pairing().computerName, "Birou PC");
    EXPECT_EQ(computer.pairing().computerKey, computerKey.publicKey());
    EXPECT_EQ(computer.pairing().secret.size(), 16u);
    ASSERT_EQ(computer.offer().size(), 66u);
    EXPECT_TRUE(Phone::isPairingOffer(computer.offer()));

    auto phone = Phone::answerPairing(computer.offer(), phoneKey, computer.pairing(), " Telefonul\u0007 Anei ");
    const auto answer = computer.finish(phone.answer);
    EXPECT_EQ(answer.phoneKey, phoneKey.publicKey());
    EXPECT_EQ(answer.phoneName, "Telefonul Anei");
    EXPECT_EQ(answer.nonce, computer.nonce());
    ASSERT_EQ(answer.code.size(), 6u);
    EXPECT_TRUE(phone.check.accepts(answer.code, answer.nonce));
    expectInteroperate(*answer.channel, *phone.channel);

    // A name with nothing left after cleaning is sent as "-", since the computer refuses an empty
    // one. This second answer to the same offer also shows that an earlier finish doesn't use it
    // up.
    const auto blank = Phone::answerPairing(computer.offer(), phoneKey, computer.pairing(), " \t\n");
    EXPECT_EQ(computer.finish(blank.answer).phoneName, "-");
}

TEST(PhoneSignerPairing, ComputerRefusals) {
    const PhoneSignerIdentityKey computerKey, phoneKey;
    const PhoneSignerComputerPairing computer(computerKey, "PC");

    // A phone that scanned another secret.
    PhoneSignerPairingOffer wrongSecret = computer.pairing();
    wrongSecret.secret[0] ^= 0x01;
    const auto mismatched = Phone::answerPairing(computer.offer(), phoneKey, wrongSecret, "phone");
    EXPECT_EQ(handshakeFailureOf([&] { (void)computer.finish(mismatched.answer); }), HF::authenticationFailed);

    const Bytes good = Phone::answerPairing(computer.offer(), phoneKey, computer.pairing(), "phone").answer;
    EXPECT_EQ(handshakeFailureOf([&] { (void)computer.finish(with(good, good.size() - 1, good.back() ^ 0x80)); }),
              HF::authenticationFailed);
    EXPECT_EQ(handshakeFailureOf([&] { (void)computer.finish(Bytes{0x0F}); }), HF::unknownPeer);
    EXPECT_EQ(handshakeFailureOf([&] { (void)computer.finish(with(good, 0, 0x0F)); }), HF::unknownPeer);
    Bytes badPoint = good;
    std::copy(offCurve.begin(), offCurve.end(), badPoint.begin() + 1);
    // An answer has 83 bytes besides the name: type, point, key and tag. With a name of 1 to 800
    // bytes the valid sizes run from 84 to 883, and the test tries one byte beyond each end.
    Bytes tooLong(884, 0x12);
    for (const Bytes& bad : {Bytes(83, 0x12), tooLong, with(good, 0, 0x02), badPoint, Bytes{}})
        EXPECT_EQ(handshakeFailureOf([&] { (void)computer.finish(bad); }), HF::malformed) << bad.size();

    // What the sealed part carries, from a phone that does not clean its name.
    const std::string a200 = repeated("\u0103", 200);
    EXPECT_EQ(computer.finish(craftedPairingAnswer(computer, keyAndName(phoneKey, a200))).phoneName, a200);
    EXPECT_EQ(computer.finish(craftedPairingAnswer(computer, keyAndName(phoneKey, "x"))).phoneName, "x");
    EXPECT_EQ(computer.finish(craftedPairingAnswer(computer, keyAndName(phoneKey, "\u202E  Ana\u200B "))).phoneName,
              "Ana");  // cleaned on receipt
    // 200 characters of four bytes each: 1 + 33 + 33 + 800 + 16 = 883.
    const Bytes largest = craftedPairingAnswer(computer, keyAndName(phoneKey, repeated("\U0001F600", 200)));
    EXPECT_EQ(largest.size(), 883u);
    EXPECT_NO_THROW((void)computer.finish(largest));
    Bytes offCurveKey = offCurve;
    append(offCurveKey, bytesOf("name"));
    // All of these are sealed correctly. The 201 characters give 485 bytes, within the size range,
    // so the character count has to catch them. The empty name and the 32-byte key fall below 84
    // bytes, and the two broken names are not valid UTF-8.
    for (const Bytes& plaintext : {keyAndName(phoneKey, repeated("\u0103", 201)), keyAndName(phoneKey, ""),
                                   keyAndName(phoneKey, "bad\xFF"), keyAndName(phoneKey, "\xC3"), offCurveKey,
                                   Bytes(phoneKey.publicKey().begin(), phoneKey.publicKey().end() - 1)})
        EXPECT_EQ(handshakeFailureOf([&] { (void)computer.finish(craftedPairingAnswer(computer, plaintext)); }),
                  HF::malformed)
            << hexOf(plaintext);
}

TEST(PhoneSignerPairing, PhoneRefusals) {
    const PhoneSignerIdentityKey computerKey, phoneKey;
    const PhoneSignerComputerPairing computer(computerKey, "PC");
    const Bytes& offer = computer.offer();
    Bytes shorter(offer.begin(), offer.end() - 1), badPoint = offer;
    std::copy(offCurve.begin(), offCurve.end(), badPoint.begin() + 1);
    for (const Bytes& bad : {shorter, with(offer, 0, 0x01), badPoint, Bytes{}})
        EXPECT_EQ(handshakeFailureOf([&] { (void)Phone::answerPairing(bad, phoneKey, computer.pairing(), "p"); }),
                  HF::malformed);
    // The offer is good and the scanned key is bad, so the phone must check the key from the URL
    // as well as the point it receives.
    PhoneSignerPairingOffer scannedBadKey = computer.pairing();
    scannedBadKey.computerKey = offCurve;
    EXPECT_EQ(handshakeFailureOf([&] { (void)Phone::answerPairing(offer, phoneKey, scannedBadKey, "p"); }),
              HF::malformed);
    EXPECT_FALSE(Phone::isPairingOffer(Bytes{}));
    EXPECT_FALSE(Phone::isPairingOffer(Bytes{0x12}));
}

TEST(PhoneSignerPairing, CodeArithmetic) {
    // Fills the MAC up to 32 bytes with a fixed pattern, which must not affect the code: only the
    // first eight bytes count.
    auto codeOf = [](const std::string& first8) {
        return detail::pairingCodeOfMAC(bytesFromHex(first8 + repeated("AB", 24)));
    };
    EXPECT_EQ(codeOf("00000000000F4240"), "000000");  // 1,000,000
    EXPECT_EQ(codeOf("00000000000F423F"), "999999");
    EXPECT_EQ(codeOf("0000000000000007"), "000007");
    EXPECT_EQ(codeOf("FFFFFFFFFFFFFFFF"), "551615");  // 2^64 - 1
    EXPECT_EQ(codeOf("8000000000000000"), "775808");  // 2^63: the integer is unsigned
}

TEST(PhoneSignerPairing, CheckAcceptsOnlyTheRightCodeAndNonce) {
    const PhoneSignerECKey point;
    const Bytes nonce = bytesFromHex("D1D2D3D4D5D6D7D8D9DADBDCDDDEDFE0");
    // A code key whose code has a leading zero, to show that the five-digit form is refused.
    PhoneSignerPairingCheck check{detail::pairingCommitment(point.publicPoint, nonce), point.publicPoint, {}};
    // Tries keys until a code starts with 0, which about one in ten does. The low byte of i fills
    // the key and the high byte goes to position 1, so round 256 differs from round 0 and keys
    // don't repeat before 65536.
    for (int i = 0;; ++i) {
        check.key = SecureBytes(32, static_cast<std::uint8_t>(i));
        check.key[1] = static_cast<std::uint8_t>(i >> 8);
        if (detail::pairingCode(check.key, nonce)[0] == '0') break;
    }
    const std::string code = detail::pairingCode(check.key, nonce);
    EXPECT_TRUE(check.accepts(code, nonce));
    // The five digits have the same numeric value as the code, so this fails if the comparison is
    // made on numbers instead of text.
    EXPECT_FALSE(check.accepts(code.substr(1), nonce));
    EXPECT_FALSE(check.accepts(code + "0", nonce));
    std::string otherDigit = code;
    // Moves one digit up, or 9 down to 8, so the result is still six digits and differs from the
    // code.
    otherDigit[3] = otherDigit[3] == '9' ? '8' : static_cast<char>(otherDigit[3] + 1);
    EXPECT_FALSE(check.accepts(otherDigit, nonce));
    Bytes otherNonce = nonce;
    otherNonce[15] ^= 0x01;
    // The code is correct for this nonce under the same key, so the commitment is the one thing
    // that can refuse it.
    EXPECT_FALSE(check.accepts(detail::pairingCode(check.key, otherNonce), otherNonce));  // commitment
    EXPECT_FALSE(check.accepts(code, otherNonce));
    EXPECT_FALSE(check.accepts(code, {}));
    EXPECT_FALSE(check.accepts("", nonce));
}
