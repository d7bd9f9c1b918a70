/*
 * Tests command encoding, mutual authentication, secure messaging and the certificate, PIN and
 * signing operations of the card class against fake transports. Authentication is made repeatable
 * by replacing the library's random source with a scripted one and by setting the key
 * configuration in the environment before main. Most tests start from a fixture that is already
 * authenticated, queue the card's answers in the order of the coming commands, run one operation
 * and compare the commands, the error and the state of the channel. Keys and the counter advance
 * together on both sides, so a missing or extra answer upsets what follows.
 */
#include "core/CardError.hpp"
#include "core/CommandAPDU.hpp"
#include "core/CosmoXCard.hpp"

#include "Support/TestSupport.hpp"
#include "VelmoraKit/core/FakeCard.hpp"
#include "VelmoraKit/core/FakeSCard.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <deque>
#include <mutex>

using namespace velmora;
using namespace velmora::test;
using test::hex;
using test::unhex;
using velmora::test::FakeSCard;

// ---- Deterministic host randomness for this test program ------------------------------------
namespace {
std::mutex randomMutex;
// Shared by all tests in the process. Bytes that an authentication leaves unread go to the next
// one, so a script has to match what is really drawn.
std::deque<std::uint8_t> scriptedRandom;
}  // namespace

namespace velmora::detail {
// Replaces the library's definition in this test program: scripted bytes first, then real ones.
void authenticationRandom(std::uint8_t* buffer, std::size_t length) {
    std::scoped_lock lock(randomMutex);
    for (std::size_t i = 0; i < length; ++i) {
        // Decided for each byte, so a script shorter than the request is used up first and the
        // rest is filled in.
        if (scriptedRandom.empty()) {
            buffer[i] = static_cast<std::uint8_t>(std::rand());
        } else {
            buffer[i] = scriptedRandom.front();
            scriptedRandom.pop_front();
        }
    }
}
}  // namespace velmora::detail

namespace {

// Every test program that authenticates needs the card profile's configuration; the vectors' test
// values are set before main() unless a test asks for a process without them.
const bool configured = [] {
    if (std::getenv("VELMORA_TEST_WITHOUT_SM_CONFIG") == nullptr) {
        // The last argument 0 keeps a value that is already in the environment.
        setenv("KAVRO_SM_MASTER", kMaster, 0);
        setenv("KAVRO_SM_HOST_SERIAL", kHostSerial, 0);
    }
    return true;
}();

}  // namespace

namespace velmora::test {
void scriptRandom(const std::string& hexBytes) {
    std::scoped_lock lock(randomMutex);
    for (auto b : unhex(hexBytes)) scriptedRandom.push_back(b);
}
}  // namespace velmora::test

namespace {

// Starts a test behind a completed authentication. The fake is declared before the card because
// the card is built from it. The log is cleared at the end, so commands[0] is the first protected
// command of the test.
struct Authenticated {
    std::shared_ptr<FakeCard> fake = std::make_shared<FakeCard>();
    CosmoXCard card{fake};
    Authenticated() {
        scriptRandom(std::string(kRndIFD) + kKIFD);
        card.authenticate();
        fake->commands.clear();
    }
};

// Catches CardError alone; another exception type passes through and fails the test. If nothing is
// thrown, the test is marked as failed and the returned error is a mere placeholder.
CardError cardErrorOf(const std::function<void()>& f) {
    try {
        f();
    } catch (const CardError& e) {
        return e;
    }
    ADD_FAILURE() << "no CardError";
    return CardError::noCard();
}

// The header and, for commands without data, the DO'97 of a protected command.
std::string headerOf(const Bytes& protectedCommand) {
    // CLA, INS, P1 and P2; the command must have at least these four bytes.
    return hex(Bytes(protectedCommand.begin(), protectedCommand.begin() + 4));
}

}  // namespace

