// The labelled certificate details of a verification report, against python3-cryptography's and
// openssl's reading of certificates made by the openssl command line.
#include "signing/Validator.hpp"

#include "CertificatePeers.hpp"
#include "core/DER.hpp"

#include <gtest/gtest.h>

namespace velmora {
namespace {

using test::TempDir;
namespace certs = test::certs;

using Details = std::map<std::string, std::string>;

// Looks up a label without adding it and without throwing. An absent label becomes the text
// "(missing)", so a comparison in a test fails with a readable message instead of ending the run,
// and EXPECT_NE against "(missing)" serves as a test for presence.
std::string at(const Details& d, const std::string& key) {
    const auto it = d.find(key);
    return it == d.end() ? "(missing)" : it->second;
}

// The facts both readers give: serial, fingerprint, key size, algorithm, validity, key usage,
// authority information access, CRL addresses, key identifiers and the hex of opaque extensions.
void expectAgreesWithCryptography(const std::filesystem::path& der, const Details& d) {
    const nlohmann::json facts = certs::cryptographyFacts(der);
    // ASSERT leaves only this helper, not the test that called it. When the peer gives no object,
    // the comparisons below are skipped and the caller carries on with its own expectations.
    ASSERT_TRUE(facts.is_object());
    EXPECT_EQ(at(d, "Serial number"), facts["serial"].get<std::string>());
    EXPECT_EQ(at(d, "SHA-256 fingerprint"), facts["fingerprint"].get<std::string>());
    // The expected text is always spelled with "RSA", so only certificates with RSA keys may be
    // passed to this helper.
    EXPECT_EQ(at(d, "Public key"), "RSA " + std::to_string(facts["keyBits"].get<int>()) + " bits");
    const std::string algorithm = facts["algorithm"];
    // Only the SHA-256 with RSA identifier has a readable name here. Another algorithm is expected
    // as its dotted number, which is why the SHA-1 case further down expects 1.2.840.113549.1.1.5.
    EXPECT_EQ(at(d, "Certificate signature algorithm"),
              algorithm == "1.2.840.113549.1.1.11" ? "SHA-256 with RSA" : algorithm);
    // The peer's raw date goes through the validator's own readableDate before the comparison.
    // This proves that the right moment was read from the certificate, but it does not check the
    // date format independently.
    EXPECT_EQ(at(d, "Valid from"), Validator::readableDate(facts["notBefore"].get<std::string>()));
    EXPECT_EQ(at(d, "Valid until"), Validator::readableDate(facts["notAfter"].get<std::string>()));
    const std::pair<const char*, const char*> optional[] = {
        {"keyUsage", "Key usage"},
        {"OCSP responder", "OCSP responder"},
        {"Issuer certificate URL", "Issuer certificate URL"},
        {"crl", "Revocation lists"},
        {"ski", "Subject key identifier"},
        {"aki", "Authority key identifier"},
    };
    // Both directions count: a fact the peer found must appear under its label with the same text,
    // and a fact the peer did not find must leave no entry at all. A label that turns up without
    // its extension therefore fails too.
    for (const auto& [fact, label] : optional) {
        if (facts.contains(fact)) {
            EXPECT_EQ(at(d, label), facts[fact].get<std::string>()) << label;
        } else {
            EXPECT_EQ(d.count(label), 0u) << label;
        }
    }
    // These are basic constraints and extended key usage, which are compared by extension number.
    // Unlike the loop above, nothing is checked when the peer does not list them.
    for (const char* opaque : {"2.5.29.19", "2.5.29.37"}) {
        if (facts["extensions"].contains(opaque)) {
            EXPECT_EQ(at(d, std::string("Extension ") + opaque), facts["extensions"][opaque].get<std::string>());
        }
    }
}

TEST(ValidatorCertificateDetails, TestPKIHolder) {
    const auto der = test::cms::pki("holder.der");
    const Details d = Validator::certificateDetails(test::readFile(der));
    expectAgreesWithCryptography(der, d);
    // From here on the values are written out, so they hold even if both readers were to agree on
    // a wrong reading. The separator in the labels is a middle dot with a space on each side.
    EXPECT_EQ(at(d, "Subject \u00B7 Personal identifier"), "2000101000017");
    EXPECT_EQ(at(d, "Subject \u00B7 Name"), "ANA TESTOVA");
    EXPECT_EQ(at(d, "Subject \u00B7 Surname"), "TESTOVA");
    EXPECT_EQ(at(d, "Subject \u00B7 Given names"), "ANA");
    EXPECT_EQ(at(d, "Subject \u00B7 Country"), "XT");
    EXPECT_EQ(at(d, "Key usage"), "Digital signature, Content commitment");
    EXPECT_EQ(at(d, "Public key"), "RSA 2048 bits");
    EXPECT_EQ(at(d, "Certificate signature algorithm"), "SHA-256 with RSA");
    EXPECT_NE(at(d, "Issuer \u00B7 Name"), "(missing)");
}

TEST(ValidatorCertificateDetails, KeysDigestsAndExtensions) {
    TempDir dir;
    // One CA signs each request of this test, which is why the issuer's organization can be
    // checked with a single fixed text inside the loop.
    const auto ca = certs::throwAwayCA(dir);
    // QC statements: the compliance statement and the QSCD statement (0.4.0.1862.1.4).
    const std::string qc =
        "30143008060604008E46010130080606"
        "04008E460104";
    // An IA5String 10 levels deep (collected) and 25 levels deep (beyond the limit).
    auto nested = [](int levels) {
        // Builds from the inside out: the text element comes first, then each round wraps the
        // result in one more SEQUENCE. nested(10) is thus ten sequences around one IA5String. The
        // result is hex because openssl's DER: extension syntax takes hex.
        Bytes v = DER::encodeTLV(0x16, bytesOf("deep text"));
        for (int i = 0; i < levels; ++i) v = DER::encodeTLV(0x30, v);
        return test::hex(v);
    };
    struct Case {
        certs::Request request;
        Details expected;  // entries beyond what python3-cryptography reads
    };
    // Repeated subject fields are joined with "; ", while several addresses or statements under
    // one label are separated by line breaks. The text 25 levels deep is expected as the hex of
    // the whole extension instead. The directory name is not part of the alternative names
    // expected here, nor is the notice text part of its policy's entry, and a policy without an
    // address shows its own number.
    const Case cases[] = {
        {{"sha1-2047", "/C=XT/OU=First/OU=Second/CN=Two Units", 2047, "sha1", {}, ""},
         {{"Certificate signature algorithm", "1.2.840.113549.1.1.5"},
          {"Public key", "RSA 2047 bits"},
          {"Subject \u00B7 Department", "First; Second"},
          {"Subject \u00B7 Name", "Two Units"}}},
        {{"ca-usage",
          "/C=XT/O=Org/CN=Usage",
          2048,
          "sha256",
          {"keyUsage=critical,keyCertSign,cRLSign", "basicConstraints=critical,CA:TRUE",
           "extendedKeyUsage=emailProtection,clientAuth"},
          ""},
         {{"Key usage", "Certificate signing, CRL signing"}}},
        {{"addresses",
          "/C=XT/CN=Addresses",
          2048,
          "sha256",
          {"authorityInfoAccess=OCSP;URI:http://127.0.0.1:1/ocsp,caIssuers;URI:http://127.0.0.1:1/ca.der",
           "crlDistributionPoints=URI:http://127.0.0.1:1/a.crl,URI:http://127.0.0.1:1/b.crl",
           "1.3.6.1.5.5.7.1.3=DER:" + qc, "1.2.3.4.5=DER:" + nested(25), "1.2.3.4.6=DER:" + nested(10)},
          ""},
         {{"Qualified certificate statements", "QC compliance declaration (0.4.0.1862.1.1)\n0.4.0.1862.1.4"},
          {"Extension 1.2.3.4.5", nested(25)},
          {"Extension 1.2.3.4.6", "deep text"},
          {"Revocation lists", "http://127.0.0.1:1/a.crl\nhttp://127.0.0.1:1/b.crl"}}},
        {{"names-and-policies",
          "/C=XT/CN=Policies",
          2048,
          "sha256",
          {},
          "subjectAltName = email:ana@example.test,dirName:dir\n"
          "certificatePolicies = @policy,1.2.3.5\n"
          "[dir]\nCN = UTF8:Directory Name\nO = Example\n"
          "[policy]\npolicyIdentifier = 1.2.3.4\nCPS.1 = \"http://127.0.0.1:1/cps\"\n"
          "userNotice.1 = @notice\n[notice]\nexplicitText = \"UTF8:Notice text\"\n"},
         {{"Alternative names", "ana@example.test"},
          {"Certificate policy 1.2.3.4", "http://127.0.0.1:1/cps"},
          {"Certificate policy 1.2.3.5", "1.2.3.5"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.request.name);
        const auto issued = certs::issue(dir, ca, c.request);
        const Details d = Validator::certificateDetails(test::readFile(issued.der));
        expectAgreesWithCryptography(issued.der, d);
        for (const auto& [label, value] : c.expected) EXPECT_EQ(at(d, label), value) << label;
        EXPECT_EQ(at(d, "Issuer \u00B7 Organization"), "Throw-away test CA");
    }
    // openssl's own words for the odd key and digest.
    const auto text = test::runChecked({"openssl", "x509", "-in", (dir / "sha1-2047.pem").string(), "-noout", "-text"});
    EXPECT_NE(text.out.find("Public-Key: (2047 bit)"), std::string::npos);
    EXPECT_NE(text.out.find("Signature Algorithm: sha1WithRSAEncryption"), std::string::npos);
}

TEST(ValidatorCertificateDetails, UnreadableInputGivesNothing) {
    const Bytes holder = test::readFile(test::cms::pki("holder.der"));
    EXPECT_TRUE(Validator::certificateDetails({}).empty());
    // A lone tag byte with no length after it. The next line drops the last byte of a real
    // certificate, so that the outer length promises one byte more than there is.
    EXPECT_TRUE(Validator::certificateDetails(Bytes{0x30}).empty());
    EXPECT_TRUE(Validator::certificateDetails(Bytes(holder.begin(), holder.end() - 1)).empty());
    // A certificate followed by others: the first one's details only.
    Bytes set = holder;
    append(set, test::readFile(test::cms::pki("signing-ca.der")));
    EXPECT_EQ(Validator::certificateDetails(set), Validator::certificateDetails(holder));
    // Every cut of the TBSCertificate's inner lengths stays inside the bytes and gives valid text.
    for (std::size_t i = 4; i < 120; ++i) {
        // Starts from a fresh copy each round, so exactly one byte differs at a time; XOR with a
        // nonzero value guarantees a change. Beginning at index 4 leaves the outer tag and its
        // length bytes whole, so the damage reaches the inner elements. No particular details are
        // expected, only that the call returns and no label is empty.
        Bytes damaged = holder;
        damaged[i] ^= 0x5A;
        for (const auto& [label, value] : Validator::certificateDetails(damaged)) {
            EXPECT_FALSE(label.empty());
            (void)value;
        }
    }
}

TEST(ValidatorCertificateDetails, ElementReaders) {
    // The length 8 covers an INTEGER of three bytes and an OCTET STRING of five, headers included.
    // The children come back as tag and content without those headers.
    const Bytes seq = {0x30, 0x08, 0x02, 0x01, 0x05, 0x04, 0x03, 0x01, 0x02, 0x03};
    const auto children = Validator::derChildren(seq);
    ASSERT_EQ(children.size(), 2u);
    EXPECT_EQ(children[0], (std::pair<std::uint8_t, Bytes>{0x02, {0x05}}));
    EXPECT_EQ(children[1], (std::pair<std::uint8_t, Bytes>{0x04, {0x01, 0x02, 0x03}}));
    // A child that runs past the end stops the list; an element longer than the bytes has none.
    EXPECT_EQ(Validator::derChildren(Bytes{0x30, 0x05, 0x02, 0x01, 0x05, 0x04, 0x09}).size(), 1u);
    // The sequence claims nine bytes of content but only three follow, so not even the complete
    // INTEGER inside is returned.
    EXPECT_TRUE(Validator::derChildren(Bytes{0x30, 0x09, 0x02, 0x01, 0x05}).empty());
    // A content of 200 bytes is above 127 and needs the long length form: one tag byte, two length
    // bytes and the content make 203.
    EXPECT_EQ(Validator::wrapSequence(Bytes(200, 0)).size(), 203u);
    Bytes texts = DER::encodeTLV(0x86, bytesOf("http://a"));
    append(texts, DER::encodeTLV(0x0C, bytesOf("not collected")));
    // 0xFF can never occur in UTF-8, so the reader has to put the replacement character U+FFFD in
    // its place. The UTF8String added before it must be left out although its text is readable.
    append(texts, DER::encodeTLV(0x81, Bytes{'a', 0xFF}));
    EXPECT_EQ(Validator::collectStrings(DER::encodeTLV(0x30, texts)),
              (std::vector<std::string>{"http://a", "a\uFFFD"}));
}

}  // namespace
}  // namespace velmora
