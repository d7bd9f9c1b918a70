// Password-protected files (".symmetric.p7m"): a 96-byte header of salt, IV and algorithm tag, then
// AES-CBC ciphertext with PKCS#7 padding under a key derived from the password. No integrity check: a
// wrong password shows up only as a padding failure. Decryption also reads the older CMS password
// format. Also the random source, the AES-CBC step and the password encoding the other formats reuse.
#pragma once

#include "core/Bytes.hpp"
#include "core/SecureBytes.hpp"

#include <cstddef>
#include <optional>
#include <string_view>

namespace velmora {

enum class PasswordEncryptionAlgorithm : int { aes128 = 128, aes192 = 192, aes256 = 256 };

// Exactly 128, 192 and 256.
std::optional<PasswordEncryptionAlgorithm> passwordEncryptionAlgorithm(int rawValue) noexcept;

struct PasswordFileProtection {
    static constexpr std::string_view suffix = ".symmetric.p7m";
    // The largest plaintext accepted for encryption.
    static constexpr std::size_t maximumSize = 67'108'736;
    // The most UTF-16 code units a password may have.
    static constexpr std::size_t maximumPasswordUnits = 2'047;

    // Passwords are UTF-8 text; ill-formed sequences count and encode as U+FFFD.
    static Bytes encrypt(ByteView plaintext, std::string_view password, PasswordEncryptionAlgorithm algorithm);
    // This format, else the older CMS password format.
    static Bytes decrypt(ByteView file, std::string_view password);
    // Read only: CMS EncryptedData under a PKCS#5 v1.5 or PKCS#12 password-based scheme.
    static Bytes decryptLegacyFormat(ByteView file, std::string_view password);

    // The algorithm whose tag the file carries; none when the layout or the tag is not this format's.
    static std::optional<PasswordEncryptionAlgorithm> detectAlgorithm(ByteView file) noexcept;
    static SecureBytes deriveKey(std::string_view password, ByteView salt, int keyBits);
    // AES-CBC with PKCS#7 padding (added when encrypting, checked and removed when decrypting).
    static Bytes aesCBC(ByteView input, ByteView key, ByteView iv, bool encrypting);
    static Bytes randomBytes(std::size_t count);
    static SecureBytes randomSecret(std::size_t count);

    // UTF-16 code units of the password's scalars.
    static std::size_t utf16Length(std::string_view password) noexcept;
    // UTF-16 big-endian code units followed by 00 00; empty for an empty password.
    static SecureBytes encodePassword(std::string_view password);
};

}  // namespace velmora
