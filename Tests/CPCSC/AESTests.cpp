// AES-256 ECB/CBC without padding and AES-256-CMAC, checked against the openssl command line.
#include "CPCSC/CryptoPeers.hpp"

#include "cpcsc.h"

#include <gtest/gtest.h>

namespace velmora::test {
namespace {

// 32 bytes, the key length the tests below expect to be accepted. It belongs to the same published
// examples as kMessage.
const Buffer kKey = unhex("603DEB1015CA71BE2B73AEF0857D77811F352C073B6108D72D9810A30914DFF4");
// The message of the published AES-256 CMAC examples; each example takes a prefix of it.
const Buffer kMessage = unhex(
    "6BC1BEE22E409F96E93D7E117393172A AE2D8A571E03AC9C9EB76FAC45AF8E51"
    "30C81C46A35CE411E5FBC1191A0A52EF F69F2445DF4F9B17AD2B417BE66C3710");

// The caller must keep n within the size of b, as nothing checks it; n of 0 gives an empty buffer.
Buffer prefix(const Buffer& b, std::size_t n) { return Buffer(b.begin(), b.begin() + static_cast<std::ptrdiff_t>(n)); }

Buffer cmac(const Buffer& key, const Buffer& message) {
    // The 0xAA fill makes an unwritten tag visible, as it would otherwise look like a zeroed one.
    Buffer tag(16, 0xAA);
    // EXPECT rather than ASSERT, because a fatal assertion can't be used in a function that
    // returns a value. The tag is returned even after a failure.
    EXPECT_EQ(0, c_aes256_cmac(key.data(), static_cast<int32_t>(key.size()), message.data(),
                               static_cast<uint32_t>(message.size()), tag.data()));
    return tag;
}

Buffer opensslCmac(const Buffer& key, const Buffer& message) {
    TempDir dir;
    // The message goes through a file, since raw bytes, zeros included, can't be passed as an
    // argument.
    writeFile(dir / "m", message);
    return parseHexOutput(peer({"openssl", "mac", "-cipher", "AES-256-CBC", "-macopt", "hexkey:" + hex(key), "-in",
                                (dir / "m").string(), "CMAC"}));
}

// openssl enc over a file, no padding, raw key and IV in hex.
Buffer opensslEnc(const std::string& cipher, bool decrypt, const Buffer& key, const Buffer* iv, const Buffer& input) {
    TempDir dir;
    writeFile(dir / "in", input);
    // With -nopad the output is as long as the input, which must therefore be a multiple of 16
    // bytes.
    std::vector<std::string> argv{"openssl", "enc", "-" + cipher,          "-nopad", "-K",
                                  hex(key),  "-in", (dir / "in").string(), "-out",   (dir / "out").string()};
    if (decrypt) argv.push_back("-d");
    // ECB callers pass a null IV, as that mode has none.
    if (iv != nullptr) {
        argv.push_back("-iv");
        argv.push_back(hex(*iv));
    }
    peer(argv);
    // When openssl left no output, an empty buffer lets the caller's comparison fail instead of
    // the file read; peer has already recorded the failed run.
    return std::filesystem::exists(dir / "out") ? readFile(dir / "out") : Buffer{};
}

TEST(NativeCMAC, PublishedAES256ExamplesMatchTheirTagsAndOpenSSL) {
    struct Case {
        std::size_t length;
        const char* tag;
    };
    // CMAC treats a complete last block and a partial or empty one with different subkeys. Lengths
    // 16 and 64 end on a full block, 40 is two blocks and 8 bytes, and 0 is the empty case.
    const Case cases[] = {
        {0, "028962F61B7BF89EFC6B551F4667D983"},
        {16, "28A7023F452E8F82BD4BF28D8C37C35C"},
        {40, "AAF3D8F1DE5640C232F5B169B9C911E6"},
        {64, "E1992190549F6ED5696A2C056C315410"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.length);
        Buffer message = prefix(kMessage, c.length);
        Buffer tag = cmac(kKey, message);
        EXPECT_EQ(c.tag, hex(tag));
        EXPECT_EQ(opensslCmac(kKey, message), tag);
    }
}

TEST(NativeCMAC, BlockBoundariesMatchOpenSSL) {
    Buffer key = counting(32, 0x40);
    // The lengths sit on both sides of the 16- and 32-byte boundaries; 100 is six blocks and 4
    // bytes.
    for (std::size_t length : {1u, 15u, 17u, 31u, 32u, 33u, 48u, 100u}) {
        SCOPED_TRACE(length);
        Buffer message = counting(length, 0x07);
        EXPECT_EQ(opensslCmac(key, message), cmac(key, message));
    }
}

// A block function that delegates to AES-256-ECB and fails on a chosen call.
thread_local int gCalls = 0;
// The block callback has no context argument, so the test steers it through these variables. Calls
// are numbered from 1, so 0 means that none fails.
thread_local int gFailOnCall = 0;
int32_t flakyBlock(const uint8_t* key, int32_t keyLength, const uint8_t* input, uint8_t* output) {
    // 7 differs from both success (0) and refusal (-1), which shows that the callback's own status
    // is passed on.
    if (++gCalls == gFailOnCall) return 7;
    return c_aes256_ecb_encrypt(key, keyLength, input, output);
}

TEST(NativeCMAC, FailingBlockCallReturnsItsStatusAndLeavesZeroOutput) {
    // A 48-byte message takes four calls: the subkey block, two chained blocks and the last block.
    Buffer message = prefix(kMessage, 48);
    for (int failing = 1; failing <= 4; ++failing) {
        SCOPED_TRACE(failing);
        // The counter must restart for each round, or the chosen call number would never be
        // reached as intended.
        gCalls = 0;
        gFailOnCall = failing;
        Buffer tag(16, 0xAA);
        EXPECT_EQ(7, c_aes256_cmac_with_block(kKey.data(), 32, message.data(), 48, tag.data(), flakyBlock));
        EXPECT_EQ(Buffer(16, 0), tag);
        // Equal counts show that no further block is processed after the failure.
        EXPECT_EQ(failing, gCalls);
    }
    // Control run without a failure: the injected block function must give the same tag as the
    // built-in path.
    gCalls = 0;
    gFailOnCall = 0;
    Buffer tag(16, 0);
    EXPECT_EQ(0, c_aes256_cmac_with_block(kKey.data(), 32, message.data(), 48, tag.data(), flakyBlock));
    EXPECT_EQ(cmac(kKey, message), tag);
}

TEST(NativeCMAC, RefusedArgumentsLeaveZeroOutput) {
    // The tag is refilled with 0xAA before later refusals, so that the zeros checked after each
    // one come from that very call.
    Buffer tag(16, 0xAA);
    EXPECT_EQ(-1, c_aes256_cmac(kKey.data(), 31, kMessage.data(), 16, tag.data()));
    EXPECT_EQ(Buffer(16, 0), tag);
    tag.assign(16, 0xAA);
    EXPECT_EQ(-1, c_aes256_cmac(nullptr, 32, kMessage.data(), 16, tag.data()));
    EXPECT_EQ(Buffer(16, 0), tag);
    tag.assign(16, 0xAA);
    EXPECT_EQ(-1, c_aes256_cmac(kKey.data(), 32, nullptr, 16, tag.data()));
    EXPECT_EQ(Buffer(16, 0), tag);
    tag.assign(16, 0xAA);
    // Without a block function the call is refused too, and the tag is still cleared.
    EXPECT_EQ(-1, c_aes256_cmac_with_block(kKey.data(), 32, kMessage.data(), 16, tag.data(), nullptr));
    EXPECT_EQ(Buffer(16, 0), tag);
    // With no tag buffer there is nothing to clear, so only the status is checked.
    EXPECT_EQ(-1, c_aes256_cmac(kKey.data(), 32, kMessage.data(), 16, nullptr));
    // An empty message may come without a buffer.
    EXPECT_EQ(0, c_aes256_cmac(kKey.data(), 32, nullptr, 0, tag.data()));
    // The same tag as the zero-length entry of the published examples.
    EXPECT_EQ("028962F61B7BF89EFC6B551F4667D983", hex(tag));
}

TEST(NativeAESECB, MatchesFIPS197AndOpenSSL) {
    // Bytes 00 to 1F, the key of the FIPS 197 example for AES-256.
    Buffer key = counting(32, 0);
    Buffer block = unhex("00112233445566778899AABBCCDDEEFF");
    Buffer out(16, 0);
    ASSERT_EQ(0, c_aes256_ecb_encrypt(key.data(), 32, block.data(), out.data()));
    EXPECT_EQ("8EA2B7CA516745BFEAFC49904B496089", hex(out));
    EXPECT_EQ(opensslEnc("aes-256-ecb", false, key, nullptr, block), out);

    // out still holds the first result here, so a call that wrote nothing would fail the
    // comparison.
    Buffer other = prefix(kMessage, 16);
    ASSERT_EQ(0, c_aes256_ecb_encrypt(kKey.data(), 32, other.data(), out.data()));
    EXPECT_EQ(opensslEnc("aes-256-ecb", false, kKey, nullptr, other), out);
}

TEST(NativeAESCBC, EncryptAndDecryptMatchOpenSSL) {
    Buffer iv = counting(16, 0xF0);
    for (std::size_t length : {16u, 32u, 64u, 160u}) {
        SCOPED_TRACE(length);
        Buffer plain = counting(length, 0x21);
        // Eight bytes more than needed, so capacity and result length differ: for 16 bytes of
        // input the call is offered 24 and must report 16.
        Buffer cipher(length + 8, 0xAA);
        // The length argument goes both ways: capacity on entry, bytes written on return.
        uint32_t written = static_cast<uint32_t>(cipher.size());
        ASSERT_EQ(0, c_aes256_cbc_encrypt(kKey.data(), 32, iv.data(), plain.data(), static_cast<uint32_t>(length),
                                          cipher.data(), &written));
        ASSERT_EQ(length, written);
        cipher.resize(written);
        EXPECT_EQ(opensslEnc("aes-256-cbc", false, kKey, &iv, plain), cipher);

        // The ciphertext to decrypt comes from openssl, not from the call above, so a mistake
        // shared by both directions can't cancel out.
        Buffer theirs = opensslEnc("aes-256-cbc", false, kKey, &iv, counting(length, 0x77));
        // A capacity exactly equal to the input length is enough.
        Buffer back(length, 0);
        written = static_cast<uint32_t>(back.size());
        ASSERT_EQ(0, c_aes256_cbc_decrypt(kKey.data(), 32, iv.data(), theirs.data(),
                                          static_cast<uint32_t>(theirs.size()), back.data(), &written));
        EXPECT_EQ(length, written);
        EXPECT_EQ(counting(length, 0x77), back);
    }
}

TEST(NativeAESCBC, EmptyInputGivesEmptyOutput) {
    Buffer iv(16, 0), out(16, 0xAA);
    // Starting at 16 shows that the call itself sets the length to 0. A null input is accepted
    // here only because its length is 0.
    uint32_t written = 16;
    EXPECT_EQ(0, c_aes256_cbc_decrypt(kKey.data(), 32, iv.data(), nullptr, 0, out.data(), &written));
    EXPECT_EQ(0u, written);
    written = 16;
    EXPECT_EQ(0, c_aes256_cbc_encrypt(kKey.data(), 32, iv.data(), nullptr, 0, out.data(), &written));
    EXPECT_EQ(0u, written);
}

TEST(NativeAESCBC, RefusedArgumentsTouchNothing) {
    Buffer iv(16, 0), in(64, 0x11);
    struct Case {
        const char* name;
        int32_t keyLength;
        const uint8_t* iv;
        const uint8_t* input;
        uint32_t inputLength;
        uint32_t capacity;
        bool withOutput;
        bool withLength;
    };
    // Each case changes one thing in an otherwise valid call. In the last one the capacity is at
    // its maximum, so only the length can be the reason; the buffer has just 64 bytes, so the
    // refusal must come before any read.
    const Case cases[] = {
        {"15-byte input", 32, iv.data(), in.data(), 15, 64, true, true},
        {"31-byte key length", 31, iv.data(), in.data(), 16, 64, true, true},
        {"capacity below input", 32, iv.data(), in.data(), 32, 31, true, true},
        {"no IV", 32, nullptr, in.data(), 16, 64, true, true},
        {"no input", 32, iv.data(), nullptr, 16, 64, true, true},
        {"no output", 32, iv.data(), in.data(), 16, 64, false, true},
        {"no output length", 32, iv.data(), in.data(), 16, 64, true, false},
        {"length of 2^31", 32, iv.data(), in.data(), 0x80000000u, 0xFFFFFFFFu, true, true},
    };
    // Both directions have the same signature and must refuse the same arguments.
    for (auto fn : {c_aes256_cbc_encrypt, c_aes256_cbc_decrypt}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            Buffer out(64, 0xAA);
            uint32_t written = c.capacity;
            EXPECT_EQ(-1, fn(kKey.data(), c.keyLength, c.iv, c.input, c.inputLength,
                             c.withOutput ? out.data() : nullptr, c.withLength ? &written : nullptr));
            // Unlike the CMAC functions, which clear the tag on refusal, CBC leaves both the
            // output and the length as they were.
            EXPECT_EQ(Buffer(64, 0xAA), out);
            EXPECT_EQ(c.capacity, written);
        }
    }
}

TEST(NativeAES256, KeyLength16IsRefusedByEveryFunction) {
    // 16 bytes would be a proper AES-128 key, and buffer and stated length agree, so the refusal
    // is about the key size alone.
    Buffer key(16, 0x01), iv(16, 0), block(16, 0x02), out(16, 0xAA);
    uint32_t written = 16;
    EXPECT_EQ(-1, c_aes256_ecb_encrypt(key.data(), 16, block.data(), out.data()));
    EXPECT_EQ(-1, c_aes256_cbc_encrypt(key.data(), 16, iv.data(), block.data(), 16, out.data(), &written));
    EXPECT_EQ(-1, c_aes256_cbc_decrypt(key.data(), 16, iv.data(), block.data(), 16, out.data(), &written));
    EXPECT_EQ(-1, c_aes256_cmac(key.data(), 16, block.data(), 16, out.data()));
    // A working block function is passed, so the key length is the only thing left to refuse.
    EXPECT_EQ(-1, c_aes256_cmac_with_block(key.data(), 16, block.data(), 16, out.data(), c_aes256_ecb_encrypt));
    EXPECT_EQ(Buffer(16, 0), out);  // only the CMAC functions write, and they write zeros
}

}  // namespace
}  // namespace velmora::test