// The four short cases at their limits, and lengths only the extended form could carry: those are
// refused, never cut to one byte (Lc 256 would travel as 00, Le 257 as 01).
TEST(CommandAPDU, EncodesShortCasesAndRefusesLengthsThatDoNotFit) {
    const SecureBytes max(255, 0xAB);
    struct Case {
        SecureBytes data;
        std::optional<std::size_t> le;
        std::string encoded;
    };
    // Le 256 is written as 00, and the last row fills the data field to its limit of 255 bytes.
    const Case encodes[] = {
        {{}, {}, "00A40000"},
        {{}, 1, "00A4000001"},
        {{}, 256, "00A4000000"},
        {{0x3F, 0x00}, {}, "00A40000023F00"},
        {{0x3F, 0x00}, 256, "00A40000023F0000"},
        {max, 255, "00A40000FF" + hex(max) + "FF"},
    };
    for (const Case& c : encodes) {
        EXPECT_EQ(hex(CommandAPDU{0x00, 0xA4, 0x00, 0x00, c.data, c.le}.encoded()), c.encoded);
    }
    // Le 0 is refused as well: written as a byte it would be 00, which means 256.
    const std::pair<CommandAPDU, std::string> refused[] = {
        {{0x00, 0xA4, 0x00, 0x00, SecureBytes(256, 0xAB), {}}, "APDU data longer than 255 bytes"},
        {{0x00, 0xA4, 0x00, 0x00, SecureBytes(65535, 0xAB), 256}, "APDU data longer than 255 bytes"},
        {{0x00, 0xB0, 0x00, 0x00, {}, 0}, "APDU Le outside 1-256"},
        {{0x00, 0xB0, 0x00, 0x00, {}, 257}, "APDU Le outside 1-256"},
        {{0x00, 0xB0, 0x00, 0x00, {0x01}, 65536}, "APDU Le outside 1-256"},
    };
    for (const auto& [command, text] : refused) {
        const CardError e = cardErrorOf([&] { (void)command.encoded(); });
        EXPECT_EQ(e.kind(), CardError::Kind::signFailed);
        EXPECT_EQ(e.text(), text);
    }
}

TEST(CosmoXCard, AuthenticationReproducesTheCrossCheckTranscript) {
    auto fake = std::make_shared<FakeCard>();
    CosmoXCard card(fake);
    scriptRandom(std::string(kRndIFD) + kKIFD);
    card.authenticate();

    ASSERT_EQ(fake->commands.size(), 9u);
    // The two neighbouring literals near the end join into one command with 9 data bytes, so the
    // array has eight entries. The ninth command is compared separately because its cryptogram and
    // MAC are computed values.
    const char* expected[] = {
        "00A4040010A000000077030C60000000FE0000050000",
        "00A4000C023F0000",
        "00A4020402D00300",
        "00B0000012",
        "00A4020402D00400",
        "00B0000010",
        "0022C1A40980"
        "04FF40108C830104",
        "0084000010",
    };
    for (std::size_t i = 0; i < 8; ++i) EXPECT_EQ(hex(fake->commands[i]), expected[i]) << i;
    EXPECT_EQ(hex(fake->commands[8]), std::string("0082000060") + kHostCryptogram + kHostMAC);

    EXPECT_EQ(hex(card.serialNumber), "101112131415161718191A1B1C1D1E1F");
    EXPECT_EQ(hex(card.randomSeed), kSeed);
    ASSERT_TRUE(card.channel);
    EXPECT_EQ(hex(Bytes(card.channel->sessENC.begin(), card.channel->sessENC.end())), kSessENC);
    EXPECT_EQ(hex(Bytes(card.channel->sessMAC.begin(), card.channel->sessMAC.end())), kSessMAC);
    EXPECT_EQ(hex(card.channel->ssc), kSSC0);

    // The first protected commands and answers of the transcript.
    fake->plainAnswers = {unhex("990290008E08FA4C619678AEABDF9000"), unhex("990263C28E0882E7A31B0EE900789000")};
    card.selectMF();
    // The 32 data bytes (Lc 20) are DO'87 with one encrypted block (19), DO'97 with Le (3) and
    // DO'8E with the MAC (10).
    EXPECT_EQ(hex(fake->commands[9]), "0CA4000C20871101CE073B990EFC4F6DA70209ED248AAB3D9701008E0847C770B909FE59EB00");
    CardError e = cardErrorOf([&] { card.verifyPIN("123456"); });
    EXPECT_EQ(hex(fake->commands[10]), "0C2000031D87110101781655049DD98FB3EC9BA9569E97FB8E086BB57D27ABE6022700");
    EXPECT_EQ(e.kind(), CardError::Kind::wrongPIN);
    EXPECT_EQ(e.remaining(), 2);
}

