// Password-protected files against the openssl command line: the key from `openssl kdf PKCS12KDF`
// over the UTF-16BE password (encoded by Python), the content through `openssl enc`, both ways.
#include "protection/FileProtectionError.hpp"
#include "protection/PasswordFileProtection.hpp"

#include "CPCSC/CryptoPeers.hpp"

#include "VelmoraKit/protection/ProtectionTestSupport.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <set>

namespace velmora {
namespace {

using Kind = FileProtectionError::Kind;
using test::Buffer;
using test::hex;
using test::unhex;

using test::failureOf;

const char* const kTagHex[] = {
    "e2bc8ca53e630757ef4a3e8f3d0fc48aac10a66dbe6d14d759d00c21263f4c0623f6841dc3995081f97eff9641ea9be42c9219f66e6c5b9ea9"
    "effa1c8450c3fb",
    "cf1b881c8ec7355167290b18c4a4f8b39cab1875514e649ea0f313f210e227ef8330c0fd4ead855f80f02dd158f2e9195c948c5b8edc804b51"
    "cf3e36735965cf",
    "3c31b9cf56c4c47f7c95c6ca9d1669c2cbb127220dcd804c42fcf68714a8c38806267e72542d47532598e52090219677cf38bb5d906da1e7a2"
    "a2b351b871a82f",
};

struct Algorithm {
    PasswordEncryptionAlgorithm value;
    int bits;
    const char* tag;
};
const Algorithm kAlgorithms[] = {{PasswordEncryptionAlgorithm::aes128, 128, kTagHex[0]},
                                 {PasswordEncryptionAlgorithm::aes192, 192, kTagHex[1]},
                                 {PasswordEncryptionAlgorithm::aes256, 256, kTagHex[2]}};

// The password as Python encodes it (UTF-16BE) with the terminating 00 00; the password is given as
// UTF-8 hex so that any bytes pass unchanged (ill-formed ones become U+FFFD, as our decoder does).
std::string pythonPasswordHex(const std::string& utf8) {
    const std::string out = test::python(
        "import sys\n"
        "p = bytes.fromhex(sys.argv[1]).decode('utf-8', 'replace')\n"
        "print((p.encode('utf-16-be') + (b'\\0\\0' if p else b'')).hex())\n",
        {hex(Buffer(utf8.begin(), utf8.end()))});
    return out.substr(0, out.find('\n'));
}

Buffer opensslKey(const std::string& passwordHex, const Buffer& salt, int bits) {
    return test::parseHexOutput(
        test::peer({"openssl", "kdf", "-keylen", std::to_string(bits / 8), "-kdfopt", "digest:SHA256", "-kdfopt",
                    "hexpass:" + passwordHex, "-kdfopt", "hexsalt:" + hex(salt), "-kdfopt", "iter:65537", "-kdfopt",
                    "id:1", "PKCS12KDF"}));
}

Buffer opensslEnc(int bits, bool decrypt, const Buffer& key, const Buffer& iv, const Buffer& input) {
    test::TempDir dir;
    test::writeFile(dir / "in", input);
    std::vector<std::string> argv{"openssl",
                                  "enc",
                                  "-aes-" + std::to_string(bits) + "-cbc",
                                  "-K",
                                  hex(key),
                                  "-iv",
                                  hex(iv),
                                  "-in",
                                  (dir / "in").string(),
                                  "-out",
                                  (dir / "out").string()};
    if (decrypt) argv.push_back("-d");
    test::runChecked(argv);
    return test::readFile(dir / "out");
}

std::string repeated(const std::string& unit, std::size_t n) {
    std::string s;
    for (std::size_t i = 0; i < n; ++i) s += unit;
    return s;
}

struct PasswordCase {
    const char* name;
    std::string password;
    Buffer plaintext;
};

std::vector<PasswordCase> passwordCases() {
    const std::string clef = "\xF0\x9D\x84\x9E";  // U+1D11E, outside the BMP: two UTF-16 units
    return {
        {"non-BMP character", "p\xC3\xA4" + clef + "ss", test::bytesOf("a line of text\n")},
        {"empty data", "secret", {}},
        {"2,047 UTF-16 units", repeated("a", 2045) + clef, test::counting(4096, 7)},
        {"one block exactly", "x", test::counting(16, 0)},
    };
}

TEST(PasswordFileProtection, FilesWrittenHereDecryptWithOpenSSL) {
    for (const PasswordCase& c : passwordCases()) {
        for (const Algorithm& a : kAlgorithms) {
            SCOPED_TRACE(std::string(c.name) + " / AES-" + std::to_string(a.bits));
            const Bytes file = PasswordFileProtection::encrypt(c.plaintext, c.password, a.value);
            ASSERT_EQ(file.size(), 96 + (c.plaintext.size() / 16 + 1) * 16);
            if (c.plaintext.empty()) {
                EXPECT_EQ(file.size(), 112u);
            }
            EXPECT_EQ(file[1], 0xFF);
            EXPECT_EQ(hex(Buffer(file.begin() + 32, file.begin() + 96)), hex(unhex(a.tag)));
            const Buffer salt(file.begin(), file.begin() + 16), iv(file.begin() + 16, file.begin() + 32);
            const Buffer key = opensslKey(pythonPasswordHex(c.password), salt, a.bits);
            EXPECT_EQ(opensslEnc(a.bits, true, key, iv, Buffer(file.begin() + 96, file.end())), c.plaintext);
            EXPECT_EQ(PasswordFileProtection::decrypt(file, c.password), c.plaintext);
            EXPECT_EQ(PasswordFileProtection::detectAlgorithm(file), a.value);
        }
    }
}

TEST(PasswordFileProtection, FilesMadeWithOpenSSLDecryptHere) {
    for (const PasswordCase& c : passwordCases()) {
        for (const Algorithm& a : kAlgorithms) {
            SCOPED_TRACE(std::string(c.name) + " / AES-" + std::to_string(a.bits));
            const Buffer salt = test::counting(16, 0x21), iv = test::counting(16, 0x61);
            const Buffer key = opensslKey(pythonPasswordHex(c.password), salt, a.bits);
            Buffer file = test::concat(test::concat(salt, iv), unhex(a.tag));
            file = test::concat(file, opensslEnc(a.bits, false, key, iv, c.plaintext));
            EXPECT_EQ(PasswordFileProtection::decrypt(file, c.password), c.plaintext);
        }
    }
}

TEST(PasswordFileProtection, CountsPasswordsInUTF16UnitsAndDecodesBadUTF8AsReplacement) {
    const std::string clef = "\xF0\x9D\x84\x9E";
    EXPECT_EQ(failureOf([&] {
                  (void)PasswordFileProtection::encrypt(Buffer{1}, repeated("a", 2046) + clef,
                                                        PasswordEncryptionAlgorithm::aes256);
              }),
              Kind::passwordRequired);
    EXPECT_EQ(failureOf([&] {
                  (void)PasswordFileProtection::encrypt(Buffer{1}, repeated("a", 2048),
                                                        PasswordEncryptionAlgorithm::aes128);
              }),
              Kind::passwordRequired);
    EXPECT_EQ(
        failureOf([] { (void)PasswordFileProtection::encrypt(Buffer{1}, "", PasswordEncryptionAlgorithm::aes256); }),
        Kind::passwordRequired);
    EXPECT_EQ(PasswordFileProtection::utf16Length(repeated("\xC3\xA4", 3) + clef), 5u);

    // A lone continuation byte, a truncated sequence and an encoded surrogate become U+FFFD as
    // Python's decoder replaces them (maximal ill-formed parts); the key follows from that text.
    const std::string bad = std::string("a\x80") + "b\xE2\x82" + "c\xED\xA0\x80";
    const Bytes file = PasswordFileProtection::encrypt(test::bytesOf("x"), bad, PasswordEncryptionAlgorithm::aes128);
    const Buffer key = opensslKey(pythonPasswordHex(bad), Buffer(file.begin(), file.begin() + 16), 128);
    EXPECT_EQ(
        opensslEnc(128, true, key, Buffer(file.begin() + 16, file.begin() + 32), Buffer(file.begin() + 96, file.end())),
        test::bytesOf("x"));
    const SecureBytes encoded = PasswordFileProtection::encodePassword(bad);
    EXPECT_EQ(hex(Buffer(encoded.begin(), encoded.end())), hex(unhex(pythonPasswordHex(bad))));
}

TEST(PasswordFileProtection, HeadersVaryExceptTheMarkerByte) {
    std::set<Buffer> headers;
    for (int i = 0; i < 4; ++i) {
        const Bytes file = PasswordFileProtection::encrypt({}, "pw", PasswordEncryptionAlgorithm::aes256);
        EXPECT_EQ(file[1], 0xFF);
        Buffer header(file.begin(), file.begin() + 32);
        header.erase(header.begin() + 1);
        headers.insert(header);
    }
    EXPECT_EQ(headers.size(), 4u);
}

TEST(PasswordFileProtection, SizesAndLayoutsOutsideTheFormat) {
    EXPECT_EQ(failureOf([] {
                  (void)PasswordFileProtection::encrypt(Bytes(PasswordFileProtection::maximumSize + 1), "pw",
                                                        PasswordEncryptionAlgorithm::aes256);
              }),
              Kind::tooLarge);
    const Bytes largest(PasswordFileProtection::maximumSize, 0x5A);
    const Bytes file = PasswordFileProtection::encrypt(largest, "pw", PasswordEncryptionAlgorithm::aes128);
    EXPECT_EQ(file.size(), 67'108'848u);
    EXPECT_EQ(PasswordFileProtection::decrypt(file, "pw"), largest);
    EXPECT_EQ(failureOf([] { (void)PasswordFileProtection::decrypt(Bytes(67'116'929), "pw"); }), Kind::tooLarge);

    // Without this layout the older-format reader answers, which finds no DER here.
    const Bytes good = PasswordFileProtection::encrypt({}, "pw", PasswordEncryptionAlgorithm::aes256);
    Bytes shorter(good.begin(), good.end() - 1), longer = good, unknownTag = good;
    longer.push_back(0);
    unknownTag[40] ^= 1;
    for (const Bytes& input : {shorter, longer, unknownTag, test::bytesOf("plain text")}) {
        EXPECT_FALSE(PasswordFileProtection::detectAlgorithm(input));
        EXPECT_EQ(failureOf([&] { (void)PasswordFileProtection::decrypt(input, "pw"); }), Kind::invalidFormat);
    }
}

TEST(PasswordFileProtection, AWrongPasswordOrDamagedDataFailsThePaddingCheck) {
    // Fixed salt, IV and key: the outcome of the wrong password is the same on every run.
    const Buffer salt = test::counting(16, 0x31), iv = test::counting(16, 0x41);
    const Buffer plaintext = test::bytesOf("confidential");
    const Buffer key = opensslKey(pythonPasswordHex("right"), salt, 256);
    const Buffer file = test::concat(test::concat(test::concat(salt, iv), unhex(kTagHex[2])),
                                     opensslEnc(256, false, key, iv, plaintext));
    EXPECT_EQ(PasswordFileProtection::decrypt(file, "right"), plaintext);
    EXPECT_EQ(failureOf([&] { (void)PasswordFileProtection::decrypt(file, "wrong"); }), Kind::cannotDecrypt);
    Buffer damaged = file;
    damaged.back() ^= 0x01;
    EXPECT_EQ(failureOf([&] { (void)PasswordFileProtection::decrypt(damaged, "right"); }), Kind::cannotDecrypt);
    // An empty password is not refused when decrypting: it derives from no bytes at all.
    const Buffer emptyKey = opensslKey("", salt, 256);
    const Buffer fromEmpty = test::concat(test::concat(test::concat(salt, iv), unhex(kTagHex[2])),
                                          opensslEnc(256, false, emptyKey, iv, plaintext));
    EXPECT_EQ(PasswordFileProtection::decrypt(fromEmpty, ""), plaintext);
}

TEST(PasswordFileProtection, AlgorithmsFromRawValues) {
    EXPECT_EQ(passwordEncryptionAlgorithm(192), PasswordEncryptionAlgorithm::aes192);
    for (int raw : {0, 127, 129, 512}) EXPECT_FALSE(passwordEncryptionAlgorithm(raw)) << raw;
}

}  // namespace
}  // namespace velmora
