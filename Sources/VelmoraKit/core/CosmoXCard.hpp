// The national e-ID card's signature application: the raw, plain (with response chaining) and
// secure-messaging exchanges, mutual authentication, and the commands that run inside the channel.
// One object is driven by one thread at a time and lives for one card operation.
#pragma once

#include "core/Bytes.hpp"
#include "core/CardTransport.hpp"
#include "core/SecureBytes.hpp"
#include "core/SecureChannel.hpp"

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace velmora {

struct CardResponse {
    Bytes data;
    Bytes sw;  // SW1 SW2
};

// 90 00 passes; another 2-byte status throws CardError::apduError, any other length cardNotResponding.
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

    // Opens a shared PC/SC transport on the automatically chosen reader, replacing any other.
    void connect();
    // Disconnects and forgets the transport and the channel. Safe to repeat.
    void disconnect() noexcept;

    void selectMF();
    void selectGenericADF();
    void verifyPIN(std::string_view pin);
    Bytes readCertificate();
    // Raw RSA PKCS#1 v1.5 signature over a complete DER DigestInfo (at most 255 bytes).
    Bytes sign(ByteView digestInfo);
    // Selects, reads and checks the certificate against an expected SHA-1 (hex, any case), then
    // verifies the PIN; returns the certificate.
    Bytes prepareForSigning(std::string_view pin, std::optional<std::string_view> expectedCertificateSHA1);

private:
    CardResponse transmitRaw(ByteView apdu);
    CardResponse transmitPlain(ByteView apdu);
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
