// Which DigestInfo values are accepted, and the RSA check against signatures that openssl made.
#include "signing/PhoneSignerDigestPolicy.hpp"

#include "CMSPeers.hpp"
#include "signing/Validator.hpp"

#include <gtest/gtest.h>

#include <string>

using namespace velmora;
using namespace velmora::test;
using namespace velmora::test::cms;

namespace {

// DER header of a SHA-256 DigestInfo, ending in the NULL parameters (0500) and the OCTET STRING
// header 0420. It is 19 bytes long, so with its 32-byte digest the whole value is 51 bytes; the
// outer length 0x31 (49) counts what follows the first two.
const Bytes sha256Prefix = unhex("3031300D060960864801650304020105000420");
// The SHA-1 counterpart: 15 header bytes, 35 with the 20-byte digest.
const Bytes sha1Prefix = unhex("3021300906052B0E03021A05000414");

Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) append(out, p);
    return out;
}

// Distinct consecutive bytes make a digest cut at the wrong offset visible, which a constant fill
// would hide. Values wrap past 0xFF, but the longest run here, 48 bytes from 0xA0, ends at 0xCF.
Bytes counting(std::size_t n, std::uint8_t from = 0xA0) {
    Bytes out(n);
    for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(from + i);
    return out;
}

const Bytes data = bytesOf("the canonical SignedInfo of some signature");

// openssl hashes and signs the data itself: its signature is over the standard DigestInfo.
Bytes opensslDigestSign(const TempDir& dir, const char* digest, const std::string& key = "holder.key.pem") {
    writeFile(dir / "data.bin", data);
    // The private key signs data.bin, and the name passed as digest becomes the option, such as
    // -sha256. Both file names are fixed, so a second call in the same directory overwrites the
    // first signature; callers keep the returned bytes.
    runChecked({"openssl", "dgst", std::string("-") + digest, "-sign", pki(key).string(), "-out",
                (dir / "dgst.sig").string(), (dir / "data.bin").string()});
    return readFile(dir / "dgst.sig");
}

}  // namespace

TEST(DigestPolicy, Classification) {
    struct Case {
        const char* what;
        Bytes digestInfo;
        std::optional<DigestAlgorithm> algorithm;
        std::optional<Bytes> digest;
    };
    const Bytes d32 = counting(32), d20 = counting(20), d48 = counting(48);
    // Two rows have a total length that fits the other algorithm: 15 + 36 = 51 bytes with the
    // SHA-1 prefix and 19 + 16 = 35 with the SHA-256 prefix. They fail if the policy goes by
    // length alone. The NULL-less rows are correct DER with lengths reduced by two, yet they must
    // be refused.
    const Case cases[] = {
        {"SHA-256", cat({sha256Prefix, d32}), DigestAlgorithm::sha256, d32},
        {"SHA-256 plus one byte", cat({sha256Prefix, d32, {0x00}}), std::nullopt, std::nullopt},
        {"SHA-256 one byte short", cat({sha256Prefix, counting(31)}), std::nullopt, std::nullopt},
        {"SHA-1", cat({sha1Prefix, d20}), DigestAlgorithm::sha1, d20},
        {"SHA-1 plus one byte", cat({sha1Prefix, d20, {0x00}}), std::nullopt, std::nullopt},
        {"SHA-256 without NULL",
         cat({unhex("302F300B0609608648016503040201"
                    "0420"),
              d32}),
         std::nullopt, std::nullopt},
        {"SHA-1 without NULL",
         cat({unhex("301F300706052B0E03021A"
                    "0414"),
              d20}),
         std::nullopt, std::nullopt},
        {"SHA-384", cat({unhex("3041300D060960864801650304020205000430"), d48}), std::nullopt, std::nullopt},
        {"SHA-224 with a 32-byte length", cat({unhex("3031300D060960864801650304020405000420"), d32}), std::nullopt,
         std::nullopt},
        {"SHA-1 prefix, SHA-256 length", cat({sha1Prefix, counting(36)}), std::nullopt, std::nullopt},
        {"SHA-256 prefix, SHA-1 length", cat({sha256Prefix, counting(16)}), std::nullopt, std::nullopt},
        {"bare SHA-256 digest", d32, std::nullopt, std::nullopt},
        {"bare SHA-1 digest", d20, std::nullopt, std::nullopt},
        {"empty", {}, std::nullopt, std::nullopt},
    };
    // Both functions are checked on the same input, so they have to agree: a refused form yields
    // neither an algorithm nor a digest.
    for (const Case& c : cases) {
        EXPECT_EQ(PhoneSignerDigestPolicy::algorithm(c.digestInfo), c.algorithm) << c.what;
        EXPECT_EQ(PhoneSignerDigestPolicy::digest(c.digestInfo), c.digest) << c.what;
    }
}

TEST(DigestPolicy, DigestOfAViewIntoALargerBuffer) {
    const Bytes buffer = cat({{0xEE, 0xEE}, sha1Prefix, counting(20, 0x10), {0xEE}});
    // Skips the two leading 0xEE bytes and leaves out the trailing one: 15 + 20 = 35 bytes.
    // Reading from the start of the buffer or past the end of the view would bring 0xEE into the
    // result.
    const ByteView inner = ByteView(buffer).subspan(2, 35);
    EXPECT_EQ(PhoneSignerDigestPolicy::algorithm(inner), DigestAlgorithm::sha1);
    EXPECT_EQ(PhoneSignerDigestPolicy::digest(inner), counting(20, 0x10));
}

