// The older CMS password format (read only): EncryptedData, bare or in a ContentInfo, under
// pbeWithSHAAnd3-KeyTripleDES-CBC, pbeWithMD5AndDES-CBC or pbeWithSHAAnd40BitRC2-CBC.
#include "protection/FileProtectionError.hpp"
#include "protection/PasswordFileProtection.hpp"
#include "protection/ProtectionASN1.hpp"

#include <cpcsc.h>

namespace velmora {

namespace {

const Bytes oidEncryptedData = bytesFromHex("2A864886F70D010706");
const Bytes oidData = bytesFromHex("2A864886F70D010701");

// Ties an algorithm OID to the selector that c_file_legacy_decrypt receives. Numbers start at 1
// because decryptLegacyFormat uses 0 for "no match".
struct Scheme {
    Bytes oid;
    std::int32_t number;
};
const Scheme schemes[] = {
    {bytesFromHex("2A864886F70D010C0103"), 1},  // pbeWithSHAAnd3-KeyTripleDES-CBC
    {bytesFromHex("2A864886F70D010503"), 2},    // pbeWithMD5AndDES-CBC
    {bytesFromHex("2A864886F70D010C0106"), 3},  // pbeWithSHAAnd40BitRC2-CBC
};

// Turns each failed layout check into invalidFormat, so cannotDecrypt is left for a failure of the
// native decryption itself.
void require(bool condition) {
    if (!condition) throw FileProtectionError::invalidFormat();
}

// Checking the child count here is what keeps the callers' later children[0] and children[1]
// lookups in range, so call it before indexing.
bool is(const ProtectionASN1& e, std::uint8_t tag, std::size_t children) {
    return e.tag == tag && e.children.size() == children;
}

}  // namespace

Bytes PasswordFileProtection::decryptLegacyFormat(ByteView file, std::string_view password) {
    const ProtectionASN1 root = ProtectionASN1::parse(file);
    require(root.tag == 0x30 && !root.children.empty());
    // The first child tells the two layouts apart: an INTEGER (the version) means bare
    // EncryptedData, an OID means a ContentInfo around it. The pointer refers into root, which has
    // to stay alive while it is used.
    const ProtectionASN1* encryptedData = nullptr;
    if (root.children.size() == 2 && root.children[0].tag == 0x02) {
        encryptedData = &root;
    } else if (root.children.size() == 2 && root.children[0].tag == 0x06) {
        require(root.children[0].content == oidEncryptedData && is(root.children[1], 0xA0, 1));
        encryptedData = &root.children[1].children[0];
    } else {
        require(false);
    }

    require(is(*encryptedData, 0x30, 2));
    const ProtectionASN1& version = encryptedData->children[0];
    require(version.tag == 0x02 && version.content == Bytes{0x00});
    const ProtectionASN1& info = encryptedData->children[1];
    require(is(info, 0x30, 3));
    const ProtectionASN1& algorithm = info.children[1];
    require(is(algorithm, 0x30, 2));
    require(info.children[0].tag == 0x06 && info.children[0].content == oidData);
    const ProtectionASN1& oid = algorithm.children[0];
    require(oid.tag == 0x06);
    std::int32_t scheme = 0;
    for (const Scheme& s : schemes)
        if (oid.content == s.oid) {
            scheme = s.number;
            break;
        }
    require(scheme != 0);
    const ProtectionASN1& parameters = algorithm.children[1];
    require(is(parameters, 0x30, 2));
    const ProtectionASN1& salt = parameters.children[0];
    require(salt.tag == 0x04 && !salt.content.empty() && salt.content.size() <= 64);
    const ProtectionASN1& count = parameters.children[1];
    require(count.tag == 0x02);
    const std::int32_t iterations = count.integerValue();
    // The lower bound also makes the later cast to an unsigned count lossless.
    require(iterations >= 1 && iterations <= 1'000'000);

    // This path never reaches deriveKey, so the password limit has to be checked here as well.
    require(utf16Length(password) <= maximumPasswordUnits);
    const Bytes ciphertext = info.children[2].octets(true);
    // All three schemes use 8-byte blocks, so 24 bytes pass while 20 or none are refused.
    require(!ciphertext.empty() && ciphertext.size() % 8 == 0);

    const SecureBytes p = encodePassword(password);
    Bytes output(ciphertext.size());
    // Goes in as the buffer's capacity and comes back as the plaintext length.
    std::size_t length = output.size();
    if (c_file_legacy_decrypt(scheme, p.data(), p.size(), salt.content.data(), salt.content.size(),
                              static_cast<std::uint32_t>(iterations), ciphertext.data(), ciphertext.size(),
                              output.data(), &length) != 0)
        throw FileProtectionError::cannotDecrypt();  // the native layer has cleared the buffer
    // Shrinking a vector leaves the dropped bytes in memory, so the tail is wiped first. With 24
    // bytes of ciphertext and 5 of padding, length is 19 and the last 5 bytes are cleared.
    secureWipe(output.data() + length, output.size() - length);
    output.resize(length);
    return output;
}

}  // namespace velmora
