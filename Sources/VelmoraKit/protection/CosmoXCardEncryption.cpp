/*
 * Reads the card's key directory and certificates, and has the card unwrap the content key of an
 * encrypted file. decryptFile gives CertificateFileProtection a callback, so the card sees the PIN
 * only after the file has been checked and found to name the identity's certificate. The callback
 * then lists the identities again to confirm that the same card is present, verifies the PIN,
 * selects the key and sends the encrypted key. That order matters, because selecting the
 * application or a file changes the state the later commands rely on.
 */
#include "protection/CosmoXCardEncryption.hpp"

#include "core/CardError.hpp"
#include "protection/FileProtectionError.hpp"
#include "protection/ProtectionASN1.hpp"

#include <algorithm>

namespace velmora {

namespace {

constexpr std::size_t readChunk = 0x80;
// READ BINARY carries the offset in 15 bits, as the top bit of P1 has another meaning.
constexpr std::size_t lastOffset = 32'767;

const Bytes authObjectsFile = {0x70, 0x01};
const Bytes privateKeysFile = {0x70, 0x02};
const Bytes certificatesFile = {0x70, 0x05};

}  // namespace

Bytes readCardFile(CosmoXCard& card, ByteView fileIdentifier) {
    if (fileIdentifier.size() != 2) throw FileProtectionError::invalidFormat();
    card.selectMF();
    card.selectGenericADF();
    checkStatusWord(
        card.transmitSecure(Bytes{0x00, 0xA4, 0x02, 0x04, 0x02, fileIdentifier[0], fileIdentifier[1], 0x00}).sw);
    Bytes file;
    while (true) {
        const std::size_t offset = file.size();
        if (offset > lastOffset) throw FileProtectionError::tooLarge();
        // The offset is split over P1 and P2: 384 is 0x0180, sent as 01 80.
        const CardResponse r = card.transmitSecure(
            Bytes{0x00, 0xB0, static_cast<std::uint8_t>(offset >> 8), static_cast<std::uint8_t>(offset), readChunk});
        // A file whose size is a multiple of 128 ends with a full chunk, so the next read starts
        // past the end. With 256 bytes, the read at offset 256 gets 6B00 and the file is complete;
        // on the first read the same status is an error.
        if (r.sw == 0x6B00 && !file.empty()) return file;
        const bool endOfFile = r.sw == 0x6282;
        if (!endOfFile) checkStatusWord(r.sw);  // anything but 90 00 throws
        append(file, r.data);
        if (endOfFile || r.data.size() < readChunk) return file;
    }
}

std::vector<CardEncryptionIdentity> encryptionIdentities(CosmoXCard& card, CertificateRecipientPolicy policy) {
    const Bytes authObjects = readCardFile(card, authObjectsFile);
    const Bytes privateKeys = readCardFile(card, privateKeysFile);
    const Bytes certificates = readCardFile(card, certificatesFile);
    std::vector<CardEncryptionIdentity> identities;
    for (const CardEncryptionDirectory::Key& key :
         CardEncryptionDirectory::parse(privateKeys, certificates, authObjects)) {
        const std::vector<ProtectionASN1> elements = ProtectionASN1::elements(readCardFile(card, key.certificatePath));
        if (elements.size() != 1) continue;
        const Bytes& certificate = elements[0].encoded;
        try {
            (void)CertificateFileProtection::recipientIdentifier(certificate, policy);
            // The directory's modulus size must match the certificate, since unwrapContentKey
            // measures the encrypted key against it.
            if (CertificateFileProtection::rsaModulusLength(certificate) != static_cast<std::size_t>(key.modulusBytes))
                continue;
        } catch (const FileProtectionError&) {
            continue;
        }
        identities.push_back({key.label, certificate, policy, key});
    }
    return identities;
}

SecureBytes unwrapContentKey(CosmoXCard& card, ByteView encryptedKey, const CardEncryptionIdentity& identity,
                             std::string_view pin) {
    const CardEncryptionDirectory::Key& key = identity.key;
    if (encryptedKey.size() != static_cast<std::size_t>(key.modulusBytes)) throw FileProtectionError::invalidFormat();
    const std::vector<CardEncryptionIdentity> present = encryptionIdentities(card, identity.recipientPolicy);
    // Label, certificate, policy and key must all be equal, so the PIN is not sent to a card that
    // lacks this identity.
    if (std::find(present.begin(), present.end(), identity) == present.end()) throw CardError::cardChanged();
    // A PIN with a wrong length or a non-digit is refused here and never reaches the card.
    const bool digits = std::all_of(pin.begin(), pin.end(), [](char c) { return c >= '0' && c <= '9'; });
    if (!digits || pin.size() < static_cast<std::size_t>(key.minimumPINLength) ||
        pin.size() > static_cast<std::size_t>(key.maximumPINLength) || key.pinReference != 3)
        throw FileProtectionError::cannotDecrypt();

    card.selectMF();
    card.selectGenericADF();
    card.verifyPIN(pin);
    // The key reference is sent with its top bit set: reference 5 becomes 0x85.
    checkStatusWord(card.transmitSecure(Bytes{0x00, 0x22, 0x41, 0xB8, 0x06, 0x80, 0x01, 0x1A, 0x84, 0x01,
                                              static_cast<std::uint8_t>(0x80 | key.reference)})
                        .sw);
    // The length counts the leading 0x81 byte and takes two bytes: a 256-byte key gives 257, sent
    // as 01 01.
    const std::size_t lc = 1 + encryptedKey.size();
    Bytes command = {0x00, 0x2A, 0x80, 0x86, 0x00, static_cast<std::uint8_t>(lc >> 8), static_cast<std::uint8_t>(lc),
                     0x81};
    append(command, encryptedKey);
    // Two zero bytes are the extended-length form of the largest expected answer.
    command.insert(command.end(), {0x00, 0x00});
    CardResponse r = card.transmitSecure(command);
    // The answer is the content key; card answers arrive in wiping buffers, so it is moved, never copied.
    SecureBytes contentKey = std::move(r.data);
    checkStatusWord(r.sw);
    if (contentKey.size() != 16) throw FileProtectionError::cannotDecrypt();
    return contentKey;
}

Bytes decryptFile(CosmoXCard& card, ByteView file, const CardEncryptionIdentity& identity, std::string_view pin) {
    return CertificateFileProtection::decrypt(
        file, identity.certificate, identity.recipientPolicy,
        [&](ByteView encryptedKey) { return unwrapContentKey(card, encryptedKey, identity, pin); });
}

}  // namespace velmora
