// Digests, the RSA signature check, P-256, HKDF, HMAC, AES-GCM and random bytes of the native layer,
// checked against the openssl command line and python3-cryptography.
#include "CPCSC/CryptoPeers.hpp"

#include "cpcsc.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>

namespace velmora::test {
namespace {

// Strips only the end, to drop the newline that print adds. The cast to unsigned char is needed
// because isspace is undefined for negative values.
std::string trim(std::string s) {
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.pop_back();
    return s;
}

// ---- Digests --------------------------------------------------------------------------------

TEST(NativeDigest, ReturnsOneOnSuccessAndMatchesOpenSSL) {
    // The file and the memory buffer hold the same bytes, so openssl and the native functions hash
    // the same input.
    TempDir dir;
    Buffer data = counting(1000, 3);
    writeFile(dir / "d", data);
    // The digest functions take no output size, so the buffers must hold the full 32 and 20 bytes.
    Buffer out256(32), out1(20);
    // These two functions report success as 1, while the key, HKDF, HMAC, GCM and random functions
    // below use 0. Mixing up the two conventions would invert a check.
    EXPECT_EQ(1, c_sha256(data.data(), data.size(), out256.data()));
    EXPECT_EQ(1, c_sha1(data.data(), data.size(), out1.data()));
    auto digestOf = [&](const std::string& md) {
        // With -r openssl prints the hex digest, a space and then the file name, so the digest
        // ends at the first space.
        std::string out = peer({"openssl", "dgst", "-" + md, "-r", (dir / "d").string()});
        return unhex(out.substr(0, out.find(' ')));
    };
    EXPECT_EQ(digestOf("sha256"), out256);
    EXPECT_EQ(digestOf("sha1"), out1);
    // A null pointer is fine for an empty message, and the result is the well-known SHA-256 of no
    // bytes. With a length of 1 the same pointer is refused.
    EXPECT_EQ(1, c_sha256(nullptr, 0, out256.data()));
    EXPECT_EQ("E3B0C44298FC1C149AFBF4C8996FB92427AE41E4649B934CA495991B7852B855", hex(out256));
    EXPECT_EQ(0, c_sha256(nullptr, 1, out256.data()));
}

// ---- RSA PKCS#1 v1.5 signature check ------------------------------------------------------------

class NativeRSAVerify : public ::testing::Test {
protected:
    // Runs once for the suite, so the keys and certificates are made a single time and shared by
    // its tests.
    static void SetUpTestSuite() {
        // Must come first, because makeCert writes into this directory.
        dir_ = std::make_unique<TempDir>();
        // The name becomes the file stem of both key and certificate; sign later finds the key by
        // that stem. -nodes leaves the key unencrypted, so signing needs no passphrase.
        auto makeCert = [](const std::string& name, const std::vector<std::string>& keyArgs) {
            std::vector<std::string> argv{"openssl",  "req",
                                          "-x509",    "-nodes",
                                          "-subj",    "/CN=" + name,
                                          "-days",    "2",
                                          "-keyout",  (*dir_ / (name + ".key")).string(),
                                          "-outform", "DER",
                                          "-out",     (*dir_ / (name + ".der")).string()};
            argv.insert(argv.end(), keyArgs.begin(), keyArgs.end());
            runChecked(argv);
            return readFile(*dir_ / (name + ".der"));
        };
        rsaCert_ = makeCert("rsa", {"-newkey", "rsa:2048"});
        ecCert_ = makeCert("ec", {"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256"});
    }
    // Destroys the directory when the suite ends instead of leaving it to static destruction at
    // exit.
    static void TearDownTestSuite() { dir_.reset(); }

