/*
 * Checks the parser that takes the serial number, issuer, subject and public key bits out of a DER
 * certificate. Most cases start from a tiny certificate put together from named pieces: a test
 * changes one piece, and the enclosing lengths are worked out again, so only the intended defect
 * is left. Where the length itself is the defect, the bytes are written by hand. Malformed input
 * is judged by the exact error text, which shows which check refused it. The last test compares
 * the parser with certificates written and read by Python libraries.
 */
#include "signing/CertFields.hpp"

#include "core/CardError.hpp"
#include "core/DER.hpp"
#include "Support/TestSupport.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>

using namespace velmora;

namespace {

// Gives the text of the CardError, or a marker that equals no expected message, so a malformed
// certificate that is accepted shows up as a mismatch.
std::string failureOf(ByteView der) {
    try {
        CertFields::parse(der);
        return "<parsed>";
    } catch (const CardError& e) {
        return e.text();
    }
}

// Taking Bytes lets the cases write contents as brace lists. The length is computed here, so a
// nested piece can change size freely.
Bytes tlv(std::uint8_t tag, const Bytes& content) { return DER::encodeTLV(tag, content); }

Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) append(out, p);
    return out;
}

// The pieces of a small, structurally complete certificate that the cases below bend.
struct Shape {
    // The explicit version field: INTEGER 2 inside context tag 0, which stands for version 3.
    Bytes version = tlv(0xA0, {0x02, 0x01, 0x02});
    // The value 128. Its leading 00 keeps the INTEGER positive, and it would be lost if the parser
    // decoded the number and encoded it again.
    Bytes serial = {0x02, 0x02, 0x00, 0x80};
    Bytes algorithm = tlv(0x30, {0x06, 0x01, 0x2A});
    // A name with the single attribute I; the subject below has S instead, so mixing up the two
    // fields would be noticed.
    Bytes issuer = tlv(0x30, tlv(0x31, tlv(0x30, {0x06, 0x03, 0x55, 0x04, 0x03, 0x0C, 0x01, 'I'})));
    // Empty, since no test here looks at the dates; the element only has to be there to be stepped
    // over.
    Bytes validity = tlv(0x30, {});
    Bytes subject = tlv(0x30, tlv(0x31, tlv(0x30, {0x06, 0x03, 0x55, 0x04, 0x03, 0x0C, 0x01, 'S'})));
    // Kept without its outer SEQUENCE so that cases can bend the inside. In the BIT STRING, 00 is
    // the number of unused bits and 04 AB is the key.
    Bytes spkiContent = cat({tlv(0x30, {0x06, 0x01, 0x2A}), tlv(0x03, {0x00, 0x04, 0xAB})});
    Bytes extensions = tlv(0xA3, {});
    // The signature algorithm and signature, which follow the TBSCertificate within the outer
    // SEQUENCE.
    Bytes trailer = cat({tlv(0x30, {0x06, 0x01, 0x2A}), tlv(0x03, {0x00, 0x01})});

    // The key info gets its SEQUENCE header here, after any change to spkiContent, so its length
    // stays right.
    Bytes tbsContent() const {
        return cat({version, serial, algorithm, issuer, validity, subject, tlv(0x30, spkiContent), extensions});
    }
    Bytes der() const { return tlv(0x30, cat({tlv(0x30, tbsContent()), trailer})); }
};

}  // namespace

TEST(CertFields, SmallCertificate) {
    const Shape s;
    const CertFields f = CertFields::parse(s.der());
    EXPECT_EQ(f.serialTLV, s.serial);  // leading 00 kept: copied, not re-encoded
    EXPECT_EQ(f.issuerDER, s.issuer);
    EXPECT_EQ(f.subjectDER, s.subject);
    // The count of unused bits in front of the key is not part of the result.
    EXPECT_EQ(f.publicKeyBits, (Bytes{0x04, 0xAB}));
}

TEST(CertFields, VersionOneHasTheSerialFirst) {
    Shape s;
    // Version 1 is the default and is left out of the encoding, so the TBSCertificate opens with
    // the serial. Extensions go too, as they exist only in version 3. Emptied pieces add nothing
    // when joined.
    s.version.clear();
    s.extensions.clear();
    EXPECT_EQ(CertFields::parse(s.der()).serialTLV, s.serial);
}

