// The card application's file decryption: its encryption keys with their certificates, and the
// unwrapping of a certificate-encrypted file's content key under PIN. The card must already be
// authenticated (secure messaging open); nothing here connects or disconnects.
#pragma once

#include "core/Bytes.hpp"
#include "core/CosmoXCard.hpp"
#include "core/SecureBytes.hpp"
#include "protection/CardEncryptionDirectory.hpp"
#include "protection/CertificateFileProtection.hpp"

#include <string_view>
#include <vector>

namespace velmora {

// The keys whose certificates pass the policy's recipient checks, in private-key directory order. No PIN.
std::vector<CardEncryptionIdentity> encryptionIdentities(CosmoXCard& card, CertificateRecipientPolicy policy);

// Opens a certificate-encrypted file for the identity: its content key is unwrapped on the card after
// the PIN has been verified.
Bytes decryptFile(CosmoXCard& card, ByteView file, const CardEncryptionIdentity& identity, std::string_view pin);

// Building blocks of the two above.
// The whole transparent file of the generic application (at most 32 KiB).
Bytes readCardFile(CosmoXCard& card, ByteView fileIdentifier);
// The content key that the identity's key unwraps from the encrypted key.
SecureBytes unwrapContentKey(CosmoXCard& card, ByteView encryptedKey, const CardEncryptionIdentity& identity,
                             std::string_view pin);

}  // namespace velmora
