// Signatures this system did not write: the independent producer's (openssl cms over the ranges,
// with options that bend the file), and poppler's pdfsig signer. Each verdict is set beside pdfsig's
// and openssl's.
#include "VerifyBench.hpp"

#include "core/VmLog.hpp"
#include "signing/PAdESSigner.hpp"

namespace velmora::verifybench {
namespace {

// The time-stamp token in the first signature's unsigned attributes, read by python3-asn1crypto.
Bytes firstToken(const TempDir& dir, const Bytes& pdf) {
    // The script takes the first hexadecimal /Contents, strips the zero padding after the CMS, and
    // picks the first value of the first unsigned attribute. The time-stamp must therefore be the
    // first attribute of the first signature. The paths arrive as arguments, so the script needs
    // no quoting.
    static const char* script = R"PY(
import re, sys
from asn1crypto import cms
pdf = open(sys.argv[1], 'rb').read()
hex_text = re.search(rb'/Contents <([0-9A-Fa-f]+)>', pdf).group(1)
info = cms.ContentInfo.load(bytes.fromhex(hex_text.decode()).rstrip(b'\0'), strict=False)
token = info['content']['signer_infos'][0]['unsigned_attrs'][0]['values'][0]
open(sys.argv[2], 'wb').write(token.dump())
)PY";
    test::writeFile(dir / "with-token.pdf", pdf);
    // A failing script has to stop the test here, since the file read next exists only after the
    // script has written it.
    test::runChecked(
        {"/usr/bin/python3", "-c", script, (dir / "with-token.pdf").string(), (dir / "token.der").string()});
    return test::readFile(dir / "token.der");
}

// Both tests follow one path: make a signed file with outside tools, validate its bytes in this
// process, compare the report with the expected fields, then pass the same bytes and reports to
// expectAgreement. The log sink is swapped for the length of a test and put back.
class SignedByOthers : public ::testing::Test {
protected:
    void SetUp() override { VmLog::setSink({}); }
    void TearDown() override { VmLog::setSink(defaultLogSink); }
    TempDir dir;
};

TEST_F(SignedByOthers, IndependentProducer) {
    const std::string tsa = tsaURL();
    // The URL is empty when the TSA's state file is absent. Stopping here gives that reason
    // instead of a failure in the time-stamped case.
    ASSERT_FALSE(tsa.empty()) << "the verify TSA fixture is not running";
    const auto ca = certs::throwAwayCA(dir);
    const auto other = certs::issue(dir, ca, {"other-holder", "/C=XT/CN=Other Holder", 2048, "sha256", {}, ""});
    const auto sha1 = certs::issue(dir, ca, {"sha1-holder", "/C=XT/CN=SHA1 Holder", 2048, "sha1", {}, ""});
    // A 2047-bit modulus still takes 256 bytes (2047 / 8 rounded up), with the top bit of the
    // first byte clear. Code that rounds the size to whole bytes would report 2048.
    const auto odd = certs::issue(dir, ca, {"odd-holder", "/C=XT/CN=Odd Key", 2047, "sha256", {}, ""});
    const std::string pki = VELMORA_TEST_PKI_DIR;

    // The three flags are expected values for separate report fields, because a file can fail one
    // and pass the others. The signer_ text is the name expected in the report, while signer holds
    // the key and certificate files.
    struct Case {
        std::string name;
        Signer signer;
        std::vector<std::string> options;
        bool intact, trusted, covers;
        std::string signer_;
    };
    // With the root first and the holder last in the certificate set, code that took the first
    // certificate for the signer's would report the wrong name. The two cases with bent ranges
    // lose contentIntact alone: the signature value and the chain are untouched, and coverage is
    // still reported.
    const Case cases[] = {
        {"plain", testHolder(), {}, true, true, true, "ANA TESTOVA"},
        {"contents before the byte range", testHolder(), {"--contents-first"}, true, true, true, "ANA TESTOVA"},
        {"time-stamped", testHolder(), {"--tsa-url", tsa}, true, true, true, "ANA TESTOVA"},
        {"certificate set root first",
         testHolder(),
         {"--certificate-order", pki + "/root-ca.der", pki + "/signing-ca.der", pki + "/holder.der"},
         true,
         true,
         true,
         "ANA TESTOVA"},
        {"gap one byte inside the delimiters", testHolder(), {"--gap-inside"}, false, true, true, "ANA TESTOVA"},
        {"ranges past the end", testHolder(), {"--past-end", "64"}, false, true, true, "ANA TESTOVA"},
        {"holder under a throw-away CA", {other.pem, other.key, ca.pem}, {}, true, false, true, "Other Holder"},
        {"certificate signed with SHA-1", {sha1.pem, sha1.key, {}}, {}, true, false, true, "SHA1 Holder"},
        {"2047-bit key", {odd.pem, odd.key, {}}, {}, true, false, true, "Odd Key"},
    };
    int file = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The counter is raised here and reused for the qpdf call below, so both name the same
        // file: the first case is produced1.pdf.
        const Bytes pdf = produce(dir, "produced" + std::to_string(++file) + ".pdf", c.signer, c.options);
        // Even the files with bent ranges must be well-formed for qpdf, so that a bad verdict
        // comes from the signature and not from a broken file.
        EXPECT_EQ(
            test::run({"qpdf", "--check", (dir / ("produced" + std::to_string(file) + ".pdf")).string()}).exitCode, 0);
        const auto reports = Validator::validatePDF(pdf);
        ASSERT_EQ(reports.size(), 1u);
        const Validator::Report& r = reports[0];
        EXPECT_EQ(r.contentIntact, c.intact) << r.summary();
        // This is expected in all the cases, including the two whose content is not intact.
        EXPECT_TRUE(r.signatureValid) << r.summary();
        EXPECT_EQ(r.chainTrusted, c.trusted);
        EXPECT_EQ(r.coversWholeFile, c.covers);
        EXPECT_EQ(r.signer, c.signer_);
        EXPECT_EQ(r.name, "Signature1");
        verdicts::expectAgreement(dir, pdf, reports);
        // The extra checks hang on the case's name. Renaming the case in the table alone would
        // send it to the other branch, which expects no time-stamp.
        if (c.name == "time-stamped") {
            EXPECT_EQ(r.level, "PAdES-B-T");
            test::writeFile(dir / "token.der", firstToken(dir, pdf));
            // The option -token_in tells openssl that the input is a bare token and not a full
            // time-stamp response.
            const auto text = test::runChecked(
                {"openssl", "ts", "-reply", "-in", (dir / "token.der").string(), "-token_in", "-text"});
            EXPECT_EQ(r.timestampTime, Validator::readableDate(verdicts::genTimeOf(text.out)));
        } else {
            EXPECT_EQ(r.level, "PAdES-B-B");
            EXPECT_FALSE(r.timestampTime);
        }
        if (c.name == "2047-bit key") {
            EXPECT_EQ(r.certificateDetails.at("Public key"), "RSA 2047 bits");
        }
        if (c.name == "certificate signed with SHA-1") {
            // The algorithm is expected as a dotted object identifier, not as a name.
            EXPECT_EQ(r.certificateDetails.at("Certificate signature algorithm"), "1.2.840.113549.1.1.5");
        }
    }
}