TEST(CertFields, MalformedCertificates) {
    struct Case {
        const char* what;
        Bytes der;
        const char* message;
    };
    std::vector<Case> cases;
    // Each case bends a fresh Shape, so changes do not add up from one case to the next.
    auto bent = [&](const char* what, auto change, const char* message) {
        Shape s;
        change(s);
        cases.push_back({what, s.der(), message});
    };
    cases.push_back({"not DER, first byte not a SEQUENCE", bytesOf("hello"), "Invalid certificate"});
    cases.push_back({"one byte", {0x30}, "DER truncated"});
    // Five content bytes are claimed and two are there.
    cases.push_back({"outer length past the end", {0x30, 0x05, 0x30, 0x00}, "DER truncated payload"});
    cases.push_back({"indefinite length", {0x30, 0x80, 0x30, 0x00, 0x00, 0x00}, "DER length"});
    // The contents are intact; only the tag of the TBSCertificate is wrong.
    cases.push_back({"TBS not a SEQUENCE", tlv(0x30, tlv(0x31, Shape().tbsContent())), "Invalid certificate body"});
    {
        // The TBSCertificate claims more than the certificate's content (bytes follow in the input).
        Bytes der = {0x30, 0x04, 0x30, 0x06, 0x02, 0x01, 0x01, 0x30, 0x00, 0x00};
        // The outer content is four bytes, leaving two after the inner header, which claims six.
        // Six bytes do follow in the input, so a check against the end of the input would pass;
        // the limit must be the end of the certificate's content.
        cases.push_back({"TBS longer than the certificate", der, "Invalid certificate body"});
    }
    bent(
        "serial not an INTEGER",
        [](Shape& s) {
            s.serial = {0x04, 0x01, 0x01};
        },
        "Invalid certificate serial");
    bent(
        "no serial after the version", [](Shape& s) { s.serial = tlv(0x30, {}); }, "Invalid certificate serial");
    // Only the tag byte is replaced, so length and content still fit.
    bent(
        "issuer not a SEQUENCE", [](Shape& s) { s.issuer[0] = 0x31; }, "Invalid certificate issuer");
    bent(
        "subject not a SEQUENCE", [](Shape& s) { s.subject[0] = 0x31; }, "Invalid certificate subject");
    {
        Shape s;
        // Joined by hand because tbsContent puts the key info under 0x30 in each case.
        const Bytes tbs =
            cat({s.version, s.serial, s.algorithm, s.issuer, s.validity, s.subject, tlv(0x31, s.spkiContent)});
        cases.push_back(
            {"key info not a SEQUENCE", tlv(0x30, cat({tlv(0x30, tbs), s.trailer})), "Invalid certificate key"});
    }
    bent(
        "key info with only the algorithm",
        [](Shape& s) {
            s.spkiContent = tlv(0x30, {0x06, 0x01, 0x2A});
        },
        "Missing public key");
    bent(
        "key not a BIT STRING",
        [](Shape& s) {
            s.spkiContent = cat({tlv(0x30, {0x06, 0x01, 0x2A}), tlv(0x04, {0x00, 0x04})});
        },
        "SPKI bit string");
    bent(
        "key BIT STRING of one byte",
        [](Shape& s) {
            // Only the count of unused bits, with no key after it.
            s.spkiContent = cat({tlv(0x30, {0x06, 0x01, 0x2A}), tlv(0x03, {0x00})});
        },
        "SPKI bit string");
    {
        // Field lengths that reach past the TBSCertificate into the signature that follows.
        Shape s;
        // The header claims 16 bytes for the key info but only 10 follow in the TBSCertificate.
        const Bytes tbsContent =
            cat({s.version, s.serial, s.algorithm, s.issuer, s.validity, s.subject, {0x30, 0x10}, s.spkiContent});
        // The trailer and 16 zero bytes provide enough input for the false length, so the field
        // can only be refused by comparing it with the end of the TBSCertificate.
        const Bytes spkiLong = tlv(0x30, cat({tlv(0x30, tbsContent), s.trailer, Bytes(16, 0)}));
        cases.push_back({"key info past the TBS", spkiLong, "Truncated certificate field"});
        // The serial claims 32 bytes and has one; the 40 zeros after the TBSCertificate would
        // cover the gap.
        const Bytes serialLong = tlv(0x30, cat({tlv(0x30, cat({s.version, {0x02, 0x20, 0x01}})), Bytes(40, 0)}));
        cases.push_back({"serial past the TBS", serialLong, "Truncated certificate field"});
        const Bytes versionLong = tlv(0x30, cat({tlv(0x30, {0xA0, 0x10, 0x02, 0x01, 0x02}), Bytes(40, 0)}));
        cases.push_back({"version past the TBS", versionLong, "Truncated certificate field"});
    }
    {
        // The key element leaves the key info but stays inside the TBS.
        Shape s;
        // The BIT STRING claims five bytes but the key info ends after two. The five bytes added
        // to the TBSCertificate below keep the false length inside it, so this tests the limit of
        // the key info alone.
        s.spkiContent = cat({tlv(0x30, {0x06, 0x01, 0x2A}), {0x03, 0x05, 0x00, 0x04}});
        const Bytes tbs = cat({s.version,
                               s.serial,
                               s.algorithm,
                               s.issuer,
                               s.validity,
                               s.subject,
                               tlv(0x30, s.spkiContent),
                               {0x01, 0x02, 0x03, 0x04, 0x05}});
        cases.push_back({"key past its key info", tlv(0x30, cat({tlv(0x30, tbs), s.trailer})), "SPKI bit string"});
    }
    {
        Shape s;
        // Nothing follows the issuer, not even a signature, so the parser runs out of input when
        // it looks for the next element.
        const Bytes tbs = cat({s.version, s.serial, s.algorithm, s.issuer});
        cases.push_back({"TBS ends after the issuer", tlv(0x30, cat({tlv(0x30, tbs)})), "DER truncated"});
    }
    for (const Case& c : cases) EXPECT_EQ(failureOf(c.der), c.message) << c.what;
}