    // A signature by `openssl pkeyutl` over the digest; with a digest name, over its DigestInfo.
    static Buffer sign(const std::string& keyName, const Buffer& digest, const std::string& digestName) {
        // Each call overwrites digest.bin and sig.bin, so calls must not overlap. The signature is
        // read into memory before returning, so earlier results stay valid.
        writeFile(*dir_ / "digest.bin", digest);
        std::vector<std::string> argv{"openssl",
                                      "pkeyutl",
                                      "-sign",
                                      "-inkey",
                                      (*dir_ / (keyName + ".key")).string(),
                                      "-in",
                                      (*dir_ / "digest.bin").string(),
                                      "-out",
                                      (*dir_ / "sig.bin").string()};
        // Without a digest name pkeyutl pads the given bytes as they are, which yields the
        // malformed signature one of the refusals needs.
        if (!digestName.empty()) {
            argv.push_back("-pkeyopt");
            argv.push_back("digest:" + digestName);
        }
        runChecked(argv);
        return readFile(*dir_ / "sig.bin");
    }

    // Returns 1 for a match and 0 for everything else, so a mismatch and an unusable argument look
    // the same to the caller.
    static int32_t verify(const Buffer& cert, const Buffer& digest, const Buffer& signature) {
        return c_rsa_verify_digest(cert.data(), cert.size(), digest.data(), digest.size(), signature.data(),
                                   signature.size());
    }