TEST(CosmoXCard, AuthenticationFailures) {
    {  // EF D003 of 17 bytes: refused before any key is derived or challenge asked.
        auto fake = std::make_shared<FakeCard>();
        fake->plainAnswers.clear();
        // Byte 19 is left out of the series, which makes 17 bytes where the read asks for 18 (Le
        // 12).
        fake->scriptAuthentication("AABB1011121314151617181A1B1C1D1E1F");
        CosmoXCard card(fake);
        EXPECT_EQ(cardErrorOf([&] { card.authenticate(); }).kind(), CardError::Kind::cardNotResponding);
        // Three SELECTs and the read of the short file; nothing after it was sent.
        EXPECT_EQ(fake->commands.size(), 4u);
        EXPECT_FALSE(card.channel);
    }
    {  // A card MAC that does not match.
        auto fake = std::make_shared<FakeCard>();
        // One changed bit in the last answer must be enough, and no channel may be left behind by
        // the failed check.
        fake->plainAnswers.back()[90] ^= 0x01;
        CosmoXCard card(fake);
        scriptRandom(std::string(kRndIFD) + kKIFD);
        EXPECT_EQ(cardErrorOf([&] { card.authenticate(); }).kind(), CardError::Kind::macVerificationFailed);
        EXPECT_FALSE(card.channel);
    }
    {  // A status other than 90 00 in the sequence.
        auto fake = std::make_shared<FakeCard>();
        // The sequence stops at its first SELECT. No random bytes are scripted, since unused ones
        // would be drawn by a later authentication.
        fake->plainAnswers[0] = unhex("6A82");
        CosmoXCard card(fake);
        CardError e = cardErrorOf([&] { card.authenticate(); });
        EXPECT_EQ(e.kind(), CardError::Kind::apduError);
        EXPECT_EQ(e.statusWord(), 0x6A82);
    }
    {  // No transport.
        CosmoXCard card;
        EXPECT_EQ(cardErrorOf([&] { card.authenticate(); }).kind(), CardError::Kind::noCard);
    }
}

TEST(CosmoXCard, ResponseChainingConcatenatesParts) {
    auto fake = std::make_shared<FakeCard>();
    fake->plainAnswers[0] = unhex("AABB6102");
    // Splits the first SELECT's answer in two. Inserting the second part at index 1 keeps the
    // remaining answers in step with their commands.
    fake->plainAnswers.insert(fake->plainAnswers.begin() + 1, unhex("CCDD9000"));
    CosmoXCard card(fake);
    scriptRandom(std::string(kRndIFD) + kKIFD);
    card.authenticate();
    EXPECT_EQ(hex(fake->commands[1]), "00C0000002");
    // A card that never stops answering 61xx gets 64 exchanges, not a 65th.
    auto endless = std::make_shared<FakeCard>();
    // Each answer brings one byte and announces one more. 100 answers are more than the limit of
    // 64, so the limit ends the exchange and not an empty script.
    endless->plainAnswers.assign(100, unhex("016101"));
    CosmoXCard card2(endless);
    EXPECT_EQ(cardErrorOf([&] { card2.authenticate(); }).kind(), CardError::Kind::cardNotResponding);
    EXPECT_EQ(endless->commands.size(), 64u);
}