TEST(CertFields, ResultOwnsItsBytes) {
    Bytes der = Shape().der();
    const CertFields f = CertFields::parse(der);
    // Wiping the input would show through in the result if the fields were views into it and not
    // copies.
    std::fill(der.begin(), der.end(), 0);
    EXPECT_EQ(f.subjectDER, Shape().subject);
}

// The verdict comes from python3-cryptography reading certificates it (or asn1crypto, for
// version 1) wrote: serial number, issuer and subject Name encodings, public key.
TEST(CertFields, AgreesWithPythonCryptography) {
    test::TempDir dir;
    // The script writes the certificates and fields.json, which maps each certificate's file stem
    // to the values expected from it.
    test::runChecked({"/usr/bin/python3", test::fixture("certs/make_field_certs.py").string(), dir.path().string()});
    const auto expected = nlohmann::json::parse(test::readText(dir / "fields.json"));
    // Without a minimum, an empty list would let the loop pass without checking anything.
    ASSERT_GE(expected.size(), 6u);
    bool sawVersion1 = false, sawTopBitSerial = false;
    for (const auto& [name, want] : expected.items()) {
        SCOPED_TRACE(name);
        const CertFields f = CertFields::parse(test::readFile(dir / (name + ".der")));
        EXPECT_EQ(test::hex(f.serialTLV), want.at("serial").get<std::string>());
        EXPECT_EQ(test::hex(f.issuerDER), want.at("issuer").get<std::string>());
        EXPECT_EQ(test::hex(f.subjectDER), want.at("subject").get<std::string>());
        EXPECT_EQ(test::hex(f.publicKeyBits), want.at("publicKeyBits").get<std::string>());
        sawVersion1 |= want.at("version") == "v1";
        // Bytes 0 and 1 are tag and length, so this looks for a 00 at the start of the value
        // followed by a byte with its top bit set. The size check comes first and guards both
        // reads.
        sawTopBitSerial |= f.serialTLV.size() > 3 && f.serialTLV[2] == 0x00 && (f.serialTLV[3] & 0x80);
    }
    // These two make sure that the samples really included the special cases, so that a change to
    // the script cannot drop them unnoticed.
    EXPECT_TRUE(sawVersion1);
    EXPECT_TRUE(sawTopBitSerial);
}
