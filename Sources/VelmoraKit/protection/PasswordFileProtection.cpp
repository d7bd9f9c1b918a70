/*
 * Encrypts and decrypts whole files in memory under a password. encrypt draws a salt and IV, has
 * deriveKey turn the encoded password into a key, runs aesCBC and puts the header in front of the
 * result. decrypt goes the other way: detectAlgorithm recognises the header by its tag, which also
 * fixes the key length, and a file it does not recognise goes to the legacy parser. Key derivation
 * and the cipher are native calls that report failure through their return value, which is turned
 * into an exception here. No state is kept between calls apart from the constant tag table.
 */
#include "protection/PasswordFileProtection.hpp"

#include "core/TextEncoding.hpp"
#include "protection/FileProtectionError.hpp"
#include "protection/ProtectedFileIO.hpp"

#include <cpcsc.h>

#include <array>

namespace velmora {

namespace {

// The header is 16 bytes of salt, 16 of IV and 64 of tag, which puts the tag at 32 and the
// ciphertext at 96.
constexpr std::size_t headerSize = 96;
constexpr std::size_t tagOffset = 32;
constexpr std::size_t tagSize = 64;
// Applies in both directions and is 128 bytes above maximumSize. The largest plaintext grows by
// one 16-byte padding block to 67,108,752 bytes, so its ciphertext still fits when it is
// decrypted.
constexpr std::size_t cipherInputLimit = 67'108'864;

// Position i here belongs to entry i of algorithmTags(); reordering one without the other would
// label files with the wrong key size.
constexpr PasswordEncryptionAlgorithm tagOrder[] = {
    PasswordEncryptionAlgorithm::aes128, PasswordEncryptionAlgorithm::aes192, PasswordEncryptionAlgorithm::aes256};

// The fixed algorithm tags, in the order above.
const std::array<Bytes, 3>& algorithmTags() {
    static const std::array<Bytes, 3> tags = {
        bytesFromHex("e2bc8ca53e630757ef4a3e8f3d0fc48aac10a66dbe6d14d759d00c21263f4c0623f6841dc3995081f97eff9641ea9be4"
                     "2c9219f66e6c5b9ea9effa1c8450c3fb"),
        bytesFromHex("cf1b881c8ec7355167290b18c4a4f8b39cab1875514e649ea0f313f210e227ef8330c0fd4ead855f80f02dd158f2e919"
                     "5c948c5b8edc804b51cf3e36735965cf"),
        bytesFromHex("3c31b9cf56c4c47f7c95c6ca9d1669c2cbb127220dcd804c42fcf68714a8c38806267e72542d47532598e52090219677"
                     "cf38bb5d906da1e7a2a2b351b871a82f"),
    };
    return tags;
}

const Bytes* tagFor(PasswordEncryptionAlgorithm algorithm) {
    for (std::size_t i = 0; i < 3; ++i)
        if (tagOrder[i] == algorithm) return &algorithmTags()[i];
    // Reached only for an enum value cast from some other number; encrypt reports it as
    // invalidFormat.
    return nullptr;
}

ByteView utf8Bytes(std::string_view text) { return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()}; }

}  // namespace

std::optional<PasswordEncryptionAlgorithm> passwordEncryptionAlgorithm(int rawValue) noexcept {
    for (PasswordEncryptionAlgorithm a : tagOrder)
        if (static_cast<int>(a) == rawValue) return a;
    return std::nullopt;
}

// Walks the text with the same decoder as encodePassword, so the count matches the units that
// function writes.
std::size_t PasswordFileProtection::utf16Length(std::string_view password) noexcept {
    const ByteView bytes = utf8Bytes(password);
    std::size_t units = 0;
    char32_t scalar = 0;
    for (std::size_t i = 0; i < bytes.size();) {
        i += text::scalarAt(bytes, i, scalar);
        units += scalar > 0xFFFF ? 2 : 1;
    }
    return units;
}

SecureBytes PasswordFileProtection::encodePassword(std::string_view password) {
    const ByteView bytes = utf8Bytes(password);
    SecureBytes out;
    // Two bytes per unit plus the terminator is the exact final size, so the buffer does not grow
    // and move while it holds the password. "A" needs 4 bytes: 00 41 00 00.
    out.reserve(2 * utf16Length(password) + 2);
    const auto unit = [&out](char32_t u) {
        out.push_back(static_cast<std::uint8_t>(u >> 8));
        out.push_back(static_cast<std::uint8_t>(u));
    };
    char32_t scalar = 0;
    for (std::size_t i = 0; i < bytes.size();) {
        i += text::scalarAt(bytes, i, scalar);
        if (scalar > 0xFFFF) {
            // Splits a scalar beyond 16 bits into a surrogate pair. U+1F600 gives v = 0xF600,
            // hence 0xD83D and 0xDE00.
            const char32_t v = scalar - 0x10000;
            unit(0xD800 + (v >> 10));
            unit(0xDC00 + (v & 0x3FF));
        } else {
            unit(scalar);
        }
    }
    // The local still holds the password's last character.
    secureWipe(&scalar, sizeof scalar);
    if (!out.empty()) unit(0);
    return out;
}

