/*
 * Writes and opens files encrypted for the holder of an RSA certificate, and tells them apart from
 * password files. Certificate, file and message all pass through ProtectionASN1 trees that are
 * checked by tag and child position, and a failed check throws invalidFormat. The link between the
 * two directions is recipientIdentifier: encrypt stores its bytes in the file, and decrypt
 * computes them again to find its own entry. decrypt finishes its checks of the file's structure
 * before it calls the unwrap callback, and only then decrypts the content.
 */
#include "protection/CertificateFileProtection.hpp"

#include "protection/FileProtectionError.hpp"
#include "protection/PasswordFileProtection.hpp"
#include "protection/ProtectedFileIO.hpp"
#include "protection/ProtectionASN1.hpp"

#include <cpcsc.h>

namespace velmora {

namespace {

// These are the content bytes of the object identifiers, without tag and length. They can be
// compared directly with a parsed element's content, and oid() adds the header when writing.
const Bytes oidEnvelopedData = bytesFromHex("2a864886f70d010703");
const Bytes oidData = bytesFromHex("2a864886f70d010701");
const Bytes oidRSAEncryption = bytesFromHex("2a864886f70d010101");
const Bytes oidAES128CBC = bytesFromHex("608648016503040102");
const Bytes oidKeyUsage = bytesFromHex("551d0f");
const Bytes oidEncryptedData = bytesFromHex("2a864886f70d010706");

void require(bool condition) {
    if (!condition) throw FileProtectionError::invalidFormat();
}

Bytes concat(std::initializer_list<ByteView> parts) {
    Bytes out;
    for (ByteView p : parts) append(out, p);
    return out;
}

Bytes sequence(std::initializer_list<ByteView> parts) { return ProtectionASN1::encode(0x30, concat(parts)); }

Bytes oid(const Bytes& value) { return ProtectionASN1::encode(0x06, value); }

// The certificate's tbsCertificate and the index shift of an explicit version.
struct TBS {
    // Owns the parsed tree; tbs() refers into it, so a reference from tbs() is valid only while
    // this object lives.
    ProtectionASN1 root;
    // 1 when the version element is present, otherwise 0; added to each field index behind it.
    std::size_t v = 0;
    const ProtectionASN1& tbs() const { return root.children[0]; }
};

TBS parseCertificate(ByteView certificate) {
    TBS t{ProtectionASN1::parse(certificate)};
    require(t.root.tag == 0x30 && t.root.children.size() == 3 && t.root.children[0].tag == 0x30);
    const ProtectionASN1& tbs = t.tbs();
    // The explicit version [0] is optional in X.509 and comes first. With it the serial number,
    // issuer and public key are children 1, 3 and 6; without it they are children 0, 2 and 5.
    t.v = !tbs.children.empty() && tbs.children[0].tag == 0xA0 ? 1 : 0;
    return t;
}

// Looks for the key usage extension and tests its keyEncipherment bit. A certificate without
// extensions throws, while one whose extensions lack key usage returns false; the caller refuses
// both.
bool allowsKeyEncipherment(const ProtectionASN1& tbs) {
    const ProtectionASN1* extensions = nullptr;
    for (const ProtectionASN1& child : tbs.children)
        if (child.tag == 0xA3) {
            extensions = &child;
            break;
        }
    require(extensions != nullptr && extensions->children.size() == 1);
    const ProtectionASN1& list = extensions->children[0];
    require(list.tag == 0x30 && !list.children.empty());
    bool allowed = false;
    for (const ProtectionASN1& extension : list.children) {
        require(extension.tag == 0x30);
        if (extension.children.empty() || extension.children[0].tag != 0x06 ||
            extension.children[0].content != oidKeyUsage)
            continue;
        // The value is taken from the end because an optional critical flag may stand between the
        // identifier and the OCTET STRING.
        const ProtectionASN1& value = extension.children.back();
        if (value.tag != 0x04) continue;
        const ProtectionASN1 bits = ProtectionASN1::parse(value.content);
        // The first content byte of a BIT STRING counts the unused bits, so the flags start at the
        // second. Content 05 20 gives 0x20 & 0x20, which is allowed; 07 80 (digital signature
        // only) gives 0x80 & 0x20 = 0, which is not.
        allowed = bits.tag == 0x03 && bits.content.size() >= 2 && (bits.content[1] & 0x20) != 0;
    }
    return allowed;
}

}  // namespace

Bytes CertificateFileProtection::recipientIdentifier(ByteView certificate, CertificateRecipientPolicy policy) {
    require(certificate.size() <= 65'536);
    const TBS t = parseCertificate(certificate);
    const ProtectionASN1& tbs = t.tbs();
    // Serial number, signature algorithm, issuer, validity, subject and public key must be there,
    // plus the version if present.
    require(tbs.children.size() >= 6 + t.v);
    const ProtectionASN1& serial = tbs.children[t.v];
    const ProtectionASN1& issuer = tbs.children[t.v + 2];
    require(serial.tag == 0x02 && issuer.tag == 0x30);
    if (policy == CertificateRecipientPolicy::encryptionCertificate) require(allowsKeyEncipherment(tbs));
    // Both parts are copied in their original encoding, not rebuilt, so that decrypt can compare
    // the result byte for byte.
    return sequence({issuer.encoded, serial.encoded});
}

std::size_t CertificateFileProtection::rsaModulusLength(ByteView certificate) {
    const TBS t = parseCertificate(certificate);
    const ProtectionASN1& tbs = t.tbs();
    const std::size_t index = 5 + t.v;
    require(tbs.children.size() > index);
    const ProtectionASN1& spki = tbs.children[index];
    require(spki.tag == 0x30 && spki.children.size() == 2);
    const ProtectionASN1& algorithm = spki.children[0];
    require(algorithm.tag == 0x30 && !algorithm.children.empty() && algorithm.children[0].tag == 0x06 &&
            algorithm.children[0].content == oidRSAEncryption);
    const ProtectionASN1& key = spki.children[1];
    // The leading byte counts unused bits and must be 0, since the key inside is whole bytes of
    // DER; it is skipped before parsing.
    require(key.tag == 0x03 && !key.content.empty() && key.content[0] == 0x00);
    const ProtectionASN1 rsa = ProtectionASN1::parse(ByteView(key.content).subspan(1));
    require(rsa.tag == 0x30 && rsa.children.size() == 2 && rsa.children[0].tag == 0x02 && rsa.children[1].tag == 0x02);
    const Bytes& modulus = rsa.children[0].content;
    // DER puts a zero byte before a positive number whose top bit is set. A 2,048-bit modulus
    // therefore has 257 content bytes, and without the zero its length is 256.
    std::size_t zeros = 0;
    while (zeros < modulus.size() && modulus[zeros] == 0x00) ++zeros;
    const std::size_t length = modulus.size() - zeros;
    require(length >= 256 && length <= 1'024);
    return length;
}

void CertificateFileProtection::validateRecipient(ByteView certificate, CertificateRecipientPolicy policy) {
    (void)recipientIdentifier(certificate, policy);
    (void)rsaModulusLength(certificate);
}

Bytes CertificateFileProtection::wrapContentKey(ByteView contentKey, ByteView certificate) {
    // 1,024 bytes is the largest modulus rsaModulusLength accepts. The length goes in as the
    // buffer's capacity and comes back as the size to keep.
    Bytes out(1'024);
    std::size_t length = out.size();
    require(c_file_rsa_wrap(certificate.data(), certificate.size(), contentKey.data(), contentKey.size(), out.data(),
                            &length) == 1);
    out.resize(length);
    return out;
}

Bytes CertificateFileProtection::encrypt(ByteView plaintext, ByteView certificate, CertificateRecipientPolicy policy) {
    if (plaintext.size() > PasswordFileProtection::maximumSize) throw FileProtectionError::tooLarge();
    // The certificate is checked before any key is made, so an unsuitable one fails early.
    const Bytes rid = recipientIdentifier(certificate, policy);
    const SecureBytes contentKey = PasswordFileProtection::randomSecret(16);
    const Bytes iv = PasswordFileProtection::randomBytes(16);
    const Bytes encryptedKey = wrapContentKey(contentKey, certificate);
    const Bytes ciphertext = PasswordFileProtection::aesCBC(plaintext, contentKey, iv, true);

    const Bytes version = {0x02, 0x01, 0x00};
    const Bytes recipient = sequence({version, rid, sequence({oid(oidRSAEncryption), Bytes{0x05, 0x00}}),
                                      ProtectionASN1::encode(0x04, encryptedKey)});
    // Tag 0x80 is the implicit [0] of encryptedContent, which replaces the OCTET STRING tag.
    const Bytes contentInfo = sequence({oid(oidData), sequence({oid(oidAES128CBC), ProtectionASN1::encode(0x04, iv)}),
                                        ProtectionASN1::encode(0x80, ciphertext)});
    const Bytes enveloped = sequence({version, ProtectionASN1::encode(0x31, recipient), contentInfo});
    return sequence({oid(oidEnvelopedData), ProtectionASN1::encode(0xA0, enveloped)});
}

Bytes CertificateFileProtection::decrypt(ByteView file, ByteView certificate, CertificateRecipientPolicy policy,
                                         const Unwrap& unwrap) {
    const Bytes rid = recipientIdentifier(certificate, policy);
    const ProtectionASN1 root = ProtectionASN1::parse(file);
    require(root.tag == 0x30 && !root.children.empty());
    const ProtectionASN1* enveloped = nullptr;
    // A bare EnvelopedData starts with its version number and has three children. The usual
    // ContentInfo has two: the type identifier and an explicit [0] holding the EnvelopedData.
    if (root.children.size() == 3 && root.children[0].tag == 0x02) {
        enveloped = &root;
    } else if (root.children.size() == 2 && root.children[0].tag == 0x06 &&
               root.children[0].content == oidEnvelopedData && root.children[1].tag == 0xA0 &&
               root.children[1].children.size() == 1 && root.children[1].children[0].tag == 0x30 &&
               root.children[1].children[0].children.size() == 3) {
        enveloped = &root.children[1].children[0];
    } else {
        require(false);
    }

    const ProtectionASN1& version = enveloped->children[0];
    const ProtectionASN1& recipients = enveloped->children[1];
    require(version.tag == 0x02 && version.content == Bytes{0x00});
    require(recipients.tag == 0x31 && !recipients.children.empty() && recipients.children.size() <= 32);

    const ProtectionASN1* match = nullptr;
    // Each entry is checked before its name is compared, so one malformed or non-RSA recipient
    // rejects the file even if it belongs to someone else.
    for (const ProtectionASN1& info : recipients.children) {
        require(info.tag == 0x30 && info.children.size() == 4);
        require(info.children[0].tag == 0x02 && info.children[0].content == Bytes{0x00});
        const ProtectionASN1& algorithm = info.children[2];
        require(algorithm.tag == 0x30 && (algorithm.children.size() == 1 || algorithm.children.size() == 2));
        require(algorithm.children[0].tag == 0x06 && algorithm.children[0].content == oidRSAEncryption);
        if (algorithm.children.size() == 2)
            require(algorithm.children[1].tag == 0x05 && algorithm.children[1].content.empty());
        require(info.children[3].tag == 0x04);
        if (info.children[1].encoded != rid) continue;
        // RSA output is as long as the modulus, so a 2,048-bit certificate needs exactly 256 bytes
        // here.
        require(info.children[3].content.size() == rsaModulusLength(certificate));
        require(match == nullptr);  // two recipients for one certificate: ambiguous
        match = &info;
    }
    // The file is well formed but addressed to other certificates, hence a different error from
    // the format checks.
    if (match == nullptr) throw FileProtectionError::cannotDecrypt();

    const ProtectionASN1& content = enveloped->children[2];
    require(content.tag == 0x30 && content.children.size() == 3);
    require(content.children[0].tag == 0x06 && content.children[0].content == oidData);
    const ProtectionASN1& algorithm = content.children[1];
    require(algorithm.tag == 0x30 && algorithm.children.size() == 2 && algorithm.children[0].tag == 0x06 &&
            algorithm.children[0].content == oidAES128CBC && algorithm.children[1].tag == 0x04 &&
            algorithm.children[1].content.size() == 16);
    const Bytes ciphertext = content.children[2].octets(true);
    require(!ciphertext.empty() && ciphertext.size() % 16 == 0);

    const SecureBytes contentKey = unwrap(match->children[3].content);
    // AES-128 needs exactly 16 bytes, and the callback's result is not trusted to have that
    // length.
    if (contentKey.size() != 16) throw FileProtectionError::cannotDecrypt();
    return PasswordFileProtection::aesCBC(ciphertext, contentKey, algorithm.children[1].content, false);
}

// Judges by the outer structure only; decrypt does the detailed checks. Password formats are tried
// first, and a structure that fits neither kind throws instead of returning false.
bool ProtectedFileIO::usesRecipientCertificate(const std::filesystem::path& path) {
    const Bytes bytes = read(path);
    if (PasswordFileProtection::detectAlgorithm(bytes)) return false;
    const ProtectionASN1 root = ProtectionASN1::parse(bytes);
    require(root.tag == 0x30);
    const auto& c = root.children;
    // Without a ContentInfo, the second child decides: a SET of recipients means a certificate
    // file, a SEQUENCE with the content means a password file.
    if (c.size() == 3 && c[0].tag == 0x02 && c[1].tag == 0x31) return true;
    if (c.size() == 2 && c[0].tag == 0x02 && c[1].tag == 0x30) return false;
    if (c.size() == 2 && c[0].tag == 0x06 && c[1].tag == 0xA0) {
        if (c[0].content == oidEnvelopedData) return true;
        if (c[0].content == oidEncryptedData) return false;
    }
    throw FileProtectionError::invalidFormat();
}

}  // namespace velmora