TEST(DigestPolicy, VerifiesSignaturesMadeByOpenSSL) {
    TempDir dir;
    const Bytes holder = readFile(pki("holder.der"));
    const Bytes holder2 = readFile(pki("holder2.der"));
    // Built by hand from prefix and digest, while openssl builds its own DigestInfo when signing.
    // Agreement therefore also confirms the prefix constants above.
    const Bytes info256 = cat({sha256Prefix, sha256(data)});
    const Bytes info1 = cat({sha1Prefix, sha1(data)});
    const Bytes sig256 = opensslDigestSign(dir, "sha256");
    const Bytes sig1 = opensslDigestSign(dir, "sha1");

    EXPECT_TRUE(PhoneSignerDigestPolicy::verify(sig256, info256, holder));
    EXPECT_TRUE(PhoneSignerDigestPolicy::verify(sig1, info1, holder));
    // The same signature under the wrong algorithm, key or content.
    EXPECT_FALSE(PhoneSignerDigestPolicy::verify(sig256, info1, holder));
    EXPECT_FALSE(PhoneSignerDigestPolicy::verify(sig256, info256, holder2));
    EXPECT_FALSE(PhoneSignerDigestPolicy::verify(sig256, cat({sha256Prefix, sha256(bytesOf("other"))}), holder));
    // One changed bit in the middle keeps the length intact, so the refusal has to come from the
    // RSA check and not from a size test.
    Bytes flipped = sig256;
    flipped[flipped.size() / 2] ^= 0x01;
    EXPECT_FALSE(PhoneSignerDigestPolicy::verify(flipped, info256, holder));
    // Empty and unparsable input must give false, not an exception.
    EXPECT_FALSE(PhoneSignerDigestPolicy::verify({}, info256, holder));
    EXPECT_FALSE(PhoneSignerDigestPolicy::verify(sig256, info256, {}));
    EXPECT_FALSE(PhoneSignerDigestPolicy::verify(sig256, info256, bytesOf("not a certificate")));
    // Only the first certificate of the bytes counts.
    EXPECT_TRUE(PhoneSignerDigestPolicy::verify(sig256, info256, cat({holder, holder2})));
}

TEST(DigestPolicy, RefusedFormsDoNotVerifyEvenWhenSigned) {
    TempDir dir;
    const Bytes holder = readFile(pki("holder.der"));
    // A valid RSA signature over a bare digest and over a DigestInfo without NULL parameters.
    const Bytes bare = sha256(data);
    const Bytes noNull = cat({unhex("302F300B0609608648016503040201"
                                    "0420"),
                              sha256(data)});
    // The signed bytes and the checked bytes are the same here, so the form of the value is what
    // must cause the refusal.
    EXPECT_FALSE(PhoneSignerDigestPolicy::verify(softwareSign(dir, bare), bare, holder));
    EXPECT_FALSE(PhoneSignerDigestPolicy::verify(softwareSign(dir, noNull), noNull, holder));
}

TEST(DigestPolicy, NonRSAKeyIsFalse) {
    TempDir dir;
    // Makes a throwaway self-signed P-256 certificate; -nodes leaves its key unencrypted, so
    // openssl asks for no password.
    runChecked({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout",
                (dir / "ec.key").string(), "-subj", "/CN=EC Signer", "-days", "2", "-outform", "DER", "-out",
                (dir / "ec.der").string()});
    writeFile(dir / "data.bin", data);
    runChecked({"openssl", "dgst", "-sha256", "-sign", (dir / "ec.key").string(), "-out", (dir / "ec.sig").string(),
                (dir / "data.bin").string()});
    // The DigestInfo is an accepted one and the signature matches the key, which leaves the key
    // type as the reason for false.
    EXPECT_FALSE(PhoneSignerDigestPolicy::verify(readFile(dir / "ec.sig"), cat({sha256Prefix, sha256(data)}),
                                                 readFile(dir / "ec.der")));
}

// Unlike the policy's verify, this function takes the bare digest, with the certificate first and
// the signature last. Its length picks the algorithm: 32 bytes mean SHA-256 and 20 mean SHA-1.
TEST(Validator, VerifyRSASignatureTakesTheDigestLengthAsTheAlgorithm) {
    TempDir dir;
    const Bytes holder = readFile(pki("holder.der"));
    const Bytes sig256 = opensslDigestSign(dir, "sha256");
    const Bytes sig1 = opensslDigestSign(dir, "sha1");
    EXPECT_TRUE(Validator::verifyRSASignature(holder, sha256(data), sig256));
    EXPECT_TRUE(Validator::verifyRSASignature(holder, sha1(data), sig1));
    // Twenty bytes select SHA-1, which cannot match a signature over a SHA-256 DigestInfo.
    EXPECT_FALSE(Validator::verifyRSASignature(holder, sha1(data), sig256));
    const Bytes digest = sha256(data);
    // A length of 31 belongs to neither algorithm and must be refused.
    EXPECT_FALSE(Validator::verifyRSASignature(holder, ByteView(digest).first(31), sig256));
    // Signed by the qualified-signing CA's key, checked with its certificate.
    const Bytes caSig = opensslDigestSign(dir, "sha256", "signing-ca.key.pem");
    EXPECT_TRUE(Validator::verifyRSASignature(readFile(pki("signing-ca.der")), sha256(data), caSig));
    EXPECT_FALSE(Validator::verifyRSASignature(holder, sha256(data), caSig));
}
