// Certificate-encrypted files (".asymmetric.p7m"): CMS EnvelopedData in a ContentInfo with one
// key-transport recipient named by issuer and serial number, RSA PKCS#1 v1.5 transport of a fresh
// AES-128 content key, AES-128-CBC content. Decryption never holds a private key: the caller's
// unwrap callback turns the encrypted key into the content key (the card does it).
#pragma once

#include "core/Bytes.hpp"
#include "core/SecureBytes.hpp"

#include <functional>
#include <string_view>

namespace velmora {

enum class CertificateRecipientPolicy {
    encryptionCertificate,  // the certificate must allow keyEncipherment
    cardPublicKey,          // only the public key is used; no extension check
};

struct CertificateFileProtection {
    static constexpr std::string_view suffix = ".asymmetric.p7m";

    // Encrypted key -> content key; may throw (the error passes through unchanged).
    using Unwrap = std::function<SecureBytes(ByteView encryptedKey)>;

    static void validateRecipient(ByteView certificate, CertificateRecipientPolicy policy);
    static Bytes encrypt(ByteView plaintext, ByteView certificate, CertificateRecipientPolicy policy);
    // Calls `unwrap` at most once, and only for the one recipient that names the certificate.
    static Bytes decrypt(ByteView file, ByteView certificate, CertificateRecipientPolicy policy, const Unwrap& unwrap);

    // The DER IssuerAndSerialNumber of the certificate, after the policy's checks.
    static Bytes recipientIdentifier(ByteView certificate, CertificateRecipientPolicy policy);
    // The RSA modulus length in bytes (256 to 1,024).
    static std::size_t rsaModulusLength(ByteView certificate);
    static Bytes wrapContentKey(ByteView contentKey, ByteView certificate);
};

}  // namespace velmora