TEST(CosmoXCard, SecureExchangeStatusAndCounter) {
    Authenticated a;
    // 69 82 without data: returned as the status; counter +2 in total.
    Bytes before = a.card.channel->ssc;
    a.fake->bare("6982");
    CardResponse r = a.card.transmitSecure(unhex("00A4020402000100"));
    EXPECT_EQ(r.sw, 0x6982);
    // Used only for its counter arithmetic, hence the empty keys: one step for the command and one
    // for the answer, even though a bare status carries no MAC.
    SecureChannel probe = SecureChannel::make({}, {}, before);
    probe.incrementSSC();
    probe.incrementSSC();
    EXPECT_EQ(a.card.channel->ssc, probe.ssc);
    // A bare 90 00 to a protected command fails and drops the channel.
    a.fake->bare("9000");
    EXPECT_EQ(cardErrorOf([&] { a.card.selectMF(); }).kind(), CardError::Kind::macVerificationFailed);
    EXPECT_FALSE(a.card.channel);
    // With the channel gone, a protected command fails at once with a different error; it does not
    // fall back to plain messaging.
    EXPECT_EQ(cardErrorOf([&] { a.card.selectMF(); }).kind(), CardError::Kind::cardNotResponding);
}

TEST(CosmoXCard, TamperedAnswerDropsTheChannel) {
    Authenticated a;
    a.fake->secureAnswers.push_back({toSecure(unhex("01")), unhex("9000")});
    // Corrupt the next answer's MAC through a second double that shares the session.
    struct Corrupt : CardTransport {
        std::shared_ptr<FakeCard> inner;
        std::string readerName() const override { return "x"; }
        void disconnect() noexcept override {}
        Bytes transmit(ByteView apdu) override {
            Bytes r = inner->transmit(apdu);
            // A protected answer ends with the 8-byte MAC and the two status bytes, so the third
            // byte from the end is the last MAC byte.
            r[r.size() - 3] ^= 0xFF;
            return r;
        }
    };
    auto corrupt = std::make_shared<Corrupt>();
    corrupt->inner = a.fake;
    // Only the transport is swapped. The session keys and the counter still agree with the inner
    // fake, so the changed byte is the sole cause of the failure.
    a.card.transport = corrupt;
    EXPECT_EQ(cardErrorOf([&] { a.card.selectMF(); }).kind(), CardError::Kind::macVerificationFailed);
    EXPECT_FALSE(a.card.channel);
}

TEST(CosmoXCard, ReadsTheCertificateInChunks) {
    Authenticated a;
    // The outer length 01 28 is 296, so the certificate has 300 bytes with its 4-byte header.
    Bytes cert = {0x30, 0x82, 0x01, 0x28, 0x30, 0x82, 0x01, 0x10};
    cert.resize(4 + 0x128, 0x77);
    a.fake->ok();  // SELECT MF
    a.fake->ok();  // SELECT generic application
    a.fake->ok();  // SELECT EF 0001
    a.fake->ok(Bytes(cert.begin(), cert.begin() + 16));
    // Starts again at offset 4, so bytes 4 to 15 are read twice. The next chunks begin at 132 (84
    // in hex) and 260 (01 04), and the last one holds the remaining 40 bytes.
    a.fake->ok(Bytes(cert.begin() + 4, cert.begin() + 132));
    a.fake->ok(Bytes(cert.begin() + 132, cert.begin() + 260));
    a.fake->ok(Bytes(cert.begin() + 260, cert.end()));
    EXPECT_EQ(a.card.readCertificate(), cert);
    ASSERT_EQ(a.fake->commands.size(), 7u);
    // READ BINARY headers and Le (DO'97) of the four chunks: 16 at 0, then 128, 128, 40 from offset 4.
    const std::pair<const char*, const char*> reads[] = {
        {"0CB00000", "970110"}, {"0CB00004", "970180"}, {"0CB00084", "970180"}, {"0CB00104", "970128"}};
    for (std::size_t i = 0; i < 4; ++i) {
        // The first three commands are the SELECTs.
        const Bytes& c = a.fake->commands[3 + i];
        EXPECT_EQ(headerOf(c), reads[i].first);
        // Skips the header and Lc. A read has no data to encrypt, so DO'97 comes first in the
        // body.
        EXPECT_EQ(hex(Bytes(c.begin() + 5, c.begin() + 8)), reads[i].second);
    }
}

