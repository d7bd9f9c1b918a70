// The national e-ID card's signature application: the raw, plain (with response chaining) and
// secure-messaging exchanges, mutual authentication, and the commands that run inside the channel.
// One object is driven by one thread at a time and lives for one card operation.
#pragma once

#include "core/Bytes.hpp"
#include "core/CardTransport.hpp"
#include "core/SecureBytes.hpp"
#include "core/SecureChannel.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace velmora {

// A card's answer to one command: its data and its status word SW1 SW2 as one value (0x9000 is
// success). The data may be decrypted key material (card decryption), so it lives in a wiping buffer
// and is moved, not copied, on its way out.
struct CardResponse {
    SecureBytes data;
    std::uint16_t sw = 0;

    std::uint8_t sw1() const noexcept { return static_cast<std::uint8_t>(sw >> 8); }
    std::uint8_t sw2() const noexcept { return static_cast<std::uint8_t>(sw & 0xFF); }
};

// 0x9000 passes; any other status throws CardError::apduError with it.
void checkStatusWord(std::uint16_t sw);
// The same over the two status bytes; a status of another length throws CardError::cardNotResponding.
void checkStatusWord(ByteView sw);

class CosmoXCard {
public:
    CosmoXCard() = default;
    explicit CosmoXCard(std::shared_ptr<CardTransport> transport) : transport(std::move(transport)) {}
    CosmoXCard(const CosmoXCard&) = delete;
    CosmoXCard& operator=(const CosmoXCard&) = delete;
    // Does not disconnect the transport; callers call disconnect().
    ~CosmoXCard() = default;

    std::shared_ptr<CardTransport> transport;
    std::optional<SecureChannel> channel;  // set only by a successful authenticate()
    Bytes serialNumber;                    // 16 bytes after authentication
    Bytes randomSeed;                      // 16 bytes after authentication

    static const Bytes& applicationAID();
    static const Bytes& genericADFAID();

    std::optional<std::string> readerName() const;

    // Mutual authentication; on success `channel` is open. Needs the secure-messaging configuration
    // (KAVRO_SM_MASTER, KAVRO_SM_HOST_SERIAL), checked before any APDU is sent.
    void authenticate();
    // An exchange under secure messaging (for commands of other subsystems).
    CardResponse transmitSecure(ByteView apdu);

    // Opens a shared PC/SC transport on the automatically chosen reader, replacing any other; the
    // secure channel of the previous connection is dropped with it.
    void connect();
    // Disconnects and forgets the transport and the channel. Safe to repeat.
    void disconnect() noexcept;

    void selectMF();
    void selectGenericADF();
    void verifyPIN(std::string_view pin);
    Bytes readCertificate();
    // Raw RSA PKCS#1 v1.5 signature over a complete DER DigestInfo (1 to 255 bytes). An answer without
    // a signature is CardError::cardNotResponding.
    Bytes sign(ByteView digestInfo);
    // Selects, reads and checks the certificate against an expected SHA-1 (hex, any case), then
    // verifies the PIN; returns the certificate.
    Bytes prepareForSigning(std::string_view pin, std::optional<std::string_view> expectedCertificateSHA1);

private:
    // Unprotected exchanges carry nothing secret in clear (authentication values, cryptograms).
    struct PlainResponse {
        Bytes data;
        std::uint16_t sw = 0;
    };
    PlainResponse transmitRaw(ByteView apdu);
    PlainResponse transmitPlain(ByteView apdu);
    Bytes readBinary(std::ptrdiff_t offset, std::ptrdiff_t length);
};

// The secure-messaging configuration of the card profile: secret, read once from the environment.
struct SecureMessagingConfiguration {
    SecureBytes masterValue;       // 32 bytes
    SecureBytes hostSerialNumber;  // 8 bytes
    // Parses the two hex texts; nothing when either is absent or malformed.
    static std::optional<SecureMessagingConfiguration> parse(const char* master, const char* hostSerial);
    // From KAVRO_SM_MASTER and KAVRO_SM_HOST_SERIAL, read on first use; throws CardError::signFailed
    // naming the variables when they are missing or malformed.
    static const SecureMessagingConfiguration& current();
};

namespace detail {
// Fills the buffer with the host's random values for mutual authentication (RND.IFD, K.IFD).
// Defined in its own translation unit so that a test program can supply a deterministic one.
void authenticationRandom(std::uint8_t* buffer, std::size_t length);
}  // namespace detail

// Build facts printed by the programs.
struct BuildInfo {
    static constexpr bool isPortable = true;
    static std::string cryptoBackend();
    static std::string smartCardStack();
};

}  // namespace velmora