    // Static because the suite set-up runs without a test object. The pointer lets the directory
    // be created and removed at chosen moments.
    static inline std::unique_ptr<TempDir> dir_;
    static inline Buffer rsaCert_, ecCert_;
};

TEST_F(NativeRSAVerify, AcceptsSignaturesOverSHA256AndSHA1DigestInfo) {
    Buffer d256(32), d1(20);
    Buffer message = bytesOf("document to sign");
    c_sha256(message.data(), message.size(), d256.data());
    c_sha1(message.data(), message.size(), d1.data());
    // The check is told no digest algorithm, only the digest and its length: 32 bytes go with
    // SHA-256 and 20 with SHA-1.
    EXPECT_EQ(1, verify(rsaCert_, d256, sign("rsa", d256, "sha256")));
    EXPECT_EQ(1, verify(rsaCert_, d1, sign("rsa", d1, "sha1")));
}

TEST_F(NativeRSAVerify, RefusesEverythingElse) {
    Buffer d256(32), d1(20);
    Buffer message = bytesOf("document to sign");
    c_sha256(message.data(), message.size(), d256.data());
    c_sha1(message.data(), message.size(), d1.data());
    // Both are genuine signatures of the kind accepted in the test above, so each refusal below
    // comes from what was changed or swapped.
    Buffer sig256 = sign("rsa", d256, "sha256");
    Buffer sig1 = sign("rsa", d1, "sha1");

    Buffer otherDigest = d256;
    // Flips a single bit in the last byte, so a comparison that stopped early would miss it.
    otherDigest[31] ^= 1;
    // One byte shorter than the 2048-bit modulus: 255 bytes instead of 256.
    Buffer short256(sig256.begin(), sig256.end() - 1);
    Buffer flipped = sig256;
    flipped[100] ^= 0x10;
    // A SHA-256-sized digest that starts with the SHA-1 digest the signature covers.
    Buffer widened = d1;
    // 20 bytes of SHA-1 digest and 12 zeros. Comparing only the first 20 bytes would wrongly
    // accept it with sig1.
    widened.resize(32, 0);
    Buffer ecSig = sign("ec", d256, "sha256");

    EXPECT_EQ(0, verify(rsaCert_, otherDigest, sig256));
    EXPECT_EQ(0, verify(rsaCert_, d256, short256));
    EXPECT_EQ(0, verify(rsaCert_, d256, flipped));
    EXPECT_EQ(0, verify(rsaCert_, widened, sig1));
    // Genuine digests paired with the other algorithm's signature must fail in both directions.
    EXPECT_EQ(0, verify(rsaCert_, d256, sig1));
    EXPECT_EQ(0, verify(rsaCert_, d1, sig256));
    // PKCS#1 padding over the bare digest, without a DigestInfo.
    EXPECT_EQ(0, verify(rsaCert_, d256, sign("rsa", d256, "")));
    // A genuine ECDSA signature with its own certificate is refused as well, since the check is
    // for RSA keys only.
    EXPECT_EQ(0, verify(ecCert_, d256, ecSig));
    EXPECT_EQ(0, verify(ecCert_, d256, sig256));
    // Cutting the end leaves DER whose outer length exceeds the data, so the certificate can't be
    // parsed.
    Buffer truncatedCert(rsaCert_.begin(), rsaCert_.end() - 10);
    EXPECT_EQ(0, verify(truncatedCert, d256, sig256));
    // 31 bytes fit neither SHA-256 nor SHA-1.
    Buffer d31(d256.begin(), d256.end() - 1);
    EXPECT_EQ(0, verify(rsaCert_, d31, sig256));
    // Null pointers are answered with 0 like any other mismatch, even when a non-zero length comes
    // with them.
    EXPECT_EQ(0, c_rsa_verify_digest(nullptr, 0, d256.data(), 32, sig256.data(), sig256.size()));
    EXPECT_EQ(0, c_rsa_verify_digest(rsaCert_.data(), rsaCert_.size(), nullptr, 32, sig256.data(), sig256.size()));
    EXPECT_EQ(0, c_rsa_verify_digest(rsaCert_.data(), rsaCert_.size(), d256.data(), 32, nullptr, sig256.size()));
}

// ---- P-256 ----------------------------------------------------------------------------------------

const std::string kPyEC =
    "import sys\n"
    "from cryptography.hazmat.primitives.asymmetric import ec\n"
    "from cryptography.hazmat.primitives import serialization as s\n"
    "C = ec.SECP256R1()\n"
    "def pub(k): return k.public_key().public_bytes(s.Encoding.X962, s.PublicFormat.CompressedPoint).hex()\n";

// The scalar is passed as big-endian hex. The answer is the compressed point in lower-case hex, so
// it must be compared with lowerHex and not with hex.
std::string pyPublic(const Buffer& scalar) {
    return trim(python(kPyEC + "print(pub(ec.derive_private_key(int(sys.argv[1], 16), C)))", {hex(scalar)}));
}

// n, the order of the P-256 base point.
const Buffer kOrder = unhex("FFFFFFFF00000000FFFFFFFFFFFFFFFFBCE6FAADA7179E84F3B9CAC2FC632551");

TEST(NativeP256, GeneratedPairsAreConsistentAndFresh) {
    // A private key is a 32-byte scalar. A public key is a compressed point: one byte for the
    // parity of y and 32 bytes of x.
    Buffer priv(32), pub(33), priv2(32), pub2(33);
    ASSERT_EQ(0, c_p256_generate(priv.data(), pub.data()));
    ASSERT_EQ(0, c_p256_generate(priv2.data(), pub2.data()));
    // Two random 256-bit scalars are equal with negligible probability, so equality would mean a
    // fixed or repeated source.
    EXPECT_NE(priv, priv2);
    // Python derives the public key from the scalar alone, which proves that the two halves belong
    // together.
    EXPECT_EQ(pyPublic(priv), lowerHex(pub));
    // Success is 0 here despite the name, so the result must not be used as a boolean.
    EXPECT_EQ(0, c_p256_valid_point(pub.data()));
    EXPECT_EQ(-1, c_p256_generate(nullptr, pub.data()));
    EXPECT_EQ(-1, c_p256_generate(priv.data(), nullptr));
}

TEST(NativeP256, PublicPointMatchesPython) {
    // n - 1 is the largest allowed scalar. Its last byte goes from 0x51 to 0x50, so no borrow is
    // needed.
    Buffer orderMinusOne = kOrder;
    orderMinusOne[31] -= 1;
    // The smallest allowed scalar; its public key is the base point itself.
    Buffer one(32, 0);
    one[31] = 1;
    Buffer small(32, 0);  // a scalar with leading zero bytes
    // The value 0x0123 in a 32-byte field: code that dropped leading zeros would read a different
    // scalar.
    small[30] = 0x01;
    small[31] = 0x23;
    for (const Buffer& scalar : {one, small, orderMinusOne, counting(32, 0x11)}) {
        SCOPED_TRACE(hex(scalar));
        Buffer pub(33);
        ASSERT_EQ(0, c_p256_public(scalar.data(), pub.data()));
        EXPECT_EQ(pyPublic(scalar), lowerHex(pub));
    }
}

TEST(NativeP256, PublicRefusesScalarsOutsideTheGroup) {
    Buffer pub(33, 0xAA);
    // Valid scalars run from 1 to n - 1. The refused ones are 0, n, n + 1 and 2^256 - 1, so both
    // edges are covered from outside.
    Buffer zero(32, 0), above = kOrder, all(32, 0xFF);
    // The last byte goes from 0x51 to 0x52, so there is no carry into the byte before.
    above[31] += 1;
    EXPECT_EQ(-1, c_p256_public(zero.data(), pub.data()));
    EXPECT_EQ(-1, c_p256_public(kOrder.data(), pub.data()));
    EXPECT_EQ(-1, c_p256_public(above.data(), pub.data()));
    EXPECT_EQ(-1, c_p256_public(all.data(), pub.data()));
    EXPECT_EQ(-1, c_p256_public(nullptr, pub.data()));
}

TEST(NativeP256, AgreementMatchesPythonBothWays) {
    std::string out = python(kPyEC +
                             "k = ec.generate_private_key(C)\n"
                             "print(format(k.private_numbers().private_value, '064x'), pub(k))\n");
    // Python printed the private scalar, a space and the public point. The '064x' format keeps
    // leading zeros, so the scalar always decodes to 32 bytes.
    auto space = out.find(' ');
    ASSERT_NE(std::string::npos, space);
    Buffer theirPriv = unhex(out.substr(0, space));
    Buffer theirPub = unhex(trim(out.substr(space + 1)));

    Buffer ourPriv(32), ourPub(33), secret(32, 0);
    ASSERT_EQ(0, c_p256_generate(ourPriv.data(), ourPub.data()));
    // Each side combines its own private key with the other's public key, here ours with Python's.
    ASSERT_EQ(0, c_p256_agree(ourPriv.data(), theirPub.data(), secret.data()));
    std::string theirSecret =
        trim(python(kPyEC + "k = ec.derive_private_key(int(sys.argv[1], 16), C)\n"
                            "p = ec.EllipticCurvePublicKey.from_encoded_point(C, bytes.fromhex(sys.argv[2]))\n"
                            "print(k.exchange(ec.ECDH(), p).hex())\n",
                    {hex(theirPriv), hex(ourPub)}));
    // Python's exchange returns the bare x coordinate of the shared point, so the native secret is
    // that value too, with no key derivation applied.
    EXPECT_EQ(theirSecret, lowerHex(secret));

    Buffer mirrored(32, 0);
    // The mirrored agreement runs in native code as well, so both sides of an exchange can use it.
    ASSERT_EQ(0, c_p256_agree(theirPriv.data(), ourPub.data(), mirrored.data()));
    EXPECT_EQ(secret, mirrored);
}

TEST(NativeP256, PointChecks) {
    Buffer priv(32), pub(33);
    ASSERT_EQ(0, c_p256_generate(priv.data(), pub.data()));

    // An x coordinate for which x^3 - 3x + b has no square root modulo p: no point has it.
    std::string x =
        trim(python("from cryptography.hazmat.primitives.asymmetric import ec\n"
                    "p = 2**256 - 2**224 + 2**192 + 2**96 - 1\n"
                    "b = 0x5ac635d8aa3a93e7b3ebbd55769886bc651d06b0cc53b0f63bce3c3e27d2604b\n"
                    "x = 1\n"
                    "while pow((x**3 - 3*x + b) % p, (p - 1) // 2, p) != p - 1: x += 1\n"
                    "e = bytes([2]) + x.to_bytes(32, 'big')\n"
                    "try:\n"
                    "    ec.EllipticCurvePublicKey.from_encoded_point(ec.SECP256R1(), e)\n"
                    "    raise SystemExit('python accepted the point')\n"
                    "except ValueError: pass\n"
                    "print(e.hex())\n"));
    // Should Python accept the point, the script exits with an error, peer returns an empty string
    // and the size check below stops the test.
    Buffer offCurve = unhex(x);
    ASSERT_EQ(33u, offCurve.size());

    Buffer uncompressedTag = pub;
    // 0x04 announces an uncompressed point of 65 bytes. Only the 33-byte form with 0x02 or 0x03 is
    // accepted, and the function gets no length to tell them apart.
    uncompressedTag[0] = 0x04;
    Buffer otherParity = pub;
    otherParity[0] ^= 0x01;  // the point's mirror image -P, still valid
    // x becomes 2^256 - 1, which is above the field prime and so not a valid coordinate.
    Buffer xTooLarge(33, 0xFF);
    xTooLarge[0] = 0x02;
    Buffer zeroTag = pub;
    // In the standard encoding a zero byte stands for the point at infinity, which is no usable
    // public key.
    zeroTag[0] = 0x00;

    EXPECT_EQ(0, c_p256_valid_point(pub.data()));
    EXPECT_EQ(0, c_p256_valid_point(otherParity.data()));
    EXPECT_EQ(-1, c_p256_valid_point(uncompressedTag.data()));
    EXPECT_EQ(-1, c_p256_valid_point(zeroTag.data()));
    EXPECT_EQ(-1, c_p256_valid_point(offCurve.data()));
    EXPECT_EQ(-1, c_p256_valid_point(xTooLarge.data()));
    EXPECT_EQ(-1, c_p256_valid_point(nullptr));

    Buffer secret(32);
    // The agreement checks the peer's point itself, so a bad one is refused even if
    // c_p256_valid_point was never called.
    EXPECT_EQ(-1, c_p256_agree(priv.data(), uncompressedTag.data(), secret.data()));
    EXPECT_EQ(-1, c_p256_agree(priv.data(), offCurve.data(), secret.data()));
    Buffer zero(32, 0);
    // The private scalar has the same range as in c_p256_public: 0 and n are both refused.
    EXPECT_EQ(-1, c_p256_agree(zero.data(), pub.data(), secret.data()));
    EXPECT_EQ(-1, c_p256_agree(kOrder.data(), pub.data(), secret.data()));
    EXPECT_EQ(-1, c_p256_agree(priv.data(), pub.data(), nullptr));
}

// ---- HKDF-SHA256 and HMAC-SHA256 ----------------------------------------------------------------

Buffer hkdf(const Buffer& ikm, const Buffer& salt, const Buffer& info, std::size_t length) {
    Buffer out(length, 0);
    // Key material, salt and info go in that order, each with its length. data() of an empty
    // vector may be null, so a null pointer with length 0 has to be accepted.
    EXPECT_EQ(0, c_hkdf_sha256(ikm.data(), ikm.size(), salt.data(), salt.size(), info.data(), info.size(), out.data(),
                               out.size()));
    return out;
}

// Takes its inputs in the same order as hkdf. An empty buffer becomes an empty argument and
// decodes to no bytes, so the missing salt or info cases need no special path.
std::string pyHkdf(const Buffer& ikm, const Buffer& salt, const Buffer& info, std::size_t length) {
    return trim(
        python("import sys\n"
               "from cryptography.hazmat.primitives.kdf.hkdf import HKDF\n"
               "from cryptography.hazmat.primitives import hashes\n"
               "a = [bytes.fromhex(x) for x in sys.argv[1:4]]\n"
               "print(HKDF(hashes.SHA256(), int(sys.argv[4]), a[1], a[2]).derive(a[0]).hex())\n",
               {hex(ikm), hex(salt), hex(info), std::to_string(length)}));
}

TEST(NativeHKDF, RFC5869TestCasesAndPython) {
    struct Case {
        Buffer ikm, salt, info;
        std::size_t length;
        const char* okm;
    };
    // HKDF expands in 32-byte steps. 42 bytes take two steps with the second cut to 10, and 82
    // take three with the last cut to 18, so truncation is covered.
    const Case cases[] = {
        {Buffer(22, 0x0B), counting(13, 0x00), counting(10, 0xF0), 42,
         "3CB25F25FAACD57A90434F64D0362F2A2D2D0A90CF1A5A4C5DB02D56ECC4C5BF34007208D5B887185865"},
        {counting(80, 0x00), counting(80, 0x60), counting(80, 0xB0), 82,
         "B11E398DC80327A1C8E7F78C596A49344F012EDA2D4EFAD8A050CC4C19AFA97C59045A99CAC7827271CB41C65E590E09DA3275600C"
         "2F09B8367793A9ACA3DB71CC30C58179EC3E87C14C01D5C1F3434F1D87"},
        {Buffer(22, 0x0B),
         {},
         {},
         42,
         "8DA4E775A563C18F715F802A063C5A31B8A11F5C5EE1879EC3454E5F3C738D2D9D201395FAA4B61A96C8"},
    };
    // The fixed value guards against a shared mistake, and Python against a mistyped one.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.okm);
        Buffer okm = hkdf(c.ikm, c.salt, c.info, c.length);
        EXPECT_EQ(c.okm, hex(okm));
        EXPECT_EQ(pyHkdf(c.ikm, c.salt, c.info, c.length), lowerHex(okm));
    }
    // The longest output HKDF-SHA256 allows, and an empty key material.
    EXPECT_EQ(pyHkdf(counting(32, 1), counting(16, 2), bytesOf("ctx"), 255 * 32),
              lowerHex(hkdf(counting(32, 1), counting(16, 2), bytesOf("ctx"), 255 * 32)));
    // Empty key material and info are valid input; the salt alone still gives a defined result.
    EXPECT_EQ(pyHkdf({}, counting(16, 2), {}, 32), lowerHex(hkdf({}, counting(16, 2), {}, 32)));
}

TEST(NativeHKDF, RefusesLengthsItCannotDerive) {
    // HKDF numbers its steps with one byte, so it ends at 255 * 32 = 8160 bytes. The buffer holds
    // 8161, so the refusal is about the limit and not about space.
    Buffer ikm(32, 1), out(255 * 32 + 1);
    EXPECT_EQ(-1, c_hkdf_sha256(ikm.data(), ikm.size(), nullptr, 0, nullptr, 0, out.data(), 255 * 32 + 1));
    // Asking for no bytes is refused as an error and not treated as an empty success.
    EXPECT_EQ(-1, c_hkdf_sha256(ikm.data(), ikm.size(), nullptr, 0, nullptr, 0, out.data(), 0));
    EXPECT_EQ(-1, c_hkdf_sha256(ikm.data(), ikm.size(), nullptr, 0, nullptr, 0, nullptr, 32));
    // 2^31 is one more than a signed 32-bit length can hold. The buffer has only 32 bytes, so the
    // refusal has to come before it is read.
    EXPECT_EQ(-1, c_hkdf_sha256(ikm.data(), std::size_t{1} << 31, nullptr, 0, nullptr, 0, out.data(), 32));
    EXPECT_EQ(-1, c_hkdf_sha256(nullptr, 4, nullptr, 0, nullptr, 0, out.data(), 32));
}

TEST(NativeHMAC, MatchesPython) {
    // SHA-256 works on 64-byte blocks. HMAC pads keys up to 64 bytes with zeros and hashes longer
    // ones first, so 64 and 65 lie on either side of that switch.
    for (std::size_t keyLength : {0u, 1u, 32u, 64u, 65u, 200u}) {
        for (std::size_t dataLength : {0u, 3u, 1000u}) {
            SCOPED_TRACE(std::to_string(keyLength) + "/" + std::to_string(dataLength));
            Buffer key = counting(keyLength, 0x30), data = counting(dataLength, 0x90), mac(32, 0);
            ASSERT_EQ(0, c_hmac_sha256(key.data(), key.size(), data.data(), data.size(), mac.data()));
            EXPECT_EQ(trim(python("import sys\n"
                                  "from cryptography.hazmat.primitives import hashes, hmac\n"
                                  "h = hmac.HMAC(bytes.fromhex(sys.argv[1]), hashes.SHA256())\n"
                                  "h.update(bytes.fromhex(sys.argv[2]))\n"
                                  "print(h.finalize().hex())\n",
                                  {hex(key), hex(data)})),
                      lowerHex(mac));
        }
    }
    Buffer mac(32);
    // An empty key and empty data are valid, so the missing output is the only reason for this
    // refusal.
    EXPECT_EQ(-1, c_hmac_sha256(nullptr, 0, nullptr, 0, nullptr));
    // A null key is accepted only with length 0.
    EXPECT_EQ(-1, c_hmac_sha256(nullptr, 5, nullptr, 0, mac.data()));
    EXPECT_EQ(-1, c_hmac_sha256(mac.data(), std::size_t{1} << 31, nullptr, 0, mac.data()));
}

// ---- AES-256-GCM ------------------------------------------------------------------------------------

const std::string kPyGCM =
    "import sys\n"
    "from cryptography.hazmat.primitives.ciphers.aead import AESGCM\n"
    "k, n, a, d = [bytes.fromhex(x) for x in sys.argv[1:5]]\n";

Buffer seal(const Buffer& key, const Buffer& nonce, const Buffer& aad, const Buffer& plain) {
    // The 16-byte tag follows the ciphertext, which is as long as the plaintext. The key must have
    // 32 bytes and the nonce 12, as neither length is passed.
    Buffer out(plain.size() + 16, 0);
    EXPECT_EQ(
        0, c_aes256_gcm_seal(key.data(), nonce.data(), aad.data(), aad.size(), plain.data(), plain.size(), out.data()));
    return out;
}

TEST(NativeGCM, SealAndOpenInteroperateWithPython) {
    // One fixed key and nonce keep the results comparable. Outside a test, GCM needs a new nonce
    // for each message under the same key.
    Buffer key = counting(32, 0x50), nonce = counting(12, 0xA0);
    for (std::size_t aadLength : {0u, 5u, 16u}) {
        // Lengths of 15, 16 and 33 fall just before, on and after a 16-byte block boundary; 0
        // leaves only the tag.
        for (std::size_t plainLength : {0u, 1u, 15u, 16u, 33u, 1000u}) {
            SCOPED_TRACE(std::to_string(aadLength) + "/" + std::to_string(plainLength));
            Buffer aad = counting(aadLength, 0x01), plain = counting(plainLength, 0x80);
            Buffer sealed = seal(key, nonce, aad, plain);
            // The script reads key, nonce, associated data and input in that order, while Python's
            // own call takes the associated data last.
            EXPECT_EQ(lowerHex(plain), trim(python(kPyGCM + "print(AESGCM(k).decrypt(n, d, a).hex())\n",
                                                   {hex(key), hex(nonce), hex(aad), hex(sealed)})));

            Buffer theirs = unhex(trim(python(kPyGCM + "print(AESGCM(k).encrypt(n, d, a).hex())\n",
                                              {hex(key), hex(nonce), hex(aad), hex(plain)})));
            // GCM is deterministic for equal inputs, so ciphertext and tag must match byte for
            // byte.
            EXPECT_EQ(theirs, sealed);
            // The spare byte gives the buffer an address even for an empty plaintext; the resize
            // below drops it before the comparison.
            Buffer opened(plainLength + 1, 0xAA);
            ASSERT_EQ(0, c_aes256_gcm_open(key.data(), nonce.data(), aad.data(), aad.size(), theirs.data(),
                                           theirs.size(), opened.data()));
            opened.resize(plainLength);
            EXPECT_EQ(plain, opened);
        }
    }
}

TEST(NativeGCM, EmptySealIsJustTheTag) {
    Buffer key(32, 0), nonce(12, 0), out(16, 0);
    ASSERT_EQ(0, c_aes256_gcm_seal(key.data(), nonce.data(), nullptr, 0, nullptr, 0, out.data()));
    // The all-zero key and nonce case of the original GCM test vectors.
    EXPECT_EQ("530F8AFBC74536B9A963B4F1C4CB738B", hex(out));
    // A null output is allowed here because 16 bytes of input are all tag. The next test refuses
    // it when there is plaintext to write.
    EXPECT_EQ(0, c_aes256_gcm_open(key.data(), nonce.data(), nullptr, 0, out.data(), out.size(), nullptr));
}

TEST(NativeGCM, OpenRefusesDamagedOrShortInput) {
    Buffer key = counting(32, 0x50), nonce = counting(12, 0xA0), aad = bytesOf("header");
    Buffer plain = bytesOf("a record of some length");
    Buffer sealed = seal(key, nonce, aad, plain);
    Buffer out(sealed.size(), 0);
    // Every call writes into the same out buffer, so it must be refilled before a check of what a
    // particular call left there.
    auto open = [&](const Buffer& input, const Buffer& ad) {
        return c_aes256_gcm_open(key.data(), nonce.data(), ad.data(), ad.size(), input.data(), input.size(),
                                 out.data());
    };
    // Control: the untouched record opens, so the refusals below come from the damage.
    ASSERT_EQ(0, open(sealed, aad));
    // Bits 0 and 7 are the two ends of the first tag byte. Bit 127 is the top bit of the last one,
    // as 127 / 8 = 15 and 127 % 8 = 7, so a shortened tag comparison would show.
    for (std::size_t bit : {0u, 7u, 127u}) {
        Buffer flippedTag = sealed;
        flippedTag[plain.size() + bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
        EXPECT_EQ(-1, open(flippedTag, aad)) << bit;
    }
    Buffer flippedText = sealed;
    flippedText[3] ^= 0x40;
    // The refill means the zeros found afterwards were written by this refused call and are not
    // left over.
    std::fill(out.begin(), out.end(), 0xAA);
    EXPECT_EQ(-1, open(flippedText, aad));
    // The unauthenticated plaintext is wiped, not left for the caller to use.
    EXPECT_EQ(Buffer(out.begin(), out.begin() + static_cast<long>(plain.size())), Buffer(plain.size(), 0));
    std::fill(out.begin(), out.end(), 0xAA);
    // The ciphertext is intact and one letter of the associated data differs, yet the output is
    // wiped just the same.
    EXPECT_EQ(-1, open(sealed, bytesOf("headex")));
    EXPECT_EQ(Buffer(out.begin(), out.begin() + static_cast<long>(plain.size())), Buffer(plain.size(), 0));
    EXPECT_EQ(-1, open(sealed, bytesOf("headex")));
    // 15 bytes can't even hold the tag, so the length has to be checked before 16 is subtracted
    // from it.
    EXPECT_EQ(-1, open(Buffer(sealed.begin(), sealed.begin() + 15), aad));
    EXPECT_EQ(
        -1, c_aes256_gcm_open(key.data(), nonce.data(), aad.data(), aad.size(), sealed.data(), sealed.size(), nullptr));
    // Null associated data is accepted only with length 0; here the stated length is 1.
    EXPECT_EQ(-1, c_aes256_gcm_seal(key.data(), nonce.data(), nullptr, 1, plain.data(), plain.size(), out.data()));
    EXPECT_EQ(-1, c_aes256_gcm_seal(nullptr, nonce.data(), nullptr, 0, plain.data(), plain.size(), out.data()));
}

// ---- Random bytes -------------------------------------------------------------------------------------

TEST(NativeRandom, FillsBuffersAndRefusesBadArguments) {
    Buffer a(64, 0), b(64, 0);
    ASSERT_EQ(0, c_random_bytes(a.data(), a.size()));
    ASSERT_EQ(0, c_random_bytes(b.data(), b.size()));
    // Two random 64-byte buffers are equal with negligible probability. The next check rules out a
    // call that reports success but writes nothing.
    EXPECT_NE(a, b);
    EXPECT_NE(Buffer(64, 0), a);
    // Asking for no bytes succeeds without a buffer, while a null pointer with a real length is
    // refused.
    EXPECT_EQ(0, c_random_bytes(nullptr, 0));
    EXPECT_EQ(-1, c_random_bytes(nullptr, 8));
    // The buffer has 64 bytes, so a length of 2^31 must be refused before anything is written.
    EXPECT_EQ(-1, c_random_bytes(a.data(), std::size_t{1} << 31));
}

}  // namespace
}  // namespace velmora::test