TEST(CosmoXCard, CertificateFileErrors) {
    {
        Authenticated a;
        for (int i = 0; i < 3; ++i) a.fake->ok();
        // 30 81 is also a SEQUENCE, but this file is accepted only with the two-byte length form
        // 30 82.
        a.fake->ok(unhex("30817F00000000000000000000000000"));
        CardError e = cardErrorOf([&] { a.card.readCertificate(); });
        EXPECT_EQ(e.text(), "Cert file doesn't start with SEQUENCE");
    }
    {  // A short chunk is not stitched into a certificate with a hole.
        Authenticated a;
        for (int i = 0; i < 3; ++i) a.fake->ok();
        // The status is 90 00, yet only 6 of the 16 bytes asked for come back.
        a.fake->ok(unhex("308201003082"));
        EXPECT_EQ(cardErrorOf([&] { a.card.readCertificate(); }).kind(), CardError::Kind::cardNotResponding);
    }
    {  // A length beyond what 15 offset bits address is refused before reading on.
        Authenticated a;
        for (int i = 0; i < 3; ++i) a.fake->ok();
        // FF F0 is 65520, while 15 bits reach no further than 32767. The four commands are three
        // SELECTs and the first read.
        a.fake->ok(unhex("3082FFF0308200000000000000000000"));
        EXPECT_EQ(cardErrorOf([&] { a.card.readCertificate(); }).kind(), CardError::Kind::signFailed);
        EXPECT_EQ(a.fake->commands.size(), 4u);
    }
    {  // A chunk status other than 90 00.
        Authenticated a;
        for (int i = 0; i < 3; ++i) a.fake->ok();
        a.fake->status("6B00");
        EXPECT_EQ(cardErrorOf([&] { a.card.readCertificate(); }).statusWord(), 0x6B00);
    }
}

TEST(CosmoXCard, PINVerificationOutcomes) {
    struct Case {
        const char* status;
        CardError::Kind kind;
        int remaining;
        std::uint16_t sw;
    };
    // The tries left come from the last digit, whether the status is 63C2 or 6302. Just the 6984
    // row keeps its status word in the error; the wrong-PIN and blocked kinds report 0 there.
    const Case cases[] = {
        {"63C2", CardError::Kind::wrongPIN, 2, 0},       {"6302", CardError::Kind::wrongPIN, 2, 0},
        {"63C0", CardError::Kind::wrongPIN, 0, 0},       {"6983", CardError::Kind::pinBlocked, 0, 0},
        {"6984", CardError::Kind::apduError, 0, 0x6984},
    };
    for (const auto& c : cases) {
        Authenticated a;
        a.fake->status(c.status);
        CardError e = cardErrorOf([&] { a.card.verifyPIN("1234"); });
        EXPECT_EQ(e.kind(), c.kind) << c.status;
        EXPECT_EQ(e.remaining(), c.remaining) << c.status;
        EXPECT_EQ(e.statusWord(), c.sw) << c.status;
        // 29 bytes: DO'87 with tag, length, padding indicator and one 16-byte block (19), then
        // DO'8E (10).
        EXPECT_EQ(a.fake->commands[0][4], 0x1D) << "one encrypted block for a 4-byte PIN";
    }
    Authenticated a;
    a.fake->ok();
    EXPECT_NO_THROW(a.card.verifyPIN("12345678"));
    // The third PIN has eight characters but nine bytes in UTF-8, so it is refused: the limit
    // counts bytes. Its literal is split because the digits 45678 would otherwise be read as part
    // of the \xA9 escape.
    for (const char* bad : {"123", "123456789",
                            "12\xC3\xA9"
                            "45678"}) {
        EXPECT_EQ(cardErrorOf([&] { a.card.verifyPIN(bad); }).text(), "PIN must be 4-8 characters") << bad;
    }
    // The one command is the accepted eight-digit PIN from above.
    EXPECT_EQ(a.fake->commands.size(), 1u) << "length errors send nothing";
}