Bytes PasswordFileProtection::randomBytes(std::size_t count) {
    Bytes out(count);
    if (count > 0 && c_random_bytes(out.data(), count) != 0) throw Error("no random source");
    return out;
}

SecureBytes PasswordFileProtection::randomSecret(std::size_t count) {
    SecureBytes out(count);
    if (count > 0 && c_random_bytes(out.data(), count) != 0) throw Error("no random source");
    return out;
}

std::optional<PasswordEncryptionAlgorithm> PasswordFileProtection::detectAlgorithm(ByteView file) noexcept {
    // Padding adds at least one byte, so the shortest file is the header plus one block, 112
    // bytes; 128 also fits, 120 does not. Testing the minimum first keeps the unsigned subtraction
    // from wrapping and the later subspans in range.
    if (file.size() < headerSize + 16 || (file.size() - headerSize) % 16 != 0) return std::nullopt;
    const ByteView tag = file.subspan(tagOffset, tagSize);
    for (std::size_t i = 0; i < 3; ++i)
        if (std::equal(tag.begin(), tag.end(), algorithmTags()[i].begin(), algorithmTags()[i].end()))
            return tagOrder[i];
    return std::nullopt;
}

SecureBytes PasswordFileProtection::deriveKey(std::string_view password, ByteView salt, int keyBits) {
    if (utf16Length(password) > maximumPasswordUnits) throw FileProtectionError::passwordRequired();
    // The native call gets no salt length, so a salt of another size has to be stopped here.
    if (salt.size() != 16 || !passwordEncryptionAlgorithm(keyBits)) throw FileProtectionError::invalidFormat();
    const SecureBytes p = encodePassword(password);
    SecureBytes key(static_cast<std::size_t>(keyBits / 8), 0);
    if (c_file_password_key(p.data(), p.size(), salt.data(), key.data(), key.size()) != 0)
        throw FileProtectionError::cannotDecrypt();
    return key;
}

Bytes PasswordFileProtection::aesCBC(ByteView input, ByteView key, ByteView iv, bool encrypting) {
    if (iv.size() != 16 || (key.size() != 16 && key.size() != 24 && key.size() != 32) ||
        input.size() > cipherInputLimit)
        throw FileProtectionError::invalidFormat();
    // The buffer becomes the result in place, so no second copy of the plaintext is left behind.
    Bytes output(input.size() + 16);
    std::size_t length = output.size();
    if (c_file_aes_cbc(encrypting ? 1 : 0, key.data(), key.size(), iv.data(), input.data(), input.size(), output.data(),
                       &length) != 0)
        throw FileProtectionError::cannotDecrypt();  // the native layer has cleared the buffer
    // Clears what lies beyond the result before resize drops it from view.
    secureWipe(output.data() + length, output.size() - length);
    output.resize(length);
    return output;
}

Bytes PasswordFileProtection::encrypt(ByteView plaintext, std::string_view password,
                                      PasswordEncryptionAlgorithm algorithm) {
    Bytes salt = randomBytes(16);
    // Set before the key is derived and stored in the header as it is, so decrypt gets the same
    // key without treating this byte specially.
    salt[1] = 0xFF;
    const Bytes iv = randomBytes(16);
    // deriveKey accepts an empty password, so encryption has to refuse it itself.
    if (password.empty()) throw FileProtectionError::passwordRequired();
    if (plaintext.size() > maximumSize) throw FileProtectionError::tooLarge();
    const Bytes* tag = tagFor(algorithm);
    if (tag == nullptr) throw FileProtectionError::invalidFormat();
    const SecureBytes key = deriveKey(password, salt, static_cast<int>(algorithm));
    const Bytes ciphertext = aesCBC(plaintext, key, iv, true);
    Bytes out;
    out.reserve(headerSize + ciphertext.size());
    // The order of these appends is the file layout that detectAlgorithm and decrypt read by fixed
    // offsets.
    append(out, salt);
    append(out, iv);
    append(out, *tag);
    append(out, ciphertext);
    return out;
}

Bytes PasswordFileProtection::decrypt(ByteView file, std::string_view password) {
    if (file.size() > ProtectedFileIO::readLimit) throw FileProtectionError::tooLarge();
    const std::optional<PasswordEncryptionAlgorithm> algorithm = detectAlgorithm(file);
    // An unknown tag or layout is not an error yet; the legacy parser decides whether the file is
    // readable at all.
    if (!algorithm) return decryptLegacyFormat(file, password);
    const SecureBytes key = deriveKey(password, file.first(16), static_cast<int>(*algorithm));
    return aesCBC(file.subspan(headerSize), key, file.subspan(16, 16), false);
}

}  // namespace velmora
