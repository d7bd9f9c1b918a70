#include "core/CosmoXCard.hpp"

#include "core/CardError.hpp"
#include "core/PCSCTransport.hpp"
#include "core/VmLog.hpp"

#include <cpcsc.h>

#include <cstdlib>
#include <mutex>

namespace velmora {

namespace {

constexpr std::size_t maxChainedBytes = 65536;
constexpr int maxChainedExchanges = 64;

bool isSuccess(ByteView sw) { return sw.size() == 2 && sw[0] == 0x90 && sw[1] == 0x00; }

Bytes apdu(std::initializer_list<std::uint8_t> header, ByteView data = {},
           std::optional<std::uint8_t> le = std::nullopt) {
    Bytes out(header);
    if (!data.empty()) {
        out.push_back(static_cast<std::uint8_t>(data.size()));
        append(out, data);
    }
    if (le) out.push_back(*le);
    return out;
}

const Bytes selectMFCommand = {0x00, 0xA4, 0x00, 0x0C, 0x02, 0x3F, 0x00, 0x00};

// Strict hex of an exact length for the configuration values (unlike bytesFromHex, nothing skipped).
std::optional<SecureBytes> exactHex(const char* text, std::size_t bytes) {
    if (text == nullptr) return std::nullopt;
    auto value = strictHex<SecureBytes>(text);
    if (!value || value->size() != bytes) return std::nullopt;
    return value;
}

SecureBytes sha256Secure(ByteView a, ByteView b) {
    SecureBytes input(a.begin(), a.end());
    input.insert(input.end(), b.begin(), b.end());
    Bytes digest = sha256(input);
    SecureBytes out(digest.begin(), digest.end());
    secureWipe(digest.data(), digest.size());
    return out;
}

}  // namespace

void checkStatusWord(ByteView sw) {
    if (sw.size() != 2) throw CardError::cardNotResponding();
    if (!isSuccess(sw)) throw CardError::apduError(static_cast<std::uint16_t>(sw[0] << 8 | sw[1]));
}

std::optional<SecureMessagingConfiguration> SecureMessagingConfiguration::parse(const char* master,
                                                                                const char* hostSerial) {
    auto m = exactHex(master, 32);
    auto s = exactHex(hostSerial, 8);
    if (!m || !s) return std::nullopt;
    return SecureMessagingConfiguration{std::move(*m), std::move(*s)};
}

const SecureMessagingConfiguration& SecureMessagingConfiguration::current() {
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

CardResponse CosmoXCard::transmitRaw(ByteView command) {
    if (!transport) throw CardError::noCard();
    Bytes response = transport->transmit(command);
    if (response.size() < 2) throw CardError::cardNotResponding();
    return {Bytes(response.begin(), response.end() - 2), Bytes(response.end() - 2, response.end())};
}

CardResponse CosmoXCard::transmitPlain(ByteView command) {
    Bytes accumulated;
    Bytes next(command.begin(), command.end());
    for (int exchange = 1;; ++exchange) {
        CardResponse r = transmitRaw(next);
        append(accumulated, r.data);
        if (accumulated.size() > maxChainedBytes) throw CardError::cardNotResponding();
        if (r.sw.size() == 2 && r.sw[0] == 0x61) {
            if (exchange >= maxChainedExchanges) throw CardError::cardNotResponding();
            next = {0x00, 0xC0, 0x00, 0x00, r.sw[1]};
            continue;
        }
        return {std::move(accumulated), std::move(r.sw)};
    }
}

CardResponse CosmoXCard::transmitSecure(ByteView command) {
    if (!channel) throw CardError::cardNotResponding();
    SecureChannel copy = *channel;
    Bytes protectedCommand;
    try {
        protectedCommand = copy.protect(command);
    } catch (...) {
        channel.reset();
        throw;
    }
    channel = copy;

    CardResponse r = transmitPlain(protectedCommand);
    if (r.data.empty()) {
        channel->incrementSSC();
        if (isSuccess(r.sw)) {
            // A success must come protected: the session cannot be trusted any more.
            channel.reset();
            throw CardError::macVerificationFailed();
        }
        return {{}, r.sw};
    }
    VmLog::debug("    [unwrap: calling with " + std::to_string(r.data.size() + r.sw.size()) + "B...]");
    Bytes whole = r.data;
    append(whole, r.sw);
    SecureChannel::Response plain;
    try {
        copy = *channel;
        plain = copy.unprotect(whole);
    } catch (...) {
        channel.reset();
        throw;
    }
    channel = copy;
    VmLog::debug("    [unwrap: OK, data=" + std::to_string(plain.data.size()) + "B, sw=" + hexString(plain.sw) + "]");
    return {std::move(plain.data), std::move(plain.sw)};
}

Bytes CosmoXCard::readBinary(std::ptrdiff_t offset, std::ptrdiff_t length) {
    Bytes result;
    if (length <= 0) return result;
    // P1 carries only 15 offset bits; a longer read would wrap to the start of the file.
    if (offset < 0 || offset + length > 0x8000) throw CardError::signFailed("file read beyond 32 KiB");
    std::ptrdiff_t remaining = length;
    while (remaining > 0) {
        const auto n = static_cast<std::uint8_t>(std::min<std::ptrdiff_t>(remaining, 128));
        const Bytes command = {0x00, 0xB0, static_cast<std::uint8_t>((offset >> 8) & 0x7F),
                               static_cast<std::uint8_t>(offset & 0xFF), n};
        CardResponse r = transmitSecure(command);
        if (r.sw.size() != 2) throw CardError::cardNotResponding();
        checkStatusWord(r.sw);
        // A short chunk would leave a hole if the offset advanced by the requested amount.
        if (r.data.size() != n) throw CardError::cardNotResponding();
        append(result, r.data);
        offset += n;
        remaining -= n;
    }
    return result;
}

void CosmoXCard::authenticate() {
    channel.reset();
    const SecureMessagingConfiguration& config = SecureMessagingConfiguration::current();

    auto plainChecked = [this](ByteView command) {
        CardResponse r = transmitPlain(command);
        checkStatusWord(r.sw);
        return r.data;
    };

    plainChecked(apdu({0x00, 0xA4, 0x04, 0x00}, applicationAID(), 0x00));
    plainChecked(selectMFCommand);
    plainChecked(Bytes{0x00, 0xA4, 0x02, 0x04, 0x02, 0xD0, 0x03, 0x00});
    Bytes serial = plainChecked(Bytes{0x00, 0xB0, 0x00, 0x00, 0x12});
    if (serial.size() != 18) throw CardError::cardNotResponding();
    serialNumber.assign(serial.begin() + 2, serial.end());
    plainChecked(Bytes{0x00, 0xA4, 0x02, 0x04, 0x02, 0xD0, 0x04, 0x00});
    Bytes seed = plainChecked(Bytes{0x00, 0xB0, 0x00, 0x00, 0x10});
    if (seed.size() != 16) throw CardError::cardNotResponding();
    randomSeed = seed;

    SecureBytes base(randomSeed.begin(), randomSeed.end());
    base.insert(base.end(), serialNumber.begin(), serialNumber.end());
    base.insert(base.end(), config.masterValue.begin(), config.masterValue.end());
    const SecureBytes kENC = sha256Secure(base, bytesFromHex("00000002"));
    const SecureBytes kMAC = sha256Secure(base, bytesFromHex("00000003"));

    plainChecked(Bytes{0x00, 0x22, 0xC1, 0xA4, 0x09, 0x80, 0x04, 0xFF, 0x40, 0x10, 0x8C, 0x83, 0x01, 0x04});
    const Bytes rndICC = plainChecked(Bytes{0x00, 0x84, 0x00, 0x00, 0x10});
    if (rndICC.size() != 16) throw CardError::cardNotResponding();

    SecureBytes random(48, 0);
    detail::authenticationRandom(random.data(), random.size());
    const Bytes rndIFD(random.begin(), random.begin() + 16);
    const SecureBytes kIFD(random.begin() + 16, random.end());
    const ByteView snICC = ByteView(serialNumber).last(8);

    SecureBytes s(rndIFD.begin(), rndIFD.end());
    s.insert(s.end(), config.hostSerialNumber.begin(), config.hostSerialNumber.end());
    s.insert(s.end(), rndICC.begin(), rndICC.end());
    s.insert(s.end(), snICC.begin(), snICC.end());
    s.insert(s.end(), kIFD.begin(), kIFD.end());

    AES enc{kENC};
    const Bytes zeroIV(16, 0);
    const Bytes e = enc.cbcEncrypt(s, zeroIV);
    const Bytes m = AES::cmac(kMAC, e);
    Bytes mutual = {0x00, 0x82, 0x00, 0x00, 0x60};
    append(mutual, e);
    append(mutual, m);
    const Bytes answer = plainChecked(mutual);
    if (answer.size() != 96) throw CardError::cardNotResponding();

    const ByteView eCard = ByteView(answer).first(80);
    const ByteView mCard = ByteView(answer).subspan(80, 16);
    if (!constantTimeEqual(AES::cmac(kMAC, eCard), mCard)) throw CardError::macVerificationFailed();

    Bytes d = enc.cbcDecrypt(eCard, zeroIV);
    SecureBytes decrypted(d.begin(), d.end());
    secureWipe(d.data(), d.size());
    Bytes expected = rndICC;
    append(expected, snICC);
    append(expected, rndIFD);
    expected.insert(expected.end(), config.hostSerialNumber.begin(), config.hostSerialNumber.end());
    if (!constantTimeEqual(ByteView(decrypted).first(48), expected)) {
        secureWipe(expected.data(), expected.size());
        throw CardError::macVerificationFailed();
    }
    secureWipe(expected.data(), expected.size());

    const ByteView kICC = ByteView(decrypted).subspan(48, 32);
    Bytes k = xorBytes(kICC, kIFD);
    SecureBytes kSecure(k.begin(), k.end());
    secureWipe(k.data(), k.size());
    SecureBytes sessENC = sha256Secure(kSecure, bytesFromHex("00000001"));
    SecureBytes sessMAC = sha256Secure(kSecure, bytesFromHex("00000002"));

    Bytes ssc(rndICC.end() - 8, rndICC.end());
    ssc.insert(ssc.end(), rndIFD.end() - 8, rndIFD.end());
    channel = SecureChannel::make(std::move(sessENC), std::move(sessMAC), std::move(ssc));
    VmLog::info("Secure channel established");
}

void CosmoXCard::connect() {
    std::shared_ptr<CardTransport> opened = CardTransports::connectDefault();
    transport = std::move(opened);
}

void CosmoXCard::disconnect() noexcept {
    if (transport) transport->disconnect();
    transport.reset();
    channel.reset();
}

void CosmoXCard::selectMF() { checkStatusWord(transmitSecure(selectMFCommand).sw); }

void CosmoXCard::selectGenericADF() {
    checkStatusWord(transmitSecure(apdu({0x00, 0xA4, 0x04, 0x04}, genericADFAID(), 0x00)).sw);
}

void CosmoXCard::verifyPIN(std::string_view pin) {
    if (pin.size() < 4 || pin.size() > 8) throw CardError::signFailed("PIN must be 4-8 characters");
    SecureBytes command = {0x00, 0x20, 0x00, 0x03, static_cast<std::uint8_t>(pin.size())};
    command.insert(command.end(), pin.begin(), pin.end());
    CardResponse r = transmitSecure(command);
    if (r.sw.size() != 2) throw CardError::signFailed("Bad VERIFY response");
    if (r.sw[0] == 0x63) throw CardError::wrongPIN(r.sw[1] & 0x0F);
    if (r.sw[0] == 0x69 && r.sw[1] == 0x83) throw CardError::pinBlocked();
    checkStatusWord(r.sw);
}

Bytes CosmoXCard::readCertificate() {
    selectMF();
    selectGenericADF();
    transmitSecure(Bytes{0x00, 0xA4, 0x02, 0x04, 0x02, 0x00, 0x01, 0x00});
    const Bytes header = readBinary(0, 16);
    if (header.size() < 4 || header[0] != 0x30 || header[1] != 0x82)
        throw CardError::signFailed("Cert file doesn't start with SEQUENCE");
    const std::ptrdiff_t length = header[2] * 256 + header[3];
    Bytes certificate(header.begin(), header.begin() + 4);
    append(certificate, readBinary(4, length));
    if (certificate.size() != static_cast<std::size_t>(4 + length)) throw CardError::cardNotResponding();
    if (certificate.size() < 9 || certificate[4] != 0x30 || certificate[5] != 0x82)
        throw CardError::signFailed("No cert in file");
    VmLog::debug("    Full certificate: " + std::to_string(certificate.size()) +
                 "B (TBS=" + std::to_string(certificate[6] * 256 + certificate[7] + 4) + "B)");
    return certificate;
}

Bytes CosmoXCard::sign(ByteView digestInfo) {
    // Lc is one byte: a longer DigestInfo would be cut into a different one.
    if (digestInfo.empty() || digestInfo.size() > 255) throw CardError::signFailed("DigestInfo must be 1-255 bytes");
    checkStatusWord(transmitSecure(Bytes{0x00, 0x22, 0x41, 0xA4, 0x06, 0x80, 0x01, 0x02, 0x84, 0x01, 0x81}).sw);
    CardResponse r = transmitSecure(apdu({0x00, 0x88, 0x00, 0x00}, digestInfo));
    checkStatusWord(r.sw);
    return r.data;
}

Bytes CosmoXCard::prepareForSigning(std::string_view pin, std::optional<std::string_view> expectedCertificateSHA1) {
    selectMF();
    selectGenericADF();
    Bytes certificate = readCertificate();
    if (expectedCertificateSHA1) {
        const std::string actual = hexString(sha1(certificate));
        std::string_view expected = *expectedCertificateSHA1;
        bool same = expected.size() == actual.size();
        for (std::size_t i = 0; same && i < actual.size(); ++i)
            same = std::toupper(static_cast<unsigned char>(expected[i])) == actual[i];
        if (!same) throw CardError::cardChanged();
    }
    selectGenericADF();
    verifyPIN(pin);
    return certificate;
}

std::string BuildInfo::cryptoBackend() { return c_openssl_available() == 1 ? "OpenSSL" : "CommonCrypto/CryptoKit"; }

std::string BuildInfo::smartCardStack() { return c_scard_available() == 1 ? "PC/SC" : "CryptoTokenKit"; }

}  // namespace velmora
