/*
 * Checks the phone signer's cryptography from single keys up to the two-way record channel. Key
 * agreement, HKDF and HMAC are compared with the openssl command line, and the AEAD wrappers with
 * python3-cryptography, so an error shared by both of our own ends would still show. The channel
 * tests pair a computer and a phone over the same key material and transcript; what one seals the
 * other opens, provided the records are opened in the order they were sealed. Bad input is judged
 * by its kind of failure and by whether the counters moved. The last test covers the fatal path,
 * which ends the process.
 */
#include "phone/PhoneSignerChannel.hpp"
#include "phone/PhoneSignerECKey.hpp"
#include "phone/PhoneSignerHandshakeFailure.hpp"
#include "phone/PhoneSignerIdentityKey.hpp"
#include "phone/PhoneSignerKeySchedule.hpp"

#include "core/DER.hpp"
#include "core/VmLog.hpp"
#include "VelmoraKit/phone/PhonePeers.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <random>
#include <thread>

using namespace velmora;
using namespace velmora::test;
using HF = PhoneSignerHandshakeFailure::Kind;

namespace {

// The bytes travel to python as hex on standard input. encodebytes breaks the base64 into lines
// and ends with a newline of its own, so end='' keeps a blank line from appearing before the END
// marker.
std::string pem(const std::string& label, ByteView der) {
    return "-----BEGIN " + label + "-----\n" +
           python("import base64,sys;print(base64.encodebytes(bytes.fromhex(sys.stdin.read())).decode(),end='')",
                  hexOf(der)) +
           "-----END " + label + "-----\n";
}

// SEC1 private key and SubjectPublicKeyInfo for the openssl command line (P-256, compressed point).
Bytes ecPrivateKeyDER(const PhoneSignerECKey& key) {
    // Already a complete DER element with tag and length, so it goes into its 0xA0 wrapper
    // unchanged.
    const Bytes curve = bytesFromHex("06082A8648CE3D030107");
    // A BIT STRING starts with the number of unused bits, which is zero because the point fills
    // whole bytes.
    Bytes point{0x00};
    append(point, key.publicPoint);
    // The structure's version, INTEGER 1, has to come before the scalar.
    Bytes body = DER::encodeTLV(0x02, Bytes{0x01});
    append(body, DER::encodeTLV(0x04, key.rawRepresentation));
    // The curve and the public point are optional fields told apart by their explicit tags, [0]
    // and [1].
    append(body, DER::encodeTLV(0xA0, curve));
    append(body, DER::encodeTLV(0xA1, DER::encodeTLV(0x03, point)));
    return DER::encodeTLV(0x30, body);
}

// The point is wrapped as given: a compressed point of 33 bytes becomes 34 bytes of BIT STRING
// content with the unused-bits byte in front.
Bytes publicKeyDER(ByteView point) {
    Bytes algorithm = bytesFromHex("06072A8648CE3D0201");
    append(algorithm, bytesFromHex("06082A8648CE3D030107"));
    Bytes bits{0x00};
    append(bits, point);
    Bytes body = DER::encodeTLV(0x30, algorithm);
    append(body, DER::encodeTLV(0x03, bits));
    return DER::encodeTLV(0x30, body);
}

// Brings openssl's output into the form hexOf gives: "0a:1B" and a newline become "0A1B".
std::string withoutColons(std::string text) {
    std::erase_if(text, [](char c) { return c == ':' || c == '\n' || c == ' '; });
    // The cast matters because toupper is undefined for negative char values.
    for (auto& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

}  // namespace

TEST(PhoneSignerKeys, ScalarsAndPoints) {
    const PhoneSignerECKey fresh;
    ASSERT_EQ(fresh.rawRepresentation.size(), 32u);
    ASSERT_EQ(fresh.publicPoint.size(), 33u);
    // The first byte of a compressed point gives the parity of y: 0x02 for even, 0x03 for odd.
    EXPECT_TRUE(fresh.publicPoint[0] == 0x02 || fresh.publicPoint[0] == 0x03);
    // The scalar alone is enough to restore a key, since the point is computed from it.
    EXPECT_EQ(PhoneSignerECKey::fromRawRepresentation(fresh.rawRepresentation).publicPoint, fresh.publicPoint);
    EXPECT_NE(PhoneSignerECKey().publicPoint, fresh.publicPoint);

    // Valid scalars run from 1 to the group order minus 1, so the order itself must fail and the
    // value just below it must pass.
    const Bytes order = bytesFromHex("FFFFFFFF00000000FFFFFFFFFFFFFFFFBCE6FAADA7179E84F3B9CAC2FC632551");
    Bytes belowOrder = order;
    // The last byte goes from 0x51 to 0x50, so there is no borrow to carry.
    belowOrder.back() -= 1;
    // One byte too short, one too long, zero, the order itself, and a value above the order.
    for (const Bytes& bad : {Bytes(31, 1), Bytes(33, 1), Bytes(32, 0), order, Bytes(32, 0xFF)})
        EXPECT_EQ(handshakeFailureOf([&] { (void)PhoneSignerECKey::fromRawRepresentation(bad); }), HF::malformed)
            << hexOf(bad);
    EXPECT_NO_THROW((void)PhoneSignerECKey::fromRawRepresentation(belowOrder));

    for (const Bytes& bad : {Bytes(31, 1), Bytes(33, 1), Bytes(32, 0)})
        EXPECT_EQ(handshakeFailureOf([&] { (void)PhoneSignerIdentityKey::fromRawRepresentation(bad); }), HF::malformed);
    const PhoneSignerIdentityKey identity;
    const auto restored = PhoneSignerIdentityKey::fromRawRepresentation(identity.rawRepresentation());
    EXPECT_EQ(restored.publicKey(), identity.publicKey());
    EXPECT_EQ(restored.publicKey().size(), 33u);
}

TEST(PhoneSignerKeys, AgreementChecksThePeerPoint) {
    const PhoneSignerECKey a, b;
    // Either side combines its own scalar with the other's point, and both must reach the same
    // secret.
    EXPECT_EQ(a.sharedSecret(b.publicPoint), b.sharedSecret(a.publicPoint));
    Bytes uncompressed{0x04};
    append(uncompressed, Bytes(64, 0x11));
    Bytes prefix04 = a.publicPoint;
    prefix04[0] = 0x04;
    // An x of 32 bytes 0xFF is larger than the P-256 field prime, so the point fails although its
    // length and prefix are right.
    Bytes beyondField(33, 0xFF);
    beyondField[0] = 0x02;
    // Only compressed points of 33 bytes are taken: the 65-byte form, an 0x04 prefix at compressed
    // length, a zero prefix, an empty point and one of 32 bytes all fail in the same way as a
    // point off the curve.
    for (const Bytes& bad : {uncompressed, prefix04, offCurve, beyondField, Bytes(33, 0), Bytes{}, Bytes(32, 2)})
        EXPECT_EQ(handshakeFailureOf([&] { (void)a.sharedSecret(bad); }), HF::malformed) << hexOf(bad);
}

// The openssl command line recomputes the three primitives the handshakes build on.
TEST(PhoneSignerKeys, OpensslAgreesOnAgreementHKDFAndHMAC) {
    TempDir dir;
    for (int round = 0; round < 3; ++round) {
        const PhoneSignerECKey mine, theirs;
        writeText(dir / "key.pem", pem("EC PRIVATE KEY", ecPrivateKeyDER(mine)));
        writeText(dir / "peer.pem", pem("PUBLIC KEY", publicKeyDER(theirs.publicPoint)));
        // pkeyutl writes the bare agreed secret, so equality also shows that sharedSecret()
        // returns it without hashing it first.
        const auto derived = runChecked({"openssl", "pkeyutl", "-derive", "-inkey", (dir / "key.pem").string(),
                                         "-peerkey", (dir / "peer.pem").string(), "-out", (dir / "secret").string()});
        EXPECT_EQ(hexOf(readFile(dir / "secret")), hexOf(mine.sharedSecret(theirs.publicPoint)));
    }
    // Input key, salt, info and output length. SHA-256 gives 32 bytes a block, so 96, 32 and 64
    // bytes take three, one and two rounds of HKDF's expand step.
    const std::tuple<Bytes, Bytes, std::string, std::size_t> hkdf[] = {
        {randomBytes(128, 1), randomBytes(32, 2), "session", 96},
        {randomBytes(48, 3), randomBytes(32, 4), "m1", 32},
        {randomBytes(112, 5), randomBytes(32, 6), "pair-session", 64},
    };
    for (const auto& [ikm, salt, info, length] : hkdf) {
        const auto out = runChecked({"openssl", "kdf", "-keylen", std::to_string(length), "-kdfopt", "digest:SHA256",
                                     "-kdfopt", "hexkey:" + hexOf(ikm), "-kdfopt", "hexsalt:" + hexOf(salt), "-kdfopt",
                                     "info:" + info, "HKDF"});
        EXPECT_EQ(withoutColons(out.out), hexOf(detail::phoneSignerHKDF(ikm, salt, info, length))) << info;
    }
    // No data, less than one 64-byte hash block, and several blocks.
    for (std::size_t length : {0u, 16u, 200u}) {
        const Bytes key = randomBytes(32, 7), data = randomBytes(length, 8);
        writeFile(dir / "data", data);
        const auto out = runChecked({"openssl", "mac", "-digest", "SHA256", "-macopt", "hexkey:" + hexOf(key), "-in",
                                     (dir / "data").string(), "HMAC"});
        EXPECT_EQ(withoutColons(out.out), hexOf(phoneSignerHMAC(key, data)));
    }
}

TEST(PhoneSignerKeys, AEADWrappers) {
    const Bytes key = randomBytes(32, 1), nonce = randomBytes(12, 2), aad = randomBytes(32, 3);
    // GCM adds a 16-byte tag and no padding, so an empty plaintext seals to the tag alone.
    const Bytes tagOnly = phoneSignerSeal({}, key, nonce, aad);
    EXPECT_EQ(tagOnly.size(), 16u);
    EXPECT_TRUE(phoneSignerOpen(tagOnly, key, nonce, aad).empty());

    const Bytes plaintext = bytesOf("{\"type\":\"cancel\"}");
    const Bytes sealed = phoneSignerSeal(plaintext, key, nonce, aad);
    EXPECT_EQ(sealed.size(), plaintext.size() + 16);
    EXPECT_EQ(phoneSignerOpen(sealed, key, nonce, aad), plaintext);
    // The edges of both parts: the plaintext has 17 bytes, so positions 0 and 16 are the first and
    // last ciphertext bytes, and 17 and 32 those of the tag.
    for (std::size_t at : {std::size_t{0}, plaintext.size() - 1, plaintext.size(), sealed.size() - 1}) {
        Bytes altered = sealed;
        altered[at] ^= 0x01;
        EXPECT_EQ(handshakeFailureOf([&] { (void)phoneSignerOpen(altered, key, nonce, aad); }),
                  HF::authenticationFailed);
    }
    // The additional data is not part of the sealed bytes, yet changing one bit of it must stop
    // them from opening.
    Bytes otherAad = aad;
    otherAad[0] ^= 0x80;
    EXPECT_EQ(handshakeFailureOf([&] { (void)phoneSignerOpen(sealed, key, nonce, otherAad); }),
              HF::authenticationFailed);
    // 15 bytes cannot even hold the tag. This counts as failed authentication and not as
    // malformed.
    EXPECT_EQ(handshakeFailureOf([&] { (void)phoneSignerOpen(Bytes(15), key, nonce, aad); }), HF::authenticationFailed);

    // A wrong key or nonce length is malformed when sealing, authenticationFailed when opening.
    const Bytes nonce11(11), key31(31);
    EXPECT_EQ(handshakeFailureOf([&] { (void)phoneSignerSeal(plaintext, key, nonce11, aad); }), HF::malformed);
    EXPECT_EQ(handshakeFailureOf([&] { (void)phoneSignerSeal(plaintext, key31, nonce, aad); }), HF::malformed);
    EXPECT_EQ(handshakeFailureOf([&] { (void)phoneSignerOpen(sealed, key, nonce11, aad); }), HF::authenticationFailed);
    EXPECT_EQ(handshakeFailureOf([&] { (void)phoneSignerOpen(sealed, key31, nonce, aad); }), HF::authenticationFailed);

    // python3-cryptography opens what we seal and we open what it seals.
    const auto out = python(
        "import sys\n"
        "from cryptography.hazmat.primitives.ciphers.aead import AESGCM\n"
        "k, n, a, s, p = (bytes.fromhex(x) for x in sys.stdin.read().split())\n"
        "print(AESGCM(k).decrypt(n, s, a).hex())\n"
        "print(AESGCM(k).encrypt(n, p, a).hex())\n",
        hexOf(key) + " " + hexOf(nonce) + " " + hexOf(aad) + " " + hexOf(sealed) + " " + hexOf(bytesOf("theirs")));
    // The first line is our sealed text as python opened it, the second is python's own sealed
    // text for us to open.
    std::istringstream lines(out);
    std::string opened, theirs;
    lines >> opened >> theirs;
    EXPECT_EQ(bytesFromHex(opened), plaintext);
    EXPECT_EQ(phoneSignerOpen(bytesFromHex(theirs), key, nonce, aad), bytesOf("theirs"));
}

namespace {

// Both ends get the same material and transcript, and only the role decides which half of the
// material seals and which opens. The two byte strings must stay above the channels, whose
// initialisers read them.
struct ChannelPair {
    Bytes material = randomBytes(64, 11);
    Bytes transcript = randomBytes(32, 12);
    PhoneSignerChannel computer{material, PhoneSignerChannel::Role::computer, transcript};
    PhoneSignerChannel phone{material, PhoneSignerChannel::Role::phone, transcript};
};

// Four zero bytes, then the counter as eight bytes with the highest first: counter 258 (0x0102)
// puts 1 into n[10] and 2 into n[11]. Tests use it to build records by hand for a chosen counter.
Bytes nonceOf(std::uint64_t counter) {
    Bytes n(12, 0);
    for (int i = 0; i < 8; ++i) n[11 - i] = static_cast<std::uint8_t>(counter >> (8 * i));
    return n;
}

}  // namespace

TEST(PhoneSignerChannel, RolesInteroperateInBothDirections) {
    ChannelPair c;
    for (int i = 0; i < 3; ++i) {
        const auto toPhone = PhoneSignerMessage::cancel("c" + std::to_string(i));
        EXPECT_EQ(c.phone.open(c.computer.seal(toPhone)), toPhone);
        const auto toComputer = PhoneSignerMessage::progress("p" + std::to_string(i), PhoneSignerStage::signing);
        EXPECT_EQ(c.computer.open(c.phone.seal(toComputer)), toComputer);
    }
    // The two directions count separately: three rounds give three sent and three received, not
    // six of either.
    EXPECT_EQ(c.computer.sent(), 3u);
    EXPECT_EQ(c.computer.received(), 3u);
    EXPECT_EQ(c.phone.associatedData(), c.transcript);
}

// Records as another implementation reads them: 0x20, then AES-256-GCM under the first half of the
// material for the computer's records, nonce 0 then 1, the transcript as additional data.
TEST(PhoneSignerChannel, RecordLayoutAndNoncesAsPythonReadsThem) {
    ChannelPair c;
    const auto first = PhoneSignerMessage::hello("computer", 1);
    const auto second = PhoneSignerMessage::cancel("AB");
    // p0 is the phone's first record and so has nonce 0, just like r0. That repeats no pair of key
    // and nonce, because the phone seals under the other half of the material.
    const Bytes r0 = c.computer.seal(first), r1 = c.computer.seal(second), p0 = c.phone.seal(second);
    ASSERT_EQ(r0[0], 0x20);
    // One type byte, the ciphertext at the length of the encoded message, and the 16-byte tag. The
    // nonce is not sent; the receiver takes it from its own counter.
    EXPECT_EQ(r0.size(), 1 + first.encoded().size() + 16);
    const auto out = python(
        "import sys\n"
        "from cryptography.hazmat.primitives.ciphers.aead import AESGCM\n"
        "m, t, r0, r1, p0 = (bytes.fromhex(x) for x in sys.stdin.read().split())\n"
        "n = lambda i: bytes(4) + i.to_bytes(8, 'big')\n"
        "print(AESGCM(m[:32]).decrypt(n(0), r0[1:], t).hex())\n"
        "print(AESGCM(m[:32]).decrypt(n(1), r1[1:], t).hex())\n"
        "print(AESGCM(m[32:]).decrypt(n(0), p0[1:], t).hex())\n",
        hexOf(c.material) + " " + hexOf(c.transcript) + " " + hexOf(r0) + " " + hexOf(r1) + " " + hexOf(p0));
    std::istringstream lines(out);
    std::string a, b, p;
    lines >> a >> b >> p;
    EXPECT_EQ(bytesFromHex(a), first.encoded());
    EXPECT_EQ(bytesFromHex(b), second.encoded());
    EXPECT_EQ(bytesFromHex(p), second.encoded());
}

TEST(PhoneSignerChannel, FailuresAndTheCounters) {
    ChannelPair c;
    // The key for the computer's records, so the test can seal as the computer with any counter.
    // It is a view into c.material and not a copy.
    const ByteView computerKey = ByteView(c.material).first(32);
    const Bytes record = c.computer.seal(PhoneSignerMessage::cancel("AB"));
    EXPECT_EQ(c.phone.open(record), PhoneSignerMessage::cancel("AB"));
    // The same record again: it does not open under the next counter, and the counter stays.
    EXPECT_EQ(handshakeFailureOf([&] { (void)c.phone.open(record); }), HF::authenticationFailed);
    EXPECT_EQ(c.phone.received(), 1u);

    // This seal uses up the computer's counter 1, but the phone will refuse the record and keep
    // waiting for 1. From here on the computer is ahead, which is why the following records for
    // the phone are sealed by hand.
    Bytes wrongType = c.computer.seal(PhoneSignerMessage::cancel("x"));
    wrongType[0] = 0x21;
    EXPECT_EQ(handshakeFailureOf([&] { (void)c.phone.open(wrongType); }), HF::malformed);
    // The type byte is right, but 16 bytes are one short of the smallest record, a type byte and a
    // tag.
    EXPECT_EQ(handshakeFailureOf([&] { (void)c.phone.open(Bytes(16, 0x20)); }), HF::malformed);
    EXPECT_EQ(handshakeFailureOf([&] { (void)c.phone.open(Bytes{}); }), HF::malformed);
    EXPECT_EQ(c.phone.received(), 1u);

    // A record that opens (counter 1) but holds no message: the decoder's failure, and it counts.
    Bytes empty{0x20};
    // The phone has opened one record so far, so the next one must be sealed with nonce 1.
    append(empty, phoneSignerSeal({}, computerKey, nonceOf(1), c.transcript));
    ASSERT_EQ(empty.size(), 17u);
    // The decoder throws a type of its own and not a handshake failure, so it is caught here
    // directly.
    try {
        (void)c.phone.open(empty);
        ADD_FAILURE() << "opened";
    } catch (const PhoneSignerMessage::CodingFailure& f) {
        EXPECT_EQ(f.kind(), PhoneSignerMessage::CodingFailure::Kind::malformed);
    }
    // The counter follows the decryption and not the decoding. Had it stayed at 1, the next record
    // under nonce 2 would not open.
    EXPECT_EQ(c.phone.received(), 2u);
    Bytes next{0x20};
    append(next, phoneSignerSeal(PhoneSignerMessage::cancel("n").encoded(), computerKey, nonceOf(2), c.transcript));
    EXPECT_EQ(c.phone.open(next), PhoneSignerMessage::cancel("n"));

    // A message too large to encode produces no record and leaves the send counter.
    const auto before = c.phone.sent();
    EXPECT_THROW((void)c.phone.seal(PhoneSignerMessage::signature("x", Bytes(20'000), {})),
                 PhoneSignerMessage::CodingFailure);
    EXPECT_EQ(c.phone.sent(), before);
    // Opening this shows that the failed seal skipped no nonce: the computer still expects the
    // number the phone uses now.
    EXPECT_EQ(c.computer.open(c.phone.seal(PhoneSignerMessage::cancel("after"))), PhoneSignerMessage::cancel("after"));

    // An altered record fails, and the channel cannot be used past it.
    ChannelPair d;
    Bytes altered = d.computer.seal(PhoneSignerMessage::cancel("1"));
    // Index 0 is the type byte, so index 5 lies in the ciphertext and the change is caught by the
    // tag.
    altered[5] ^= 0x04;
    EXPECT_EQ(handshakeFailureOf([&] { (void)d.phone.open(altered); }), HF::authenticationFailed);
    // This record is intact but sealed under counter 1, while the phone still waits for 0. As a
    // failed open never advances the counter, no later record can open either.
    const Bytes later = d.computer.seal(PhoneSignerMessage::cancel("2"));
    EXPECT_EQ(handshakeFailureOf([&] { (void)d.phone.open(later); }), HF::authenticationFailed);
    EXPECT_EQ(d.phone.received(), 0u);
}

// One task seals while another opens, as a session's outbox pump and inbound loop do.
TEST(PhoneSignerChannel, SealsAndOpensConcurrently) {
    ChannelPair c;
    constexpr int count = 300;
    // Sized in advance, so the sending threads assign to existing elements and no vector grows
    // while they run.
    std::vector<Bytes> toPhone(count), toComputer(count);
    std::thread computerSends([&] {
        for (int i = 0; i < count; ++i) toPhone[i] = c.computer.seal(PhoneSignerMessage::cancel(std::to_string(i)));
    });
    std::thread phoneSends([&] {
        for (int i = 0; i < count; ++i) toComputer[i] = c.phone.seal(PhoneSignerMessage::cancel(std::to_string(i)));
    });
    // The opening loops read both vectors, so both senders have to be finished first.
    computerSends.join();
    phoneSends.join();
    // A single thread opens the phone's records in index order, since the counter accepts them in
    // no other.
    std::thread phoneOpens([&] {
        for (int i = 0; i < count; ++i)
            EXPECT_EQ(c.phone.open(toPhone[i]), PhoneSignerMessage::cancel(std::to_string(i)));
    });
    // Runs while the main thread opens records on the same channel object, so its sending and
    // receiving sides are in use at once.
    std::thread computerSealsMore([&] {
        for (int i = 0; i < count; ++i) (void)c.computer.seal(PhoneSignerMessage::cancel("more"));
    });
    for (int i = 0; i < count; ++i)
        EXPECT_EQ(c.computer.open(toComputer[i]), PhoneSignerMessage::cancel(std::to_string(i)));
    phoneOpens.join();
    computerSealsMore.join();
    // 300 records from the first thread and 300 from the second, 600 in all; a lost update of the
    // counter would show here.
    EXPECT_EQ(c.computer.sent(), 2u * count);
    EXPECT_EQ(c.phone.received(), static_cast<std::uint64_t>(count));
}

// A native failure stops the process, but never silently: its one line reaches standard error both
// with the default log sink and with logging switched off, as the programs run.
TEST(PhoneSignerFatalDeathTest, WritesItsLineToStandardErrorThenAborts) {
    // This style runs the test program afresh for the child process instead of continuing from a
    // fork, which suits a program that may have other threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The text is matched as a regular expression against what the dying process wrote to standard
    // error.
    EXPECT_DEATH(detail::phoneSignerFatal("record counter exhausted"),
                 "phone signer: record counter exhausted; stopping\n");
    // The statement runs in the child process only, so the empty sink set there does not affect
    // the tests that follow.
    EXPECT_DEATH(
        {
            VmLog::setSink({});
            detail::phoneSignerFatal("HMAC-SHA256 failed");
        },
        "phone signer: HMAC-SHA256 failed; stopping\n");
}