TEST(CosmoXCard, SignsAndPreparesForSigning) {
    Authenticated a;
    a.fake->ok();                  // MSE SET
    a.fake->ok(Bytes(256, 0xAB));  // INTERNAL AUTHENTICATE
    // The 19-byte DigestInfo prefix for SHA-256; the resize adds a 32-byte digest to make 51.
    Bytes digestInfo = unhex("3031300D060960864801650304020105000420");
    digestInfo.resize(51, 0x11);
    EXPECT_EQ(a.card.sign(digestInfo), Bytes(256, 0xAB));
    EXPECT_EQ(headerOf(a.fake->commands[0]), "0C2241A4");
    EXPECT_EQ(headerOf(a.fake->commands[1]), "0C880000");
    // 256 bytes are one more than the data field of a short command can hold.
    EXPECT_EQ(cardErrorOf([&] { a.card.sign(Bytes(256, 1)); }).kind(), CardError::Kind::signFailed);

    // A protected 90 00 without data is no signature: never an empty one.
    a.fake->ok();  // MSE SET
    a.fake->ok();  // INTERNAL AUTHENTICATE, success without data
    EXPECT_EQ(cardErrorOf([&] { a.card.sign(digestInfo); }).kind(), CardError::Kind::cardNotResponding);

    // The expected fingerprint is compared without regard to case; another certificate is refused.
    Bytes cert = {0x30, 0x82, 0x00, 0x08, 0x30, 0x82, 0x00, 0x04, 1, 2, 3, 4};
    std::string fingerprint = hex(sha1(cert));
    for (auto& ch : fingerprint) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    for (bool same : {true, false}) {
        Authenticated b;
        for (int i = 0; i < 5; ++i) b.fake->ok();  // MF, ADF, MF, ADF, EF 0001
        b.fake->ok(Bytes(cert.begin(), cert.end()));
        b.fake->secureAnswers.back().data.resize(12);
        // header read asks 16 bytes: answer with exactly 16 (padding after the certificate)
        b.fake->secureAnswers.back().data.resize(16, 0xFF);
        // The header's length limits this read to bytes 4 to 11, so the FF padding does not get
        // into the returned certificate or its fingerprint.
        b.fake->ok(Bytes(cert.begin() + 4, cert.end()));
        b.fake->ok();  // ADF
        b.fake->ok();  // VERIFY
        if (same) {
            EXPECT_EQ(b.card.prepareForSigning("1234", fingerprint), cert);
        } else {
            // Forty zeros have the length of a SHA-1 in hex, so the refusal comes from the
            // comparison and not from the format.
            EXPECT_EQ(cardErrorOf([&] { b.card.prepareForSigning("1234", std::string(40, '0')); }).kind(),
                      CardError::Kind::cardChanged);
        }
    }
}

TEST(CosmoXCard, TwoAuthenticationsStartAFreshSession) {
    auto fake = std::make_shared<FakeCard>();
    CosmoXCard card(fake);
    scriptRandom(std::string(kRndIFD) + kKIFD);
    card.authenticate();
    fake->ok();
    card.selectMF();
    // Both the card's answers and the host's random bytes are queued again. With the same input
    // the counter must return to its first value, although the SELECT in between had moved it on.
    fake->scriptAuthentication();
    scriptRandom(std::string(kRndIFD) + kKIFD);
    card.authenticate();
    EXPECT_EQ(hex(card.channel->ssc), kSSC0);
    EXPECT_EQ(hex(fake->commands.back()).substr(0, 10), "0082000060");
}

