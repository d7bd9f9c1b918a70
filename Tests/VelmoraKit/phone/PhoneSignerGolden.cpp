// Replays the phone-signer cross-check values (both handshakes, the pairing code, the first records,
// the pairing URL and the JSON forms) through the draw seam: this program defines the phone
// signer's source of fresh values itself (ScriptedDraws.cpp), so every key and random byte is the
// table's.
#include "core/Base64.hpp"
#include "phone/PhoneSignerChannel.hpp"
#include "phone/PhoneSignerComputerHandshake.hpp"
#include "phone/PhoneSignerComputerPairing.hpp"
#include "phone/PhoneSignerKeySchedule.hpp"
#include "phone/PhoneSignerMessage.hpp"
#include "phone/PhoneSignerPhoneHandshake.hpp"
#include "phone/PhoneSignerPhoneSession.hpp"
#include "phone/PhoneSignerLinkFailure.hpp"
#include "phone/PhoneSignerRecordQueue.hpp"

#include "Support/TestSupport.hpp"
#include "VelmoraKit/phone/PhoneSessionPeers.hpp"
#include "VelmoraKit/phone/ScriptedDraws.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <thread>

using namespace velmora;
using detail::PhoneSignerDraw;
using test::pendingDraws;
using test::unhex;

namespace {

std::string hex(ByteView bytes) { return hexString(bytes); }
// Queues one draw of the given kind. Calls add up rather than replace each other, so a test can
// script several values in a row, but all of them must be queued before the code that draws them
// runs.
void script(PhoneSignerDraw what, const std::string& hexBytes) { test::scriptDraws({{what, unhex(hexBytes)}}); }

// ---- The table's values -----------------------------------------------------------------------
const std::string computerScalar = "0102030405060708090A0B0C0D0E0F101112131415161718191A1B1C1D1E1F20";
// Public keys here are compressed points of 33 bytes: one prefix byte, 02 or 03, and a 32-byte
// coordinate.
const std::string computerPublic = "02515C3D6EB9E396B904D3FECA7F54FDCD0CC1E997BF375DCA515AD0A6C3B4035F";
const std::string phoneScalar = "2122232425262728292A2B2C2D2E2F303132333435363738393A3B3C3D3E3F40";
const std::string phonePublic = "031F140146BFB1B251F84F4DDBE0D4CDCFD77AFD984A9520E35794021F8312BB9E";
const std::string otherScalar = "1112131415161718191A1B1C1D1E1F202122232425262728292A2B2C2D2E2F30";
const std::string otherPublic = "024C6336E3B8B3DE771B613A1C7A1734834CD69C1A4F5FFECB240C63BC0DDB1574";

// Deliberately untidy: outer spaces, a right-to-left override (U+202E) and a trailing newline. The
// expected URL and messages carry "Birou PC", so these values also pin how names are cleaned
// before they are sent.
const std::string computerName = "  Birou\u202E PC \n";
const std::string phoneName = "Telefonul Anei \u0103";

PhoneSignerIdentityKey identity(const std::string& scalar) {
    return PhoneSignerIdentityKey::fromRawRepresentation(unhex(scalar));
}

// Turns encoded bytes into a string so that a mismatch prints as readable JSON instead of hex.
std::string text(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

// Checks the scalar-to-point step alone. If it fails, the agreements and records below fail as
// well, so look here first.
TEST(PhoneSignerGolden, IdentityKeysFromTheirScalars) {
    EXPECT_EQ(hex(identity(computerScalar).publicKey()), computerPublic);
    EXPECT_EQ(hex(identity(phoneScalar).publicKey()), phonePublic);
    EXPECT_EQ(hex(identity(otherScalar).publicKey()), otherPublic);
}

// ---- Handshake with a paired phone ------------------------------------------------------------
namespace reconnect {
const std::string ephemeralScalar = "4142434445464748494A4B4C4D4E4F505152535455565758595A5B5C5D5E5F60";
const std::string Ec = "03261EFBD3550CF068EF013ED7366BA32F5D6FE557B4B2ABCE8ADE58CBA168A55E";
// In this handshake es joins the computer's ephemeral key with the phone's identity key, and se
// the computer's identity key with the phone's ephemeral one. The pairing values further down use
// the two names the other way round, so they can't be swapped between the namespaces.
const std::string es = "A0BBCCF82F642C46C4B1BDDF265772F3CCA2743908CC4B2C586B13F84ABCE0A7";
const std::string salt1 = "74FB52627C40D186473D7F24B48B0675E254651A4DDF632A14D4ED58E11565B0";
const std::string k1 = "4504117E530A2062038D4C6591BD09818E0682708B3849E0E1C646D4561D389A";
const std::string identityHash = "D284F0626FD0836CE4B1731793FA69059E02668600519365B33C55BD94512735";
// 82 bytes: the type 01, the 33-byte point Ec and 48 sealed bytes, which is the room a 32-byte
// hash and a 16-byte tag take.
const std::string offer =
    "0103261EFBD3550CF068EF013ED7366BA32F5D6FE557B4B2ABCE8ADE58CBA168A55E47DBFA31280189F6E79B7F0A0D1680B7806D6BB279F0"
    "B025EE022661A7E04B328D27FDD49683EC672585C821923C9ACC";
const std::string phoneEphemeralScalar = "6162636465666768696A6B6C6D6E6F707172737475767778797A7B7C7D7E7F80";
const std::string Ep = "03BD5714B9C20400411F1E51DBFF63647F05D1D70B55FC200C6CAD10C2F4614DC1";
const std::string ss = "4FE243908F378AA1C2A69538822E6ED908C3225D8692575507C649901245150A";
const std::string ee = "4A418B195EE7FED6E737803AB53CB8750B71C09335A70B030C70921B221664B7";
const std::string se = "7D0783DBC3F04B176B0EE327E5ADAB9C792DCC78F5AF1D248F6BF0D1AE550C8C";
// The transcript over the offer and Ep. Both channels later report it as their associated data, so
// a change to any offer byte changes how each record is sealed.
const std::string T = "510C1E8701EECF90BCF94CDA724D7D4C404B83C7E1543245EDC60D7B26BE323D";
// 96 bytes of key material, read as three 32-byte parts. The second part is computerSendKey and
// the third is phoneSendKey.
const std::string okm =
    "16137754CDC014EBFB9F6B45C44BE29796F64BEA66E6C63B8C5CDFD12B05031F08A51AE25C8444FD5DEA5FDE4C56144687556AA1F1B956BF"
    "B66CEB656FF8D0001D9919B541592DB3E5C924355CE11021B1151590CCC2A247619F73127668A479";
// 50 bytes: the type 02, the 33-byte point Ep and 16 bytes that confirm the keys. The phone sends
// no identity here because the computer already named the phone it expects.
const std::string answer =
    "0203BD5714B9C20400411F1E51DBFF63647F05D1D70B55FC200C6CAD10C2F4614DC138A9C67E7D7C22A7C77CC2DD880BA9E3";
const std::string computerSendKey = "08A51AE25C8444FD5DEA5FDE4C56144687556AA1F1B956BFB66CEB656FF8D000";
const std::string phoneSendKey = "1D9919B541592DB3E5C924355CE11021B1151590CCC2A247619F73127668A479";
// 63 bytes: the type 20, the 46-byte JSON in encrypted form and a 16-byte tag. The record has no
// room for a nonce or counter, so its value depends on its being the first one the computer seals.
const std::string helloRecord =
    "20EC379703E9898B433E886FD531AEE6896C0476DA58BACF4AE7244058686F6B75E6385B9BD614CD37B1A1DF4E9656CC711F3872467A7C94"
    "78C80B3C36F2CA";
const std::string cancelRecord =
    "20390D357912E4CB231A9DCC11F93EBA9E2ED6DEC7D550CBD997D7E45356C6BBFFC3B91C1F024D276A2E02C7";
const std::string identityRecord =
    "202D67225FD365B62084C035DE5949123F267C9FC016407F1CBD18570055C4399FACF54E79F93B522A76868FAD8CAE231AC99321048EDF98"
    "6E532D76585641";
}  // namespace reconnect

// Checks the key schedule one step at a time, so a failure points to the derivation that changed.
// The handshake test after it compares whole messages and can't tell which step went wrong.
TEST(PhoneSignerGolden, ReconnectDerivations) {
    using namespace reconnect;
    const auto ephemeral = PhoneSignerECKey::fromRawRepresentation(unhex(ephemeralScalar));
    const auto phoneEphemeral = PhoneSignerECKey::fromRawRepresentation(unhex(phoneEphemeralScalar));
    const auto computer = identity(computerScalar), phone = identity(phoneScalar);
    EXPECT_EQ(hex(ephemeral.publicPoint), Ec);
    EXPECT_EQ(hex(phoneEphemeral.publicPoint), Ep);
    // Each agreement from both ends.
    EXPECT_EQ(hex(ephemeral.sharedSecret(unhex(phonePublic))), es);
    EXPECT_EQ(hex(phone.key.sharedSecret(unhex(Ec))), es);
    EXPECT_EQ(hex(computer.key.sharedSecret(unhex(phonePublic))), ss);
    EXPECT_EQ(hex(phone.key.sharedSecret(unhex(computerPublic))), ss);
    EXPECT_EQ(hex(ephemeral.sharedSecret(unhex(Ep))), ee);
    EXPECT_EQ(hex(phoneEphemeral.sharedSecret(unhex(Ec))), ee);
    EXPECT_EQ(hex(computer.key.sharedSecret(unhex(Ep))), se);
    EXPECT_EQ(hex(phoneEphemeral.sharedSecret(unhex(computerPublic))), se);

    // The offer's type byte goes into the salt with Ec, so the salt covers the first 34 bytes of
    // the offer, the part that travels in clear.
    const Bytes type01{0x01};
    EXPECT_EQ(hex(detail::labelledHash({type01, unhex(Ec)})), salt1);
    EXPECT_EQ(hex(detail::reconnectOfferKey(unhex(es), unhex(Ec))), k1);
    EXPECT_EQ(hex(phoneSignerSHA256(unhex(computerPublic))), identityHash);
    EXPECT_EQ(hex(detail::reconnectTranscript(unhex(offer), unhex(Ep))), T);
    // The order of the four secrets is part of the format: es, ss, ee, se. Exchanging two of them
    // still compiles, since they have the same type, but gives other keys.
    const SecureBytes keys = detail::reconnectKeys(unhex(es), unhex(ss), unhex(ee), unhex(se), unhex(T));
    EXPECT_EQ(hex(keys), okm);
    // Bytes 32 to 63 are what the computer seals with, bytes 64 to 95 what the phone seals with.
    // One key for each direction keeps the two ends from sealing different messages under the same
    // key.
    EXPECT_EQ(hex(Bytes(keys.begin() + 32, keys.begin() + 64)), computerSendKey);
    EXPECT_EQ(hex(Bytes(keys.begin() + 64, keys.end())), phoneSendKey);
}

// Runs the real handshake classes from end to end: the computer's offer, the phone's answer,
// finish, then the first records in both directions. The seals must keep their order, because each
// expected record belongs to one position in its channel.
TEST(PhoneSignerGolden, ReconnectHandshakeAndFirstRecords) {
    using namespace reconnect;
    script(PhoneSignerDraw::keyScalar, ephemeralScalar);
    PhoneSignerComputerHandshake handshake(identity(computerScalar), unhex(phonePublic));
    EXPECT_EQ(hex(handshake.offer()), offer);

    script(PhoneSignerDraw::keyScalar, phoneEphemeralScalar);
    // The right computer stands second, so the phone has to look past the first entry. The
    // result's computer field then tells which entry matched.
    const std::vector<Bytes> computers{unhex(otherPublic), unhex(computerPublic)};
    auto phoneSide = PhoneSignerPhoneHandshake::answer(handshake.offer(), identity(phoneScalar), computers);
    EXPECT_EQ(hex(phoneSide.answer), answer);
    EXPECT_EQ(hex(phoneSide.computer), computerPublic);
    // Zero shows that both scripted scalars were used up. A leftover value would be handed to a
    // later test and spoil its keys.
    EXPECT_EQ(pendingDraws(), 0u);

    auto computerChannel = handshake.finish(phoneSide.answer);
    EXPECT_EQ(hex(computerChannel->associatedData()), T);
    EXPECT_EQ(hex(phoneSide.channel->associatedData()), T);

    // The raw name goes in and the cleaned one comes out, so cleaning is part of building or
    // encoding the message and callers need not do it first.
    const auto hello = PhoneSignerMessage::hello(computerName, 1);
    EXPECT_EQ(text(hello.encoded()), R"({"name":"Birou PC","type":"hello","version":1})");
    EXPECT_EQ(hex(computerChannel->seal(hello)), helloRecord);
    EXPECT_EQ(text(PhoneSignerMessage::cancel("AB").encoded()).size(), 27u);
    EXPECT_EQ(hex(computerChannel->seal(PhoneSignerMessage::cancel("AB"))), cancelRecord);
    // With no value for the first argument the JSON leaves that field out altogether instead of
    // writing null.
    const auto identityMessage = PhoneSignerMessage::identity(std::nullopt, phoneName);
    EXPECT_EQ(text(identityMessage.encoded()), "{\"name\":\"Telefonul Anei \u0103\",\"type\":\"identity\"}");
    EXPECT_EQ(hex(phoneSide.channel->seal(identityMessage)), identityRecord);

    // Opens the table's records rather than the ones just sealed, in the order the computer sealed
    // them: hello, then cancel. The computer has sealed two records by the time it opens the
    // phone's first, so the two directions advance separately.
    EXPECT_EQ(phoneSide.channel->open(unhex(helloRecord)), PhoneSignerMessage::hello("Birou PC", 1));
    EXPECT_EQ(phoneSide.channel->open(unhex(cancelRecord)), PhoneSignerMessage::cancel("AB"));
    EXPECT_EQ(computerChannel->open(unhex(identityRecord)), identityMessage);
}

// ---- Pairing ----------------------------------------------------------------------------------
namespace pairing {
// Values of the first meeting, when the phone knows the computer from the scanned URL and the
// computer doesn't yet know the phone.
const std::string ephemeralScalar = "8182838485868788898A8B8C8D8E8F909192939495969798999A9B9C9D9E9FA0";
const std::string Ec = "03ECB6A2F86C7825EE71D022C29B9F8AA35971520EC3F9739855635765EAD1BD14";
const std::string secret = "C1E67B555DC70425A28092BACC3D4BFC";
// The nonce stays out of the offer, which holds just its commitment. The phone receives it in the
// paired message, after it has sent the code, and can then check that the computer had fixed it
// beforehand.
const std::string nonce = "D1D2D3D4D5D6D7D8D9DADBDCDDDEDFE0";
const std::string commitment = "CDFADC4135BFB44CDA3AD8D891E357F8B300BEE026D9A48EDD1E8F8748CCC053";
const std::string offer =
    "1103ECB6A2F86C7825EE71D022C29B9F8AA35971520EC3F9739855635765EAD1BD14CDFADC4135BFB44CDA3AD8D891E357F8B300BEE026D9"
    "A48EDD1E8F8748CCC053";
// The key and the secret are in the URL alphabet of Base64 without padding: 33 bytes give 44
// characters and 16 bytes give 22. The name is percent-encoded, so its space becomes %20.
const std::string url =
    "orlenda://pair?v=1&k=AlFcPW6545a5BNP-yn9U_c0MwemXvzddylFa0KbDtANf&s=wcLDxMXGx8jJysvMzc7P0A&n=Birou%20PC";
const std::string phoneEphemeralScalar = "A1A2A3A4A5A6A7A8A9AAABACADAEAFB0B1B2B3B4B5B6B7B8B9BABBBCBDBEBFC0";
const std::string Ep = "03AD137F7EF829EEF8A8571BF4D307664EA8E024E05BDA4E26DA8F7AE884456058";
const std::string T = "9E67F290440B74F70B5FECB6ED3C7F40FAD4A585A3AAD954044EC41A089EDEAB";
const std::string k2 = "AD4CC289E8CB3824BE10227A2BC844F54C87409AC0D9B4E0D95D5B7BF1637F85";
// 100 bytes: the type 12, the 33-byte point Ep, then a sealed part holding the phone's 33-byte
// identity key and its 17-byte name, with a 16-byte tag.
const std::string answer =
    "1203AD137F7EF829EEF8A8571BF4D307664EA8E024E05BDA4E26DA8F7AE884456058E80C5326CADA6A6FBBCD40576B6948B90B8DF24E25CC"
    "0140E955567969BAA8B668D9402DCC0D2DF2BBEDA494D471418A1988569E18D0B6B716D146642ABE45C25CEF";
const std::string T2 = "80E35D7E31A7F33521A05065BF90AAAF7E470248C6C82B7A1473555C273DEDE3";
const std::string material =
    "66042ABAD67A6349600F8474BC1F6841773DCA20E57FDF81AE9E0512DE65C03EAF876BE7F3DCCEAE2639B6F0DD5EB047067C420A3B5C376B"
    "D30AA08602BF51BB";
const std::string codeKey = "6E4B6A1D399D0A250DA2D70993D3C95F9CCB634FA072578998E4C0AA2EB256B8";
const std::string mac = "DDB5AA0E06E6741B8C4AC8C0EAA183EF54016F6D32090B90F938B7711C407DAA";
// The first eight bytes of mac, DDB5AA0E06E6741B, read as a big-endian unsigned integer and
// reduced modulo 1,000,000, give 732955.
const std::string code = "732955";
const std::string pairRecord =
    "207CF9AAA30ADF85D7EA1058EBF008C6711704DB2552A0BBA24B5A8E6622DB5109A88C6AB3657C9F0295B634609FDB9F2BA6";
const std::string pairCodeRecord =
    "204C9583029B3994A2F2A85817FFE1EC88957F6E7C8A8FCE8A4BC2B230E5BDE8290041893DFEE38EB80D1D03C51EA925AD646608";
const std::string pairedRecord =
    "204418FDCE1F7113C16DB64315C5837D3957AD8FB9D57C259D052E800155ECC81EDA0E0AC8B7B880EC025656A8EA3325C6A9E0E4A9F795F0"
    "6700DEE3F7493DE88A003FDC48";
}  // namespace pairing

// Follows the pairing key schedule in two stages. The first transcript leads to k2, which seals
// the answer. The second also takes in the sealed bytes and leads to the channel keys and the code
// key.
TEST(PhoneSignerGolden, PairingDerivations) {
    using namespace pairing;
    const auto ephemeral = PhoneSignerECKey::fromRawRepresentation(unhex(ephemeralScalar));
    const auto phoneEphemeral = PhoneSignerECKey::fromRawRepresentation(unhex(phoneEphemeralScalar));
    EXPECT_EQ(hex(ephemeral.publicPoint), Ec);
    EXPECT_EQ(hex(phoneEphemeral.publicPoint), Ep);
    EXPECT_EQ(hex(detail::pairingCommitment(unhex(Ec), unhex(nonce))), commitment);
    EXPECT_EQ(hex(detail::pairingTranscript(unhex(offer), unhex(Ep))), T);
    const SecureBytes ee = ephemeral.sharedSecret(unhex(Ep));
    // Here es is the computer's identity key with the phone's ephemeral point. The answer key
    // needs it, and the computer can compute it before it has learned the phone's identity. The
    // secret se needs the phone's identity key, so it enters only the later keys.
    const SecureBytes es = identity(computerScalar).key.sharedSecret(unhex(Ep));
    const SecureBytes se = ephemeral.sharedSecret(unhex(phonePublic));
    EXPECT_EQ(ee, phoneEphemeral.sharedSecret(unhex(Ec)));
    EXPECT_EQ(es, phoneEphemeral.sharedSecret(unhex(computerPublic)));
    EXPECT_EQ(se, identity(phoneScalar).key.sharedSecret(unhex(Ec)));
    EXPECT_EQ(hex(detail::pairingAnswerKey(unhex(secret), ee, es, unhex(T))), k2);
    const Bytes whole = unhex(answer);
    // Skips the type byte and the 33-byte point, since the first transcript has already taken in
    // Ep.
    const Bytes sealed(whole.begin() + 34, whole.end());
    EXPECT_EQ(hex(detail::pairingSecondTranscript(unhex(T), sealed)), T2);
    const auto keys = detail::pairingKeys(unhex(secret), ee, es, se, unhex(T2));
    EXPECT_EQ(hex(keys.material), material);
    EXPECT_EQ(hex(keys.codeKey), codeKey);
    EXPECT_EQ(hex(phoneSignerHMAC(keys.codeKey, unhex(nonce))), mac);
    EXPECT_EQ(detail::pairingCode(keys.codeKey, unhex(nonce)), code);
}

// Plays a whole pairing without a link: offer, URL, scan, answer, finish, then the pair, code and
// paired messages in the order a session exchanges them.
TEST(PhoneSignerGolden, PairingHandshakeCodeAndFirstRecords) {
    using namespace pairing;
    script(PhoneSignerDraw::keyScalar, ephemeralScalar);
    // The secret and the nonce are the same kind of draw, so they are told apart by order alone.
    // Swapping these two lines would give the computer each value in the other's place.
    script(PhoneSignerDraw::randomBytes, secret);
    script(PhoneSignerDraw::randomBytes, nonce);
    PhoneSignerComputerPairing computer(identity(computerScalar), computerName);
    EXPECT_EQ(computer.pairing().computerName, "Birou PC");
    EXPECT_EQ(hex(computer.pairing().secret), secret);
    EXPECT_EQ(hex(computer.offer()), offer);
    EXPECT_EQ(computer.pairing().url(), url);

    // The phone gets its copy of the pairing data by parsing the URL, as a scan would, so the
    // answer below depends on the parser as well as on the handshake.
    const auto scanned = PhoneSignerPairingOffer::fromURL(url);
    ASSERT_TRUE(scanned);
    EXPECT_EQ(*scanned, computer.pairing());
    ASSERT_TRUE(PhoneSignerPhoneHandshake::isPairingOffer(computer.offer()));
    script(PhoneSignerDraw::keyScalar, phoneEphemeralScalar);
    auto phone = PhoneSignerPhoneHandshake::answerPairing(computer.offer(), identity(phoneScalar), *scanned, phoneName);
    EXPECT_EQ(hex(phone.answer), answer);
    EXPECT_EQ(pendingDraws(), 0u);
    // The check keeps what the phone needs to judge the nonce later: the commitment and the point
    // from the offer, and the code key it derived itself.
    EXPECT_EQ(hex(phone.check.commitment), commitment);
    EXPECT_EQ(hex(phone.check.point), Ec);
    EXPECT_EQ(hex(phone.check.key), codeKey);

    const auto result = computer.finish(phone.answer);
    EXPECT_EQ(result.code, code);
    EXPECT_EQ(hex(result.phoneKey), phonePublic);
    EXPECT_EQ(result.phoneName, phoneName);
    EXPECT_EQ(hex(result.nonce), nonce);
    EXPECT_EQ(hex(result.channel->associatedData()), T2);
    // Both ends worked out the code separately; the phone accepts it once it has the nonce that
    // opens the commitment.
    EXPECT_TRUE(phone.check.accepts(code, result.nonce));

    EXPECT_EQ(hex(result.channel->seal(PhoneSignerMessage::pair(computerName))), pairRecord);
    EXPECT_EQ(hex(phone.channel->seal(PhoneSignerMessage::pairingCode(code))), pairCodeRecord);
    // Unlike the URL, the JSON uses standard Base64 with padding, so the 16-byte nonce takes 24
    // characters and ends in "==".
    const auto paired = PhoneSignerMessage::paired(result.nonce);
    EXPECT_EQ(text(paired.encoded()), R"({"nonce":"0dLT1NXW19jZ2tvc3d7f4A==","type":"paired"})");
    EXPECT_EQ(hex(result.channel->seal(paired)), pairedRecord);

    EXPECT_EQ(phone.channel->open(unhex(pairRecord)), PhoneSignerMessage::pair("Birou PC"));
    EXPECT_EQ(result.channel->open(unhex(pairCodeRecord)), PhoneSignerMessage::pairingCode(code));
    EXPECT_EQ(phone.channel->open(unhex(pairedRecord)), paired);
}

// ---- Message JSON forms -----------------------------------------------------------------------
TEST(PhoneSignerGolden, MessageJSONForms) {
    // A 19-byte header and 32 counting bytes make 51 bytes, which Base64 turns into 68 characters
    // with no padding.
    Bytes digestInfo = unhex("3031300D060960864801650304020105000420");
    for (int i = 0; i < 32; ++i) digestInfo.push_back(static_cast<std::uint8_t>(i));
    const PhoneSignerSignRequest request(
        "6F9619FF-8B86-D011-B42D-00C04FC964FF", "2D1C5F2A-0F7E-4C1E-9E59-2B1A3C4D5E6F-0", 0,
        {"contract/2026.pdf", "anexa \u0103.pdf"}, "https://exemplu.ro",
        "9F86D081884C7D659A2FEAA0C55AD015A3BF4F1B2B0B822CD15D6C15B0F00A08", digestInfo);
    // The keys are in alphabetical order with no spaces, and slashes are written as \/. The
    // certificate hash goes in with capitals and comes out in lower case, so the exact text
    // depends on more than the field values.
    const std::string sign =
        "{\"batch\":\"2D1C5F2A-0F7E-4C1E-9E59-2B1A3C4D5E6F-0\",\"certificateSHA256\":"
        "\"9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08\",\"digestInfo\":"
        "\"MDEwDQYJYIZIAWUDBAIBBQAEIAABAgMEBQYHCAkKCwwNDg8QERITFBUWFxgZGhscHR4f\",\"documents\":[\"contract\\/"
        "2026.pdf\",\"anexa \u0103.pdf\"],\"id\":\"6F9619FF-8B86-D011-B42D-00C04FC964FF\",\"index\":0,\"origin\":"
        "\"https:\\/\\/exemplu.ro\",\"type\":\"sign\"}";
    EXPECT_TRUE(request.isWellFormed());
    EXPECT_EQ(text(PhoneSignerMessage::sign(request).encoded()), sign);
    EXPECT_EQ(PhoneSignerMessage::fromEncoded(bytesOf(sign)), PhoneSignerMessage::sign(request));

    // The optional count of attempts appears here because the failure was built with 2. The keys
    // are again sorted, which puts attemptsLeft first and type last.
    const std::string failure = R"({"attemptsLeft":2,"code":"wrongCode","id":"pair","type":"failure"})";
    const auto failureMessage =
        PhoneSignerMessage::failure("pair", PhoneSignerFailure(PhoneSignerFailureCode::wrongCode, 2));
    EXPECT_EQ(text(failureMessage.encoded()), failure);
    EXPECT_EQ(PhoneSignerMessage::fromEncoded(bytesOf(failure)), failureMessage);

    const std::string progress = R"({"id":"AB","stage":"waitingForApproval","type":"progress"})";
    const auto progressMessage = PhoneSignerMessage::progress("AB", PhoneSignerStage::waitingForApproval);
    EXPECT_EQ(text(progressMessage.encoded()), progress);
    EXPECT_EQ(PhoneSignerMessage::fromEncoded(bytesOf(progress)), progressMessage);
}

// ---- The phone session's own records ----------------------------------------------------------
// The phone end answers the table's first records with the table's records: its handshake answer and
// its first sealed message, through serve and its host.

// Hands out the records it is given and keeps what the session sends.
class TableLink final : public PhoneSignerLink {
public:
    void deliver(const std::string& hexRecord) { queue_.push(unhex(hexRecord)); }
    void send(ByteView record, std::stop_token) override {
        std::scoped_lock guard(lock_);
        sent_.push_back(hex(record));
    }
    // Waits in the queue for the next delivered record. The stop token is passed on so that the
    // session can end the wait.
    Bytes receive(std::stop_token stop) override { return queue_.next(std::move(stop)); }
    // Ends the queue with the closed failure, so a session waiting for a record wakes up and
    // finishes instead of blocking the join.
    void close() noexcept override { queue_.finish(std::make_exception_ptr(PhoneSignerLinkFailure::closed())); }
    // Waits until at least that many records were sent, for 5000 rounds of 2 ms, so at least ten
    // seconds. On a timeout it returns what there is, and the caller's comparison fails rather
    // than the test hanging. The lock is released before each sleep so that send can get in.
    std::vector<std::string> sent(std::size_t atLeast) {
        for (int i = 0; i < 5000; ++i) {
            {
                std::scoped_lock guard(lock_);
                if (sent_.size() >= atLeast) return sent_;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        std::scoped_lock guard(lock_);
        return sent_;
    }

private:
    PhoneSignerRecordQueue queue_;
    std::mutex lock_;
    std::vector<std::string> sent_;
};

// A host that answers a request for the code at once. The lambda keeps its own copy of the code,
// since the parameter is gone by the time the session asks.
PhoneSignerPhoneHost tableHost(const std::string& code = "") {
    PhoneSignerPhoneHost host;
    host.phoneName = phoneName;
    host.pairingCode = [code](const PhoneSignerPeer&, std::optional<int>, std::stop_token) {
        return std::optional<std::string>(code);
    };
    return host;
}

TEST(PhoneSignerGolden, PhoneSessionAnswersAKnownComputer) {
    using namespace reconnect;
    auto link = std::make_shared<TableLink>();
    link->deliver(offer);
    link->deliver(helloRecord);
    const auto now = std::chrono::system_clock::now();
    const std::vector<PhoneSignerPeer> computers{{unhex(otherPublic), "other", now, std::nullopt},
                                                 {unhex(computerPublic), "this", now, std::nullopt}};
    // Queued before the thread starts, because the session draws its ephemeral key as soon as it
    // reads the offer.
    script(PhoneSignerDraw::keyScalar, phoneEphemeralScalar);
    std::thread phone([&] {
        // An exception that leaves a thread's function ends the whole program, so it is turned
        // into a test failure here.
        try {
            PhoneSignerPhoneSession::serve(link, identity(phoneScalar), computers, std::nullopt, tableHost());
        } catch (...) {
            ADD_FAILURE() << "serve threw";
        }
    });
    // EXPECT and not ASSERT: a fatal failure would return from the test while the thread is still
    // joinable, and destroying such a thread terminates the program.
    EXPECT_EQ(link->sent(2), (std::vector<std::string>{answer, identityRecord}));
    EXPECT_EQ(pendingDraws(), 0u);
    // The link must close before the join, since the session goes on waiting for records after its
    // first two are sent.
    link->close();
    phone.join();
    test::expectPhoneSignerThreadsEnded();
}

TEST(PhoneSignerGolden, PhoneSessionAnswersAPairingAndSendsTheCode) {
    using namespace pairing;
    auto link = std::make_shared<TableLink>();
    link->deliver(offer);
    link->deliver(pairRecord);
    script(PhoneSignerDraw::keyScalar, phoneEphemeralScalar);
    std::optional<PhoneSignerPeer> paired;
    PhoneSignerPhoneHost host = tableHost(code);
    // Written during the session and read after the join, so the variable needs no lock. It is
    // declared before the thread and outlives it.
    host.paired = [&](const PhoneSignerPeer& computer, std::stop_token) { paired = computer; };
    std::thread phone([&] {
        try {
            PhoneSignerPhoneSession::serve(link, identity(phoneScalar), {}, PhoneSignerPairingOffer::fromURL(url),
                                           host);
        } catch (...) {
            ADD_FAILURE() << "serve threw";
        }
    });
    // The paired record is held back until the code has gone out, which is the order the exchange
    // has with a real computer.
    EXPECT_EQ(link->sent(2), (std::vector<std::string>{answer, pairCodeRecord}));
    link->deliver(pairedRecord);
    // The table has no value for this third record, so only its arrival is checked.
    EXPECT_EQ(link->sent(3).size(), 3u);  // the acknowledgement
    link->close();
    phone.join();
    test::expectPhoneSignerThreadsEnded();
    ASSERT_TRUE(paired);
    EXPECT_EQ(hex(paired->key), computerPublic);
    EXPECT_EQ(paired->name, "Birou PC");
}

}  // namespace
