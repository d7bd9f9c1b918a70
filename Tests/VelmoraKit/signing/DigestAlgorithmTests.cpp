// The digest choice: the user's spelling, raw values, XML identifiers, and DigestInfo encodings that
// openssl's own signer produces.
#include "signing/DigestAlgorithm.hpp"

#include "CMSPeers.hpp"
#include "Support/TestSupport.hpp"

#include <gtest/gtest.h>

using namespace velmora;

TEST(DigestAlgorithm, RequestedSpellings) {
    // Case and hyphens do not matter, so "s-h-a-1" is SHA-1, but an underscore does: "SHA_1" is
    // unknown. Unknown, empty and absent requests fall back to SHA-256, and so does SHA-512.
    const std::pair<std::optional<std::string_view>, DigestAlgorithm> cases[] = {
        {"sha-1", DigestAlgorithm::sha1},     {"SHA-1", DigestAlgorithm::sha1},
        {"Sha1", DigestAlgorithm::sha1},      {"s-h-a-1", DigestAlgorithm::sha1},
        {"SHA_1", DigestAlgorithm::sha256},   {"SHA-512", DigestAlgorithm::sha256},
        {"", DigestAlgorithm::sha256},        {std::nullopt, DigestAlgorithm::sha256},
        {"SHA-256", DigestAlgorithm::sha256},
    };
    for (const auto& [text, expected] : cases)
        EXPECT_EQ(requestedDigestAlgorithm(text), expected) << text.value_or("none");
}

TEST(DigestAlgorithm, NamesAndIdentifiers) {
    EXPECT_EQ(rawValue(DigestAlgorithm::sha256), "SHA-256");
    EXPECT_EQ(rawValue(DigestAlgorithm::sha1), "SHA-1");
    EXPECT_EQ(digestAlgorithmFromRawValue("SHA-1"), DigestAlgorithm::sha1);
    EXPECT_EQ(digestAlgorithmFromRawValue("SHA-256"), DigestAlgorithm::sha256);
    // Reading a raw value is exact. The spelling that requestedDigestAlgorithm accepts gives no
    // algorithm here, and there is no default.
    EXPECT_EQ(digestAlgorithmFromRawValue("sha-1"), std::nullopt);
    // The SHA-256 and SHA-1 identifiers have different namespaces as well as different endings, so
    // one cannot be made from the other by swapping the last part.
    EXPECT_EQ(digestURI(DigestAlgorithm::sha256), "http://www.w3.org/2001/04/xmlenc#sha256");
    EXPECT_EQ(digestURI(DigestAlgorithm::sha1), "http://www.w3.org/2000/09/xmldsig#sha1");
    EXPECT_EQ(signatureURI(DigestAlgorithm::sha256), "http://www.w3.org/2001/04/xmldsig-more#rsa-sha256");
    EXPECT_EQ(signatureURI(DigestAlgorithm::sha1), "http://www.w3.org/2000/09/xmldsig#rsa-sha1");
}

// A PKCS#1 v1.5 signature over our DigestInfo equals openssl dgst's signature of the data: the
// DigestInfo is the one RSA signers build.
TEST(DigestAlgorithm, DigestInfoIsWhatOpenSSLSigns) {
    test::TempDir dir;
    const Bytes data = bytesOf("data to be signed");
    test::writeFile(dir / "data.bin", data);
    for (const auto& [algorithm, name] :
         {std::pair{DigestAlgorithm::sha256, "-sha256"}, std::pair{DigestAlgorithm::sha1, "-sha1"}}) {
        const Bytes info = digestInfo(algorithm, data);
        // The encoding is a fixed prefix followed by the raw digest: 19 + 32 = 51 bytes for
        // SHA-256 and 15 + 20 = 35 for SHA-1.
        EXPECT_EQ(info.size(), digestInfoPrefix(algorithm).size() + digestLength(algorithm));
        // openssl hashes the file and builds its own DigestInfo, while softwareSign gets ours
        // ready made. PKCS#1 v1.5 padding has no random part, so equal signatures mean equal
        // DigestInfo bytes.
        test::runChecked({"openssl", "dgst", name, "-sign", test::cms::pki("holder.key.pem").string(), "-out",
                          (dir / "dgst.sig").string(), (dir / "data.bin").string()});
        EXPECT_EQ(test::cms::softwareSign(dir, info), test::readFile(dir / "dgst.sig")) << name;
        // Ties the general hash function to the two single-purpose ones, so a swapped algorithm is
        // caught here.
        EXPECT_EQ(hash(algorithm, data), algorithm == DigestAlgorithm::sha1 ? sha1(data) : sha256(data));
    }
}
