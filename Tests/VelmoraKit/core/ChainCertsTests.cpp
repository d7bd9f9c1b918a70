/*
 * Checks the two embedded CA certificates with the openssl command line instead of the library's
 * own code. Each DER buffer is written to a temporary directory, converted to PEM and printed as
 * text, which the test searches for fixed pieces. The PEM files left there are used again for the
 * chain check, so the text step has to come first. A second test compares the buffers byte for
 * byte with the generated PKI files.
 */
#include "core/ChainCerts.hpp"

#include "Support/TestSupport.hpp"

#include <gtest/gtest.h>

using namespace velmora;
using namespace velmora::test;

namespace {

// openssl's text form of a DER certificate.
std::string certificateText(const TempDir& dir, const Bytes& der, const std::string& name) {
    // Leaves name.der and name.pem in dir; the chain check later opens root.pem and qsign.pem by
    // these names.
    writeFile(dir / (name + ".der"), der);
    runChecked({"openssl", "x509", "-inform", "DER", "-in", (dir / (name + ".der")).string(), "-out",
                (dir / (name + ".pem")).string()});
    return runChecked({"openssl", "x509", "-in", (dir / (name + ".pem")).string(), "-noout", "-text"}).out;
}

void expectContains(const std::string& text, const std::string& piece) {
    EXPECT_NE(text.find(piece), std::string::npos) << "missing: " << piece << "\n" << text;
}

}  // namespace

// The facts every embedded hierarchy (national or test) has, checked by openssl.
TEST(ChainCerts, EmbeddedCAsHaveTheShapeOfTheNationalHierarchy) {
    ASSERT_FALSE(ChainCerts::mdTrustCA().empty()) << "a test build embeds the test PKI's CAs";
    ASSERT_FALSE(ChainCerts::mdQSign().empty());
    TempDir dir;
    auto root = certificateText(dir, ChainCerts::mdTrustCA(), "root");
    auto qsign = certificateText(dir, ChainCerts::mdQSign(), "qsign");
    for (const auto* text : {&root, &qsign}) {
        expectContains(*text, "Public-Key: (4096 bit)");
        expectContains(*text, "Signature Algorithm: sha256WithRSAEncryption");
        // The line break and indentation belong to the match: they tie CA:TRUE to the critical
        // extension heading directly above it.
        expectContains(*text, "X509v3 Basic Constraints: critical\n                CA:TRUE");
        expectContains(*text, "X509v3 Key Usage: critical\n                Certificate Sign, CRL Sign");
    }
    expectContains(root, "Not Before: Jan  4 17:30:39 2025 GMT");
    expectContains(root, "Not After : Jan  4 17:30:39 2045 GMT");
    expectContains(qsign, "Not Before: Jan  4 18:08:23 2025 GMT");
    expectContains(qsign, "Not After : Jan  4 18:08:23 2035 GMT");

    // The root is self-signed and issued the qualified-signing CA.
    auto rootPem = (dir / "root.pem").string();
    // Without -check_ss_sig openssl trusts the root as an anchor and does not verify its own
    // signature.
    runChecked({"openssl", "verify", "-check_ss_sig", "-CAfile", rootPem, rootPem});
    auto verdict = runChecked({"openssl", "verify", "-x509_strict", "-CAfile", rootPem, (dir / "qsign.pem").string()});
    EXPECT_NE(verdict.out.find(": OK"), std::string::npos) << verdict.out << verdict.err;
}

TEST(ChainCerts, TestBuildEmbedsTheGeneratedTestCAs) {
    if (!VELMORA_CHAIN_CERTS_FROM_TEST_PKI) GTEST_SKIP() << "built with configured chain certificates";
    std::filesystem::path pki = VELMORA_TEST_PKI_DIR;
    EXPECT_EQ(ChainCerts::mdTrustCA(), readFile(pki / "root-ca.der"));
    EXPECT_EQ(ChainCerts::mdQSign(), readFile(pki / "signing-ca.der"));
    // One buffer per field for the life of the process.
    EXPECT_EQ(&ChainCerts::mdTrustCA(), &ChainCerts::mdTrustCA());
}
