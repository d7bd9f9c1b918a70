/*
 * Exercises AES-256 in CBC, as a single block and as CMAC. Wrong lengths must be refused with a
 * typed error, empty CBC input must pass through, and the results must match the openssl command
 * line and published CMAC values. The key is a plain field set before use, so its length is
 * checked by the operations and not on assignment. No padding is added anywhere: callers bring
 * whole 16-byte blocks.
 */
#include "core/AES.hpp"

#include "Support/TestSupport.hpp"

#include <gtest/gtest.h>

using namespace velmora;

namespace {

// Accepts any length, so the refusal tests can build keys that the operations must reject.
AES aesWithKey(std::size_t length) {
    AES aes;
    aes.key = SecureBytes(length, 0x42);
    return aes;
}

// Other exception types pass through and fail the test. When nothing is thrown, it records a
// failure and returns a kind that differs from the expected invalidLength.
CryptoError::Kind kindOf(const std::function<void()>& f) {
    try {
        f();
    } catch (const CryptoError& e) {
        return e.kind();
    }
    ADD_FAILURE() << "no CryptoError thrown";
    return CryptoError::Kind::cbcFailed;
}

}  // namespace

// Each call breaks one length while the others fit. Keys of 16 bytes are refused although AES
// itself defines them, and encryptBlock takes exactly one block, so 32 bytes are too many.
TEST(AES, RefusesLengthsItDoesNotAccept) {
    const Bytes iv(16, 0), iv15(15, 0);
    const auto invalid = CryptoError::Kind::invalidLength;
    EXPECT_EQ(kindOf([&] { aesWithKey(32).cbcEncrypt(Bytes(15, 0), iv); }), invalid);
    EXPECT_EQ(kindOf([&] { aesWithKey(32).cbcEncrypt(Bytes(17, 0), iv); }), invalid);
    EXPECT_EQ(kindOf([&] { aesWithKey(32).cbcDecrypt(Bytes(16, 0), iv15); }), invalid);
    EXPECT_EQ(kindOf([&] { aesWithKey(31).cbcEncrypt(Bytes(16, 0), iv); }), invalid);
    EXPECT_EQ(kindOf([&] { aesWithKey(16).cbcEncrypt(Bytes(16, 0), iv); }), invalid);
    EXPECT_EQ(kindOf([&] { aesWithKey(32).encryptBlock(Bytes(32, 0)); }), invalid);
    EXPECT_EQ(kindOf([&] { aesWithKey(16).encryptBlock(Bytes(16, 0)); }), invalid);
    // The key is at fault here, not the empty message, which the CMAC test below accepts with a
    // 32-byte key.
    EXPECT_EQ(kindOf([&] { AES::cmac(Bytes(16, 0), Bytes{}); }), invalid);
}

// Zero is a multiple of 16, and without padding there is no extra block to produce.
TEST(AES, EmptyCbcInputGivesEmptyOutput) {
    EXPECT_TRUE(aesWithKey(32).cbcEncrypt(Bytes{}, Bytes(16, 0)).empty());
    EXPECT_TRUE(aesWithKey(32).cbcDecrypt(Bytes{}, Bytes(16, 0)).empty());
}

TEST(AES, AgreesWithOpenSSLEnc) {
    test::TempDir dir;
    AES aes;
    aes.key = toSecure(test::unhex("603C3641AA3D06DA6625C0F4F4199C3500EF3A15E1B36502FEE4E691B971EB5E"));
    const Bytes iv = test::unhex("000102030405060708090A0B0C0D0E0F");
    Bytes plain(64);
    // The product passes 255 from i = 37 on (259 becomes 3), which the cast wraps.
    for (std::size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<std::uint8_t>(i * 7);
    test::writeFile(dir / "plain", plain);
    const std::string key = hexString(aes.key), ivHex = hexString(iv);

    // -nopad keeps openssl from appending a padding block, so 64 bytes in give 64 bytes out.
    test::runChecked({"openssl", "enc", "-aes-256-cbc", "-nopad", "-K", key, "-iv", ivHex, "-in",
                      (dir / "plain").string(), "-out", (dir / "cbc").string()});
    const Bytes cipher = test::readFile(dir / "cbc");
    EXPECT_EQ(aes.cbcEncrypt(plain, iv), cipher);
    EXPECT_EQ(test::hex(aes.cbcDecrypt(cipher, iv)), test::hex(plain));

    // ECB encrypts each block on its own, so its first 16 bytes are what encryptBlock must return
    // for the first plaintext block.
    test::runChecked({"openssl", "enc", "-aes-256-ecb", "-nopad", "-K", key, "-in", (dir / "plain").string(), "-out",
                      (dir / "ecb").string()});
    const Bytes ecb = test::readFile(dir / "ecb");
    EXPECT_EQ(aes.encryptBlock(ByteView(plain).first(16)), Bytes(ecb.begin(), ecb.begin() + 16));
}

TEST(AES, CmacReturnsTheFullTag) {
    // NIST SP 800-38B, AES-256, example with a 16-byte message.
    const Bytes key = test::unhex("603C3641AA3D06DA6625C0F4F4199C3500EF3A15E1B36502FEE4E691B971EB5E");
    EXPECT_EQ(hexString(AES::cmac(key, test::unhex("6BC1BEE22E409F96E93D7E117393172A"))),
              "28A7023F452E8F82BD4BF28D8C37C35C");
    EXPECT_EQ(hexString(AES::cmac(key, Bytes{})), "028962F61B7BF89EFC6B551F4667D983");
}
