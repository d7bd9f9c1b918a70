// The card's decryption keys as its PKCS#15 directory files describe them: private keys (EF 7002),
// certificates (EF 7005) and PINs (EF 7001) joined into one record per usable key. Records the card
// could not use for file decryption are left out without an error.
#pragma once

#include "core/Bytes.hpp"
#include "protection/CertificateFileProtection.hpp"

#include <cstdint>
#include <string>
#include <vector>

namespace velmora {

struct CardEncryptionDirectory {
    struct Key {
        Bytes id;  // the iD the key shares with its certificate
        std::string label;
        std::uint8_t reference = 0;  // the card's key reference, 1 to 255
        int modulusBytes = 0;
        std::uint8_t pinReference = 3;  // the only PIN reference accepted
        int minimumPINLength = 0;       // 4 <= minimum <= maximum <= 8
        int maximumPINLength = 0;
        Bytes certificatePath;  // 2-byte file identifier
        bool operator==(const Key&) const = default;
    };

    // The three directory files: EF 7002, EF 7005, EF 7001. In private-key directory order.
    static std::vector<Key> parse(ByteView privateKeys, ByteView certificates, ByteView authObjects);
};

// One card key with its certificate.
struct CardEncryptionIdentity {
    std::string label;
    Bytes certificate;  // DER, as read from the card
    CertificateRecipientPolicy recipientPolicy = CertificateRecipientPolicy::encryptionCertificate;
    CardEncryptionDirectory::Key key;

    // Upper-case hex SHA-256 of the certificate.
    std::string fingerprint() const;
    bool operator==(const CardEncryptionIdentity&) const = default;
};

}  // namespace velmora