// pdfsig -add-signature writes its CMS in BER with /Contents before /ByteRange; then this system
// signs the same file again.
TEST_F(SignedByOthers, PopplerSigner) {
    const auto ca = certs::throwAwayCA(dir);
    const auto other = certs::issue(dir, ca, {"other-holder", "/C=XT/CN=Other Holder", 2048, "sha256", {}, ""});
    struct Case {
        std::string name;
        Signer signer;
        bool trusted;
        std::string signerName;
    };
    const Case cases[] = {
        {"trusted", testHolder(), true, "ANA TESTOVA"},
        {"untrusted", {other.pem, other.key, ca.pem}, false, "Other Holder"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The two cases share one temporary directory, so the case name goes into the database and
        // file names to keep them apart.
        const Bytes pdf = popplerSigned(dir, nssDatabase(dir, c.signer, "nss-" + c.name), "poppler-" + c.name);
        const std::string text(pdf.begin(), pdf.end());
        const std::size_t contents = text.find("/Contents <");
        ASSERT_NE(contents, std::string::npos);
        ASSERT_LT(contents, text.find("/ByteRange", contents)) << "poppler writes /Contents first";
        // "/Contents <" is 11 characters long, so this reads the first two bytes of the CMS. 30 80
        // is a SEQUENCE of indefinite length, which BER allows and DER forbids.
        ASSERT_EQ(text.substr(contents + 11, 4), "3080") << "and its CMS in BER";

        auto reports = Validator::validatePDF(pdf);
        ASSERT_EQ(reports.size(), 1u);
        EXPECT_TRUE(reports[0].contentIntact && reports[0].signatureValid && reports[0].coversWholeFile)
            << reports[0].summary();
        EXPECT_EQ(reports[0].chainTrusted, c.trusted);
        EXPECT_EQ(reports[0].signer, c.signerName);
        EXPECT_EQ(reports[0].name, "Signature1");
        verdicts::expectAgreement(dir, pdf, reports);

        const Bytes token = cms::opensslToken(dir, bytesOf("time-stamped"));
        // The second signature uses the test holder's certificate in both cases, whoever signed
        // first. The callback gets the DigestInfo and returns the signature made outside the
        // signer.
        const Bytes both = PAdESSigner().signPDF(
            pdf, test::readFile(cms::pki("holder.der")), cms::timeStampAttribute(token), std::nullopt,
            [&](ByteView digestInfo) { return cms::softwareSign(dir, digestInfo); });
        reports = Validator::validatePDF(both);
        ASSERT_EQ(reports.size(), 2u);
        // The first signature's bytes must survive the second signing unchanged, or its digest
        // would fail. It loses full coverage because the file grew behind its ranges, and the
        // newest signature covers the whole file.
        EXPECT_TRUE(reports[0].contentIntact && reports[0].signatureValid);
        EXPECT_FALSE(reports[0].coversWholeFile);
        EXPECT_TRUE(reports[1].contentIntact && reports[1].signatureValid && reports[1].coversWholeFile);
        // The new field takes the next free number after poppler's Signature1.
        EXPECT_EQ(reports[1].name, "Signature2");
        verdicts::expectAgreement(dir, both, reports);
    }
}

}  // namespace
}  // namespace velmora::verifybench
