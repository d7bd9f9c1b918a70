/*
 * Checks the byte helpers: hex in both directions, SHA-1 and SHA-256, XOR and comparison. Hex
 * output is strict in form while hex input is lenient, dropping what it cannot read instead of
 * failing. The digests are compared with published values and with openssl on a larger input.
 */
#include "core/Bytes.hpp"

#include "Support/TestSupport.hpp"

#include <gtest/gtest.h>

#include <random>

using namespace velmora;

TEST(Bytes, HexStringIsUpperCaseWithoutSeparators) {
    EXPECT_EQ(hexString(Bytes{0x00, 0x0F, 0xA0, 0xFF}), "000FA0FF");
    EXPECT_EQ(hexString(Bytes{}), "");
}

// The text is cut into pieces of two characters and each is read as a number. "ABC" gives AB and
// then C alone as 0C; "xyz1" gives nothing, as neither "xy" nor "z1" parses. A plus sign is
// accepted, so "+F" is 0F, and "-0" is zero, but "-1" is dropped as negative. Callers get no
// error, just fewer bytes.
TEST(Bytes, HexParsingSkipsPiecesThatDoNotParse) {
    const std::pair<std::string, Bytes> cases[] = {
        {"0A1b", {0x0A, 0x1B}},
        {"ABC", {0xAB, 0x0C}},
        {"0a0B", {0x0A, 0x0B}},
        {"zz01", {0x01}},
        {"xy01", {0x01}},
        {"xyz1", {}},
        {"", {}},
        {"0 1", {0x01}},  // "0 " does not parse, "1" does
        {"+F-0", {0x0F, 0x00}},
        {"-1", {}},
        {"-5", {}},
        {"+", {}},
        {"G1", {}},
        {" 1", {}},
        {"ff00FF", {0xFF, 0x00, 0xFF}},
    };
    for (const auto& [text, expected] : cases) EXPECT_EQ(bytesFromHex(text), expected) << "input: '" << text << "'";
}

// Covers all 256 byte values, so leading zeros and both digit positions are included.
TEST(Bytes, HexRoundTrip) {
    Bytes all;
    for (int i = 0; i < 256; ++i) all.push_back(static_cast<std::uint8_t>(i));
    EXPECT_EQ(bytesFromHex(hexString(all)), all);
}

TEST(Bytes, DigestsMatchPublishedVectors) {
    EXPECT_EQ(hexString(sha256(bytesOf("abc"))), "BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD");
    EXPECT_EQ(hexString(sha1(bytesOf("abc"))), "A9993E364706816ABA3E25717850C26C9CD0D89D");
    EXPECT_EQ(hexString(sha256(Bytes{})), "E3B0C44298FC1C149AFBF4C8996FB92427AE41E4649B934CA495991B7852B855");
}

TEST(Bytes, DigestsAgreeWithOpenSSL) {
    test::TempDir dir;
    std::mt19937 rng(7);
    // 100,003 is 35 more than a multiple of the 64-byte hash block, so the last block is a partial
    // one.
    Bytes data(100'003);
    for (auto& b : data) b = static_cast<std::uint8_t>(rng());
    test::writeFile(dir / "data", data);
    for (const char* algorithm : {"-sha1", "-sha256"}) {
        auto r = test::runChecked({"openssl", "dgst", algorithm, "-r", (dir / "data").string()});
        std::string expected = r.out.substr(0, r.out.find(' '));
        std::string ours = hexString(std::string(algorithm) == "-sha1" ? sha1(data) : sha256(data));
        // openssl prints lower case and hexString upper case. The cast matters because toupper is
        // undefined for negative char values.
        for (auto& c : expected) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        EXPECT_EQ(ours, expected) << algorithm;
    }
}

// F0 and 0F give FF over the 16 shared bytes; the surplus of the longer operand is dropped in
// either order.
TEST(Bytes, XorTakesTheShorterLength) {
    Bytes a(32, 0xF0), b(16, 0x0F);
    EXPECT_EQ(xorBytes(a, b), Bytes(16, 0xFF));
    EXPECT_EQ(xorBytes(b, a), Bytes(16, 0xFF));
    EXPECT_TRUE(xorBytes(Bytes{}, a).empty());
}

TEST(Bytes, ConstantTimeEqual) {
    EXPECT_TRUE(constantTimeEqual(Bytes{1, 2, 3}, Bytes{1, 2, 3}));
    EXPECT_FALSE(constantTimeEqual(Bytes{1, 2, 3}, Bytes{1, 2, 4}));
    // Different lengths compare as unequal even when the shorter input is a prefix of the longer.
    EXPECT_FALSE(constantTimeEqual(Bytes{1, 2, 3}, Bytes{1, 2}));
    EXPECT_TRUE(constantTimeEqual(Bytes{}, Bytes{}));
}

TEST(Bytes, LowerHexStringIsHexStringInLowerCase) {
    EXPECT_EQ(lowerHexString(Bytes{0x00, 0xAB, 0x7F, 0xFF}), "00ab7fff");
    EXPECT_EQ(hexString(Bytes{0x00, 0xAB, 0x7F, 0xFF}), "00AB7FFF");
    EXPECT_EQ(lowerHexString(Bytes{}), "");
}
