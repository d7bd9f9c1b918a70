/*
 * Drives the card's signature application in layers: transmitRaw splits off the status word,
 * transmitPlain follows response chaining, and transmitSecure wraps a command for the secure
 * channel and unwraps the answer. A caller needs a transport first, then authenticate, which runs
 * over plain exchanges and opens the channel; selecting, reading, PIN verification and signing
 * then go through transmitSecure and fail without it. The channel carries state that changes with
 * each exchange, so a failure to wrap or unwrap drops it and authenticate must run again.
 * Certificate reading and signing preparation are sequences built from these commands.
 */
#include "core/CosmoXCard.hpp"

#include "core/CardError.hpp"
#include "core/CommandAPDU.hpp"
#include "core/PCSCTransport.hpp"
#include "core/VmLog.hpp"

#include <cpcsc.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <mutex>

namespace velmora {

namespace {

// ---- Command APDUs ---------------------------------------------------------------------------

constexpr std::size_t leAny = 256;  // Le 00: as much as the card has

namespace ins {
constexpr std::uint8_t select = 0xA4;
constexpr std::uint8_t readBinary = 0xB0;
constexpr std::uint8_t getResponse = 0xC0;
constexpr std::uint8_t manageSecurityEnvironment = 0x22;
constexpr std::uint8_t getChallenge = 0x84;
constexpr std::uint8_t mutualAuthenticate = 0x82;
constexpr std::uint8_t verify = 0x20;
constexpr std::uint8_t internalAuthenticate = 0x88;
}  // namespace ins

constexpr std::uint16_t swSuccess = 0x9000;
constexpr std::uint16_t swPINBlocked = 0x6983;
constexpr std::uint8_t sw1MoreData = 0x61;
constexpr std::uint8_t sw1WrongPIN = 0x63;

SecureBytes bytes(ByteView view) { return SecureBytes(view.begin(), view.end()); }

// SELECT by name (P1 04) of an application, with Le 00.
CommandAPDU selectByName(std::uint8_t p2, ByteView aid) { return {0x00, ins::select, 0x04, p2, bytes(aid), leAny}; }
// SELECT MF: 00 A4 00 0C 02 3F 00 00.
CommandAPDU selectMFCommand() { return {0x00, ins::select, 0x00, 0x0C, {0x3F, 0x00}, leAny}; }
// SELECT EF by identifier under the current DF: 00 A4 02 04 02 <fid> 00.
CommandAPDU selectEF(std::uint8_t high, std::uint8_t low) {
    return {0x00, ins::select, 0x02, 0x04, {high, low}, leAny};
}
// READ BINARY of the selected file; P1 carries offset bits 8-14, P2 bits 0-7.
CommandAPDU readBinaryCommand(std::ptrdiff_t offset, std::size_t length) {
    return {0x00,
            ins::readBinary,
            static_cast<std::uint8_t>((offset >> 8) & 0x7F),
            static_cast<std::uint8_t>(offset & 0xFF),
            {},
            length};
}
// SW2 00 in a 61xx status stands for 256 or more waiting bytes, so it becomes Le 256, which is
// encoded as 00 again.
CommandAPDU getResponseCommand(std::uint8_t available) {
    return {0x00, ins::getResponse, 0x00, 0x00, {}, available == 0 ? leAny : available};
}
// MANAGE SECURITY ENVIRONMENT, set for mutual authentication: 00 22 C1 A4 09 80 04 FF 40 10 8C 83 01 04.
CommandAPDU mseMutualAuthentication() {
    return {0x00, ins::manageSecurityEnvironment, 0xC1, 0xA4, {0x80, 0x04, 0xFF, 0x40, 0x10, 0x8C, 0x83, 0x01, 0x04},
            {}};
}
CommandAPDU getChallengeCommand() { return {0x00, ins::getChallenge, 0x00, 0x00, {}, 16}; }
CommandAPDU mutualAuthenticateCommand(ByteView cryptogramAndMAC) {
    return {0x00, ins::mutualAuthenticate, 0x00, 0x00, bytes(cryptogramAndMAC), {}};
}
// VERIFY of the signature PIN (reference 03), without padding.
CommandAPDU verifyCommand(std::string_view pin) {
    return {0x00, ins::verify, 0x00, 0x03, SecureBytes(pin.begin(), pin.end()), {}};
}
// MANAGE SECURITY ENVIRONMENT, set for a digital signature: algorithm 02, private key 81.
CommandAPDU mseSignature() {
    return {0x00, ins::manageSecurityEnvironment, 0x41, 0xA4, {0x80, 0x01, 0x02, 0x84, 0x01, 0x81}, {}};
}
CommandAPDU internalAuthenticateCommand(ByteView digestInfo) {
    return {0x00, ins::internalAuthenticate, 0x00, 0x00, bytes(digestInfo), {}};
}

// ---- Card profile and keys -------------------------------------------------------------------

constexpr std::size_t maxChainedBytes = 65536;
// Together with the byte limit this bounds a chain: a card that keeps answering 61xx with empty
// data would never reach the byte limit.
constexpr int maxChainedExchanges = 64;

// Strict hex of an exact length for the configuration values (unlike bytesFromHex, nothing skipped).
std::optional<SecureBytes> exactHex(const char* text, std::size_t bytes) {
    // std::getenv gives a null pointer for an unset variable, which therefore counts as absent
    // here.
    if (text == nullptr) return std::nullopt;
    auto value = strictHex<SecureBytes>(text);
    if (!value || value->size() != bytes) return std::nullopt;
    return value;
}

// SHA-256 of a secret followed by a four-byte counter, into a wiping buffer.
SecureBytes derive(ByteView secret, std::uint32_t counter) {
    SecureBytes input(secret.begin(), secret.end());
    // The counter is appended with its high byte first: 2 becomes 00 00 00 02.
    for (int shift = 24; shift >= 0; shift -= 8) input.push_back(static_cast<std::uint8_t>(counter >> shift));
    Bytes digest = sha256(input);
    SecureBytes out(digest.begin(), digest.end());
    // The digest is key material in a plain buffer that does not wipe itself, so it is cleared by
    // hand once copied.
    secureWipe(digest.data(), digest.size());
    return out;
}

std::uint16_t statusOf(ByteView sw) {
    if (sw.size() != 2) throw CardError::cardNotResponding();
    return static_cast<std::uint16_t>(sw[0] << 8 | sw[1]);
}

}  // namespace

void checkStatusWord(std::uint16_t sw) {
    if (sw != swSuccess) throw CardError::apduError(sw);
}

void checkStatusWord(ByteView sw) { checkStatusWord(statusOf(sw)); }

std::optional<SecureMessagingConfiguration> SecureMessagingConfiguration::parse(const char* master,
                                                                                const char* hostSerial) {
    auto m = exactHex(master, 32);
    auto s = exactHex(hostSerial, 8);
    if (!m || !s) return std::nullopt;
    return SecureMessagingConfiguration{std::move(*m), std::move(*s)};
}

const SecureMessagingConfiguration& SecureMessagingConfiguration::current() {
    // The result of the first call is kept for the life of the process, a failed parse included:
    // setting the variables later changes nothing, and each further call throws again.
    static const std::optional<SecureMessagingConfiguration> configuration =
        parse(std::getenv("KAVRO_SM_MASTER"), std::getenv("KAVRO_SM_HOST_SERIAL"));
    if (!configuration)
        throw CardError::signFailed(
            "secure messaging is not configured: set KAVRO_SM_MASTER (64 hex digits) and KAVRO_SM_HOST_SERIAL (16 hex "
            "digits)");
    return *configuration;
}

const Bytes& CosmoXCard::applicationAID() {
    static const Bytes aid = bytesFromHex("A000000077030C60000000FE00000500");
    return aid;
}

const Bytes& CosmoXCard::genericADFAID() {
    static const Bytes aid = bytesFromHex("E828BD080FD25047656E65726963");
    return aid;
}

std::optional<std::string> CosmoXCard::readerName() const {
    if (!transport) return std::nullopt;
    return transport->readerName();
}

CosmoXCard::PlainResponse CosmoXCard::transmitRaw(ByteView command) {
    if (!transport) throw CardError::noCard();
    Bytes response = transport->transmit(command);
    if (response.size() < 2) throw CardError::cardNotResponding();
    // The status is taken before the resize, which cuts these two bytes off the data.
    const std::uint16_t sw = statusOf(ByteView(response).last(2));
    response.resize(response.size() - 2);
    return {std::move(response), sw};
}

// Sends the command, then a GET RESPONSE for as long as the card answers 61xx, joining the data
// parts in order. The final status is returned unjudged, so callers must check it themselves. The
// data limit is tested after each part, before more is asked for.
CosmoXCard::PlainResponse CosmoXCard::transmitPlain(ByteView command) {
    Bytes accumulated;
    SecureBytes next(command.begin(), command.end());
    for (int exchange = 1;; ++exchange) {
        PlainResponse r = transmitRaw(next);
        append(accumulated, r.data);
        if (accumulated.size() > maxChainedBytes) throw CardError::cardNotResponding();
        if (r.sw >> 8 == sw1MoreData) {
            if (exchange >= maxChainedExchanges) throw CardError::cardNotResponding();
            next = getResponseCommand(static_cast<std::uint8_t>(r.sw & 0xFF)).encoded();
            continue;
        }
        return {std::move(accumulated), r.sw};
    }
}

CardResponse CosmoXCard::transmitSecure(ByteView command) {
    if (!channel) throw CardError::cardNotResponding();
    // The command is wrapped on a copy, so `channel` never holds a half-changed state. When
    // wrapping throws, the channel is dropped altogether and later calls fail until authenticate
    // has run again.
    SecureChannel copy = *channel;
    Bytes protectedCommand;
    try {
        protectedCommand = copy.protect(command);
    } catch (...) {
        channel.reset();
        throw;
    }
    // Stored before the command is sent, so the state that protect produced is kept even when the
    // transmission throws.
    channel = std::move(copy);

    PlainResponse r = transmitPlain(protectedCommand);
    // An answer of only a status word carries nothing to unwrap. unprotect does not run on this
    // path, so the send sequence counter is advanced by hand to stay in step with the card. An
    // error status such as 6A82 is handed on unprotected with the channel still open.
    if (r.data.empty()) {
        channel->incrementSSC();
        if (r.sw == swSuccess) {
            // A success must come protected: the session cannot be trusted any more.
            channel.reset();
            throw CardError::macVerificationFailed();
        }
        return {{}, r.sw};
    }
    VmLog::debug("    [unwrap: calling with " + std::to_string(r.data.size() + 2) + "B...]");
    // unprotect expects the answer as the card sent it, so the status word that transmitRaw cut
    // off is put back at the end.
    Bytes whole = std::move(r.data);
    whole.push_back(static_cast<std::uint8_t>(r.sw >> 8));
    whole.push_back(static_cast<std::uint8_t>(r.sw & 0xFF));
    SecureChannel::Response plain;
    try {
        copy = *channel;
        plain = copy.unprotect(whole);
    } catch (...) {
        channel.reset();
        throw;
    }
    channel = std::move(copy);
    VmLog::debug("    [unwrap: OK, data=" + std::to_string(plain.data.size()) + "B, sw=" + hexString(plain.sw) + "]");
    // The status returned is the one from inside the protected answer, not the outer r.sw.
    return {std::move(plain.data), statusOf(plain.sw)};
}

Bytes CosmoXCard::readBinary(std::ptrdiff_t offset, std::ptrdiff_t length) {
    Bytes result;
    if (length <= 0) return result;
    // P1 carries only 15 offset bits; a longer read would wrap to the start of the file.
    if (offset < 0 || offset + length > 0x8000) throw CardError::signFailed("file read beyond 32 KiB");
    std::ptrdiff_t remaining = length;
    while (remaining > 0) {
        // A length of 300 is read as chunks of 128, 128 and 44 bytes.
        const auto n = static_cast<std::size_t>(std::min<std::ptrdiff_t>(remaining, 128));
        const CardResponse r = transmitSecure(readBinaryCommand(offset, n).encoded());
        checkStatusWord(r.sw);
        // A short chunk would leave a hole if the offset advanced by the requested amount.
        if (r.data.size() != n) throw CardError::cardNotResponding();
        result.insert(result.end(), r.data.begin(), r.data.end());
        offset += static_cast<std::ptrdiff_t>(n);
        remaining -= static_cast<std::ptrdiff_t>(n);
    }
    return result;
}

void CosmoXCard::authenticate() {
    // Dropped before anything can fail, so an attempt that throws leaves no channel, not even the
    // earlier one.
    channel.reset();
    const SecureMessagingConfiguration& config = SecureMessagingConfiguration::current();

    auto plainChecked = [this](const CommandAPDU& command) {
        PlainResponse r = transmitPlain(command.encoded());
        checkStatusWord(r.sw);
        // r.data is a member of a local, which a plain return would copy; the move hands the
        // buffer over.
        return std::move(r.data);
    };

    plainChecked(selectByName(0x00, applicationAID()));
    plainChecked(selectMFCommand());
    plainChecked(selectEF(0xD0, 0x03));
    const Bytes serial = plainChecked(readBinaryCommand(0, 0x12));
    if (serial.size() != 18) throw CardError::cardNotResponding();
    // The first two of the 18 bytes are skipped, leaving the 16 that are kept. This member and
    // randomSeed are set before the card has proven itself, so only `channel` tells whether
    // authentication succeeded.
    serialNumber.assign(serial.begin() + 2, serial.end());
    plainChecked(selectEF(0xD0, 0x04));
    Bytes seed = plainChecked(readBinaryCommand(0, 0x10));
    if (seed.size() != 16) throw CardError::cardNotResponding();
    randomSeed = std::move(seed);

    // The static keys come from seed, serial number and master value in this order, 16 + 16 + 32 =
    // 64 bytes. Counter 2 gives the encryption key and counter 3 the MAC key; another order or
    // counter gives keys the card does not share.
    SecureBytes base(randomSeed.begin(), randomSeed.end());
    base.insert(base.end(), serialNumber.begin(), serialNumber.end());
    base.insert(base.end(), config.masterValue.begin(), config.masterValue.end());
    const SecureBytes kENC = derive(base, 2);
    const SecureBytes kMAC = derive(base, 3);

    plainChecked(mseMutualAuthentication());
    const Bytes rndICC = plainChecked(getChallengeCommand());
    if (rndICC.size() != 16) throw CardError::cardNotResponding();

    // One draw of 48 bytes is split in two: the first 16 are the host's challenge, the other 32
    // its half of the session key material.
    SecureBytes random(48, 0);
    detail::authenticationRandom(random.data(), random.size());
    const Bytes rndIFD(random.begin(), random.begin() + 16);
    const SecureBytes kIFD(random.begin() + 16, random.end());
    const ByteView snICC = ByteView(serialNumber).last(8);

    // The token is 16 + 8 + 16 + 8 + 32 = 80 bytes, five whole AES blocks. With the 16-byte MAC
    // over the cryptogram this makes 96, the size also demanded of the card's answer.
    SecureBytes s(rndIFD.begin(), rndIFD.end());
    s.insert(s.end(), config.hostSerialNumber.begin(), config.hostSerialNumber.end());
    s.insert(s.end(), rndICC.begin(), rndICC.end());
    s.insert(s.end(), snICC.begin(), snICC.end());
    s.insert(s.end(), kIFD.begin(), kIFD.end());

    AES enc{kENC};
    const Bytes zeroIV(16, 0);
    Bytes cryptogram = enc.cbcEncrypt(s, zeroIV);
    append(cryptogram, AES::cmac(kMAC, cryptogram));
    const Bytes answer = plainChecked(mutualAuthenticateCommand(cryptogram));
    if (answer.size() != 96) throw CardError::cardNotResponding();

    const ByteView eCard = ByteView(answer).first(80);
    const ByteView mCard = ByteView(answer).subspan(80, 16);
    // The MAC is compared before the answer is decrypted, so altered data never reaches the
    // decryption.
    if (!constantTimeEqual(AES::cmac(kMAC, eCard), mCard)) throw CardError::macVerificationFailed();

    const SecureBytes decrypted = enc.cbcDecrypt(eCard, zeroIV);
    // The card must return the same four values with its own pair first: its challenge and serial
    // number, then the host's, 48 bytes in all. Finding this run's rndIFD in them shows that the
    // answer is fresh and not a recorded one.
    SecureBytes expected(rndICC.begin(), rndICC.end());
    expected.insert(expected.end(), snICC.begin(), snICC.end());
    expected.insert(expected.end(), rndIFD.begin(), rndIFD.end());
    expected.insert(expected.end(), config.hostSerialNumber.begin(), config.hostSerialNumber.end());
    if (!constantTimeEqual(ByteView(decrypted).first(48), expected)) throw CardError::macVerificationFailed();

    const ByteView kICC = ByteView(decrypted).subspan(48, 32);
    SecureBytes k(32, 0);
    // Both halves enter the session keys by XOR, so neither side fixes them alone. Counters 1 and
    // 2 then give the encryption and MAC keys.
    for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(kICC[i] ^ kIFD[i]);
    SecureBytes sessENC = derive(k, 1);
    SecureBytes sessMAC = derive(k, 2);

    // The starting counter is the last 8 bytes of the card's challenge followed by the last 8 of
    // the host's, 16 bytes in this order.
    Bytes ssc(rndICC.end() - 8, rndICC.end());
    ssc.insert(ssc.end(), rndIFD.end() - 8, rndIFD.end());
    channel = SecureChannel::make(std::move(sessENC), std::move(sessMAC), std::move(ssc));
    VmLog::info("Secure channel established");
}

void CosmoXCard::connect() {
    // Opened into a local first: when this throws, the previous transport and its channel stay as
    // they were.
    std::shared_ptr<CardTransport> opened = CardTransports::connectDefault();
    // A channel belongs to the connection it was set up on: the new card never saw it.
    channel.reset();
    transport = std::move(opened);
}

void CosmoXCard::disconnect() noexcept {
    if (transport) transport->disconnect();
    transport.reset();
    channel.reset();
}

void CosmoXCard::selectMF() { checkStatusWord(transmitSecure(selectMFCommand().encoded()).sw); }

void CosmoXCard::selectGenericADF() {
    checkStatusWord(transmitSecure(selectByName(0x04, genericADFAID()).encoded()).sw);
}

void CosmoXCard::verifyPIN(std::string_view pin) {
    if (pin.size() < 4 || pin.size() > 8) throw CardError::signFailed("PIN must be 4-8 characters");
    const CardResponse r = transmitSecure(verifyCommand(pin).encoded());
    // The low four bits of SW2 are the tries left: 63 C2 throws wrongPIN with 2. This and the
    // blocked status are tested before the general check, which would report both as a plain
    // apduError.
    if (r.sw1() == sw1WrongPIN) throw CardError::wrongPIN(r.sw2() & 0x0F);
    if (r.sw == swPINBlocked) throw CardError::pinBlocked();
    checkStatusWord(r.sw);
}

Bytes CosmoXCard::readCertificate() {
    selectMF();
    selectGenericADF();
    // Its status is not checked: a missing file shows up in the reads.
    transmitSecure(selectEF(0x00, 0x01).encoded());
    const Bytes header = readBinary(0, 16);
    if (header.size() < 4 || header[0] != 0x30 || header[1] != 0x82)
        throw CardError::signFailed("Cert file doesn't start with SEQUENCE");
    // For 30 82 06 A4 the length is 6 * 256 + 164 = 1700, read from offset 4, which gives 1704
    // bytes in all. The length comes from the card; one that reaches past 32 KiB makes readBinary
    // throw.
    const std::ptrdiff_t length = header[2] * 256 + header[3];
    Bytes certificate(header.begin(), header.begin() + 4);
    append(certificate, readBinary(4, length));
    if (certificate.size() != static_cast<std::size_t>(4 + length)) throw CardError::cardNotResponding();
    // The content must itself begin with a SEQUENCE that has a two-byte length. The size test also
    // covers bytes 6 and 7, used for the log line below.
    if (certificate.size() < 9 || certificate[4] != 0x30 || certificate[5] != 0x82)
        throw CardError::signFailed("No cert in file");
    VmLog::debug("    Full certificate: " + std::to_string(certificate.size()) +
                 "B (TBS=" + std::to_string(certificate[6] * 256 + certificate[7] + 4) + "B)");
    return certificate;
}

Bytes CosmoXCard::sign(ByteView digestInfo) {
    // Lc is one byte: a longer DigestInfo would be cut into a different one.
    if (digestInfo.empty() || digestInfo.size() > 255) throw CardError::signFailed("DigestInfo must be 1-255 bytes");
    // Names the algorithm and key that the INTERNAL AUTHENTICATE below works with, so it has to
    // come first. It is sent again for each signature, and its failure ends the call before the
    // digest goes out.
    checkStatusWord(transmitSecure(mseSignature().encoded()).sw);
    const CardResponse r = transmitSecure(internalAuthenticateCommand(digestInfo).encoded());
    checkStatusWord(r.sw);
    // A success without a signature is no answer, never an empty signature.
    if (r.data.empty()) throw CardError::cardNotResponding();
    return Bytes(r.data.begin(), r.data.end());
}

Bytes CosmoXCard::prepareForSigning(std::string_view pin, std::optional<std::string_view> expectedCertificateSHA1) {
    selectMF();
    selectGenericADF();
    Bytes certificate = readCertificate();
    // Compared before the PIN is sent, so a different card in the reader does not cost one of its
    // PIN tries. Without an expected value any readable certificate is accepted.
    if (expectedCertificateSHA1) {
        const std::string actual = hexString(sha1(certificate));
        std::string_view expected = *expectedCertificateSHA1;
        // A text of another length is a mismatch at once, which also keeps the loop within both
        // strings.
        bool same = expected.size() == actual.size();
        for (std::size_t i = 0; same && i < actual.size(); ++i)
            same = std::toupper(static_cast<unsigned char>(expected[i])) == actual[i];
        if (!same) throw CardError::cardChanged();
    }
    // readCertificate ends with the certificate file selected, so the application is selected
    // again before VERIFY.
    selectGenericADF();
    verifyPIN(pin);
    return certificate;
}

std::string BuildInfo::cryptoBackend() { return c_openssl_available() == 1 ? "OpenSSL" : "CommonCrypto/CryptoKit"; }

std::string BuildInfo::smartCardStack() { return c_scard_available() == 1 ? "PC/SC" : "CryptoTokenKit"; }

}  // namespace velmora