// A new connection never inherits the previous connection's secure channel.
TEST(CosmoXCard, ConnectDropsThePreviousChannel) {
    Authenticated a;
    ASSERT_TRUE(a.card.channel);
    // One script serves the whole process, so it is reset before use and again at the end to leave
    // nothing for other tests.
    FakeSCard& pcsc = FakeSCard::script();
    pcsc.reset();
    // Calls must arrive in the order listed. Two contexts are established: one is released before
    // the connection is made, the other after the disconnect.
    for (const char* call : {"establish", "establish"}) pcsc.expect({call});
    // The reader list is a multi-string: the name R, its terminating zero and one more zero that
    // ends the list.
    pcsc.expect({"list", 0, unhex("520000")});
    pcsc.expect({"state R", 0, {}, 0x20});
    pcsc.expect({"release"});
    pcsc.expect({"connect R"});
    a.card.connect();
    EXPECT_FALSE(a.card.channel);
    EXPECT_EQ(a.card.readerName(), "R");
    // The new connection has not been authenticated, so protected commands are refused until it
    // is.
    EXPECT_EQ(cardErrorOf([&] { a.card.selectMF(); }).kind(), CardError::Kind::cardNotResponding);
    pcsc.expect({"disconnect"});
    pcsc.expect({"release"});
    a.card.disconnect();
    EXPECT_TRUE(pcsc.done());
    pcsc.reset();
}

TEST(CosmoXCard, DisconnectIsSafeToRepeat) {
    Authenticated a;
    a.card.disconnect();
    EXPECT_TRUE(a.fake->disconnected);
    EXPECT_FALSE(a.card.transport);
    EXPECT_FALSE(a.card.channel);
    // The transport is already gone here, and the object below never had one; both calls must do
    // nothing.
    a.card.disconnect();
    CosmoXCard none;
    none.disconnect();
    EXPECT_EQ(none.readerName(), std::nullopt);
}

TEST(SecureMessagingConfiguration, ParsesExactHexOnly) {
    EXPECT_TRUE(SecureMessagingConfiguration::parse(kMaster, kHostSerial));
    EXPECT_FALSE(SecureMessagingConfiguration::parse(nullptr, kHostSerial));
    EXPECT_FALSE(SecureMessagingConfiguration::parse(kMaster, nullptr));
    // One byte short; the next line has the right length but a character that is not hex.
    EXPECT_FALSE(SecureMessagingConfiguration::parse(kMaster, "01020304050607"));
    EXPECT_FALSE(SecureMessagingConfiguration::parse(kMaster, "010203040506070G"));
    EXPECT_FALSE(SecureMessagingConfiguration::parse("00", kHostSerial));
}

// Runs in a child process started without the configuration (see the next test).
TEST(SecureMessagingConfigurationChild, MissingConfigurationFailsBeforeAnyAPDU) {
    if (std::getenv("VELMORA_TEST_WITHOUT_SM_CONFIG") == nullptr) GTEST_SKIP() << "runs in a child process";
    auto fake = std::make_shared<FakeCard>();
    CosmoXCard card(fake);
    CardError e = cardErrorOf([&] { card.authenticate(); });
    EXPECT_EQ(e.kind(), CardError::Kind::signFailed);
    EXPECT_NE(e.text().find("KAVRO_SM_MASTER"), std::string::npos);
    EXPECT_TRUE(fake->commands.empty());
}

TEST(SecureMessagingConfiguration, MissingConfigurationFailsBeforeAnyAPDU) {
    // A malformed master value next to a valid serial has to fail just like two missing variables.
    for (const auto& env : std::vector<std::map<std::string, std::optional<std::string>>>{
             {{"KAVRO_SM_MASTER", std::nullopt}, {"KAVRO_SM_HOST_SERIAL", std::nullopt}},
             {{"KAVRO_SM_MASTER", std::string("zz")}, {"KAVRO_SM_HOST_SERIAL", std::string(kHostSerial)}}}) {
        test::ProcessOptions options;
        options.env = env;
        // Does two things in the child: it lets the child test run instead of being skipped, and
        // it stops the initializer above from filling in the variables.
        options.env["VELMORA_TEST_WITHOUT_SM_CONFIG"] = "1";
        // Starts this same program again. The filter leaves out the present test, so the child
        // does not start children of its own.
        auto r = test::run({"/proc/self/exe", "--gtest_filter=SecureMessagingConfigurationChild.*"}, options);
        EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
        // A skipped test also exits with 0, so the summary line is what proves that the child test
        // really ran.
        EXPECT_NE(r.out.find("[  PASSED  ] 1 test"), std::string::npos) << r.out;
    }
}
