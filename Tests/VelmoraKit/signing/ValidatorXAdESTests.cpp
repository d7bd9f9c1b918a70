// Offline XAdES verification: documents from the signer and from xmlsec1, changed documents, and
// wrapping fixtures in which a second or hidden copy would let a literal reading vouch for content an
// XML reader does not see. xmlsec1 is asked beside the verifier where it can tell.
#include "signing/Validator.hpp"

#include "XAdESPeers.hpp"
#include "core/Base64.hpp"
#include "signing/SigningService.hpp"

#include <gtest/gtest.h>

using namespace velmora;
using namespace velmora::test;
using namespace velmora::test::xades;
using Validator::Report;

namespace {

using Format = XAdESSigner::Format;
using SigType = XAdESSigner::SigType;

// The signer's Ids end in this fixed UUID, as in "Signature-" + U, which lets the tests name exact
// tags when they edit a document as text.
const std::string U = kUUID;

// Each test gets a fresh fixture, and with it its own temporary directory and time zone.
class ValidatorXAdESTest : public ::testing::Test {
protected:
    TempDir dir;
    // Local time is UTC+2, matching the +02:00 in the signing time, so 2025-03-01T14:05:09+02:00
    // is shown as 14:05:09 whatever zone the machine uses.
    ScopedEnv zone{"TZ", "EET-2"};

    // Writes below "in", apart from files that tests put directly into the directory. A second
    // call with the same name replaces the first file.
    fs::path file(const std::string& name, const std::string& content) {
        fs::create_directories(dir / "in");
        writeText(dir / "in" / name, content);
        return dir.path() / "in" / name;
    }
    // Keys are bare file names, because that is how the validator looks up detached files. Two
    // paths with the same file name would share one entry, and the later one would win.
    std::map<std::string, Bytes> filesOf(const std::vector<fs::path>& paths) {
        std::map<std::string, Bytes> m;
        for (const auto& p : paths) m[p.filename().string()] = readFile(p);
        return m;
    }
    // Replaces the first occurrence only. When the text to replace is absent the test is marked as
    // failed and the document comes back unchanged, so a fixture that no longer fits the signer's
    // output cannot pass unnoticed.
    static std::string replaced(std::string text, const std::string& from, const std::string& to) {
        const auto at = text.find(from);
        EXPECT_NE(at, std::string::npos) << from;
        if (at != std::string::npos) text.replace(at, from.size(), to);
        return text;
    }
};

// Expects exactly one report. EXPECT does not stop the test, so an empty list yields a default
// report instead of an access past the end.
Report only(const std::vector<Report>& reports) {
    EXPECT_EQ(reports.size(), 1u);
    return reports.empty() ? Report{} : reports[0];
}

}  // namespace

TEST_F(ValidatorXAdESTest, NotUTF8OrNoSignedInfoGivesNoReport) {
    // The byte 0xFF cannot occur in UTF-8 text, so the input is refused before there is any XML to
    // look at.
    EXPECT_TRUE(Validator::validateXAdES(Bytes{0xFF}, {}).empty());
    EXPECT_TRUE(Validator::validateXAdES(bytesOf("<?xml version=\"1.0\"?><a><b/></a>"), {}).empty());
    EXPECT_TRUE(Validator::validateXAdES(bytesOf("<ds:SignedInfo Id=\"x\">never closed"), {}).empty());
    // A SignatureValue start tag without its ">" before the end tag.
    const Bytes xml = softwareXAdES(dir, {}, Format::bes, SigType::detached);
    std::string text(textOf(xml));
    // Without its ">" the start tag runs on through the Base64 value up to the ">" of the end tag,
    // leaving no value to read. The expected answer is no report at all, not a report with a bad
    // signature.
    text = replaced(text, "<ds:SignatureValue Id=\"SignatureValue-" + U + "\">",
                    "<ds:SignatureValue Id=\"SignatureValue-" + U + "\"");
    EXPECT_TRUE(Validator::validateXAdES(bytesOf(text), {}).empty());
}

TEST_F(ValidatorXAdESTest, OwnDetachedDocumentIsValid) {
    const fs::path f = file("contract.pdf", "%PDF-1.7 the contract");
    const Bytes xml = softwareXAdES(dir, {f}, Format::bes, SigType::detached);
    // Goes in through SigningService::verify, while the tests below call Validator::validateXAdES
    // directly.
    const Report r = only(SigningService::verify(xml, false, filesOf({f})));
    EXPECT_EQ(r.kind, "XAdES");
    EXPECT_EQ(r.name, "Signature-" + U);
    EXPECT_EQ(r.signer, "ANA TESTOVA");
    EXPECT_TRUE(r.contentIntact);
    EXPECT_TRUE(r.signatureValid);
    EXPECT_TRUE(r.chainTrusted);
    EXPECT_TRUE(r.missingDetachedReferences.empty());
    EXPECT_EQ(r.level, "XAdES-BES");
    EXPECT_EQ(r.timestampTime, std::nullopt);
    EXPECT_EQ(r.signingTime, "Mar 1, 2025, 14:05:09");
    // Comparing with details read straight from holder.der shows that the certificate found inside
    // the document is that very one.
    EXPECT_EQ(r.certificateDetails, Validator::certificateDetails(readFile(pki("holder.der"))));
    EXPECT_EQ(r.summary(),
              "Signature-" + U + ": VALID \u2014 ANA TESTOVA, XAdES-BES, signed Mar 1, 2025, 14:05:09, chain trusted");
}

TEST_F(ValidatorXAdESTest, DetachedFilesMissingChangedOrUnderAnotherName) {
    const fs::path a = file("a.txt", "first"), b = file("b.txt", "second");
    const Bytes xml = softwareXAdES(dir, {a, b}, Format::bes, SigType::detached);
    struct Case {
        const char* what;
        std::map<std::string, Bytes> files;
        bool contentIntact;
        std::vector<std::string> missing;
    };
    Bytes changed = readFile(b);
    // Turns the "o" of "second" into "n". The length stays the same, so nothing but the digest can
    // reveal the change.
    changed[3] ^= 0x01;
    // A file counts as missing when no entry has its bare name, so full paths as keys leave both
    // files missing. A changed or swapped file is present under its name: the missing list stays
    // empty and the content is simply not intact.
    const Case cases[] = {
        {"both supplied", filesOf({a, b}), true, {}},
        {"none supplied", {}, false, {"a.txt", "b.txt"}},
        {"one missing", filesOf({b}), false, {"a.txt"}},
        {"keyed by full path", {{a.string(), readFile(a)}, {b.string(), readFile(b)}}, false, {"a.txt", "b.txt"}},
        {"one byte changed", {{"a.txt", readFile(a)}, {"b.txt", changed}}, false, {}},
        {"swapped", {{"a.txt", readFile(b)}, {"b.txt", readFile(a)}}, false, {}},
    };
    for (const Case& c : cases) {
        const Report r = only(Validator::validateXAdES(xml, c.files));
        EXPECT_EQ(r.contentIntact, c.contentIntact) << c.what;
        // The signature covers SignedInfo, which holds the files' digests and not their bytes, so
        // it can be checked with no file at hand.
        EXPECT_TRUE(r.signatureValid) << c.what << ": the signature check does not depend on the files";
        EXPECT_EQ(r.missingDetachedReferences, c.missing) << c.what;
    }
    // Index 4 is the "one byte changed" row, so the position of that row in the table matters.
    const Report modified = only(Validator::validateXAdES(xml, cases[4].files));
    EXPECT_NE(modified.summary().find("INVALID"), std::string::npos);
    EXPECT_NE(modified.summary().find(", content modified!"), std::string::npos);
    const Report missing = only(Validator::validateXAdES(xml, {}));
    EXPECT_NE(missing.summary().find("INCOMPLETE"), std::string::npos);
}

// A missing file leaves everything else checked, so a change to what was supplied or to the signed
// properties is not read as merely incomplete.
TEST_F(ValidatorXAdESTest, MissingFileDoesNotHideOtherChanges) {
    const fs::path a = file("a.txt", "first"), b = file("b.txt", "second");
    const Bytes xml = softwareXAdES(dir, {a, b}, Format::bes, SigType::detached);
    Bytes changed = readFile(b);
    changed[0] ^= 0x01;
    // The signing time stands in the signed properties, whose digest is in SignedInfo. Changing
    // the day breaks that digest but leaves SignedInfo, and so the signature, as they were.
    const Bytes laterTime = bytesOf(replaced(std::string(textOf(xml)), "2025-03-01T14:05:09", "2025-03-02T14:05:09"));
    struct Case {
        const char* what;
        Bytes document;
        std::map<std::string, Bytes> files;
        bool intactApartFromMissing;
        std::vector<std::string> missing;
        const char* status;
    };
    // The rows combine what is missing with what is changed. Missing files alone give INCOMPLETE;
    // any mismatch in a supplied file or in the signing time gives INVALID, even when both files
    // are missing.
    const Case cases[] = {
        {"one missing, the other intact", xml, filesOf({b}), true, {"a.txt"}, ": INCOMPLETE "},
        {"one missing, the other changed", xml, {{"b.txt", changed}}, false, {"a.txt"}, ": INVALID "},
        {"the second missing, the first changed", xml, {{"a.txt", changed}}, false, {"b.txt"}, ": INVALID "},
        {"both missing, signing time changed", laterTime, {}, false, {"a.txt", "b.txt"}, ": INVALID "},
        {"one missing, signing time changed", laterTime, filesOf({a}), false, {"b.txt"}, ": INVALID "},
        {"nothing missing, all intact", xml, filesOf({a, b}), true, {}, ": VALID "},
    };
    for (const Case& c : cases) {
        const Report r = only(Validator::validateXAdES(c.document, c.files));
        // The content is intact when what could be checked matches and no file is missing. In the
        // first row the checked part matches but a.txt is missing, so contentIntact is false while
        // contentIntactApartFromMissing is true.
        EXPECT_EQ(r.contentIntact, c.intactApartFromMissing && c.missing.empty()) << c.what;
        EXPECT_EQ(r.contentIntactApartFromMissing, c.intactApartFromMissing) << c.what;
        EXPECT_EQ(r.contentChanged(), !c.intactApartFromMissing) << c.what;
        EXPECT_EQ(r.missingDetachedReferences, c.missing) << c.what;
        EXPECT_TRUE(r.signatureValid) << c.what << ": the SignedInfo itself is untouched";
        // The status is searched for with its colon and spaces, since a bare "VALID" would also be
        // found inside "INVALID".
        EXPECT_NE(r.summary().find(c.status), std::string::npos) << c.what << ": " << r.summary();
        EXPECT_EQ(r.summary().find(", content modified!") != std::string::npos, !c.intactApartFromMissing) << c.what;
    }
}

TEST_F(ValidatorXAdESTest, EscapedNamesAreLookedUpAsTheyWereGiven) {
    // The name mixes characters that XML must escape in an attribute, a space and a two-byte UTF-8
    // letter. The caller's map uses the plain name, so the validator has to undo the document's
    // escaping before the lookup.
    const std::string name = "a&b \"<c>\" \xC8\x99.txt";
    const fs::path f = file(name, "escaped");
    const Bytes xml = softwareXAdES(dir, {f}, Format::bes, SigType::detached);
    EXPECT_TRUE(only(Validator::validateXAdES(xml, {{name, readFile(f)}})).contentIntact);
    // The list of missing files must carry the plain name too, since it is compared with the names
    // a caller knows.
    EXPECT_EQ(only(Validator::validateXAdES(xml, {})).missingDetachedReferences, std::vector<std::string>{name});
}

TEST_F(ValidatorXAdESTest, EnvelopedDocumentsAndLevels) {
    // The sizes differ on purpose: 3000 bytes, one byte and an empty file, whose digest must match
    // as well.
    const fs::path a = file("a.bin", std::string(3000, 'a')), b = file("b.bin", "b"), c = file("c.bin", "");
    struct Case {
        Format format;
        SigType type;
        DigestAlgorithm digest;
        std::vector<fs::path> files;
        const char* level;
    };
    const Case cases[] = {
        {Format::bes, SigType::enveloping, DigestAlgorithm::sha256, {a}, "XAdES-BES"},
        {Format::t, SigType::enveloping, DigestAlgorithm::sha1, {a, b, c}, "XAdES-T"},
        {Format::c, SigType::enveloping, DigestAlgorithm::sha256, {a, b, c}, "XAdES-C"},
        {Format::t, SigType::detached, DigestAlgorithm::sha1, {a}, "XAdES-T"},
        {Format::c, SigType::detached, DigestAlgorithm::sha1, {a, b}, "XAdES-C"},
    };
    for (const Case& k : cases) {
        const SoftwareSigner who = k.format == Format::c ? SoftwareSigner{"tsa.der", "tsa.key.pem"} : SoftwareSigner{};
        const Bytes xml = softwareXAdES(dir, k.files, k.format, k.type, k.digest, {}, who);
        // Enveloped files travel inside the document, so no files are passed for those rows and a
        // lookup by name would leave the content not intact.
        const Report r = only(Validator::validateXAdES(
            xml, k.type == SigType::detached ? filesOf(k.files) : std::map<std::string, Bytes>{}));
        EXPECT_EQ(r.level, k.level);
        EXPECT_TRUE(r.contentIntact) << k.level;
        EXPECT_TRUE(r.signatureValid) << k.level;
        // For the T and C levels the report holds a fixed text saying that a time-stamp is present
        // but was not checked. It is not a time, so it must not be parsed as one.
        EXPECT_EQ(r.timestampTime,
                  k.format == Format::bes ? std::nullopt : std::optional<std::string>("present (not checked)"));
    }
    // One changed character inside an enveloped file.
    std::string text(textOf(softwareXAdES(dir, {a}, Format::bes, SigType::enveloping)));
    // "YWFh" is Base64 for "aaa" and "YWFi" for "aab", so one character alters one byte of the
    // file. SignedInfo still holds the old digest: the signature stays valid and the content does
    // not match.
    text = replaced(text, "YWFh", "YWFi");
    const Report r = only(Validator::validateXAdES(bytesOf(text), {}));
    EXPECT_FALSE(r.contentIntact);
    EXPECT_TRUE(r.signatureValid);
}

TEST_F(ValidatorXAdESTest, DocumentsSignedByXmlsec1AreValid) {
    // libxml2 writes ">" in an attribute as "&gt;", which Canonical XML does not: a name with ">" in
    // an xmlsec1 document is not in the compact canonical shape, so it is left out here.
    const std::string odd = "odd & <name \"q\" \xC8\x99.txt";
    const fs::path plain = file("plain.txt", "plain"), oddFile = file(odd, "odd"), env = file("env.bin", "enveloped");
    struct Case {
        const char* what;
        std::vector<std::string> options;
        std::map<std::string, Bytes> files;
        const char* level;
    };
    // The files passed to the validator mirror the --file options. Files given with --enveloped
    // are left out of the map because their content is in the document. The last row reaches
    // XAdES-T through its --timestamp option.
    const Case cases[] = {
        {"detached", {"--file", "plain.txt=" + plain.string()}, filesOf({plain}), "XAdES-BES"},
        {"escaped name", {"--file", odd + "=" + oddFile.string()}, filesOf({oddFile}), "XAdES-BES"},
        {"enveloped, SHA-1", {"--enveloped", env.string(), "--digest", "sha1"}, {}, "XAdES-BES"},
        {"both and a time-stamp",
         {"--file", "plain.txt=" + plain.string(), "--enveloped", env.string(), "--timestamp", "3003020101"},
         filesOf({plain}),
         "XAdES-T"},
    };
    for (const Case& c : cases) {
        const Bytes xml = xmlsecSigned(dir, c.options);
        // Canonical XML writes an empty element as a start and an end tag, so "<a/>" has to be
        // read as "<a></a>" before digesting. The assertion makes sure the document really
        // contains the short form; without it the case would not exercise that step.
        ASSERT_NE(std::string(textOf(xml)).find("/>"), std::string::npos)
            << "empty-element tags as xmlsec1 writes them";
        const Report r = only(Validator::validateXAdES(xml, c.files));
        EXPECT_TRUE(r.contentIntact) << c.what;
        EXPECT_TRUE(r.signatureValid) << c.what;
        EXPECT_TRUE(r.chainTrusted) << c.what;
        EXPECT_EQ(r.level, c.level) << c.what;
        EXPECT_EQ(r.signer, "ANA TESTOVA");
    }
}

TEST_F(ValidatorXAdESTest, ReindentedOrWrappedDocuments) {
    const fs::path f = file("f.txt", "content");
    const Bytes xml = softwareXAdES(dir, {f}, Format::bes, SigType::detached);
    writeFile(dir / "compact.xml", xml);
    // Indenting adds white space between elements, and Canonical XML keeps such text. SignedInfo
    // and the referenced parts therefore have other bytes than those signed, and both checks fail
    // although a report is still given.
    const Bytes indented = bytesOf(runChecked({"xmllint", "--format", (dir / "compact.xml").string()}).out);
    const Report r = only(Validator::validateXAdES(indented, filesOf({f})));
    EXPECT_FALSE(r.contentIntact);
    EXPECT_FALSE(r.signatureValid);

    // Signature value and certificate in lines of 64 or 76 characters read as one line.
    for (const std::size_t width : {64u, 76u}) {
        std::string text(textOf(xml));
        for (const std::string& tag :
             {"ds:SignatureValue Id=\"SignatureValue-" + U + "\"", std::string("ds:X509Certificate")}) {
            // The 2 stands for the "<" and ">" around the tag text, so start is the first
            // character of the value. Positions are looked up again for each tag, because wrapping
            // the first value moves everything after it.
            const std::size_t start = text.find("<" + tag + ">") + tag.size() + 2;
            const std::size_t end = text.find("<", start);
            std::string value = text.substr(start, end - start), wrapped = "\n";
            // A value of 200 characters at width 64 becomes three lines of 64 and one of 8. The
            // text opens with a line feed and each line ends with CR LF, so white space before,
            // inside and after the value is covered.
            for (std::size_t i = 0; i < value.size(); i += width) wrapped += value.substr(i, width) + "\r\n";
            text.replace(start, end - start, wrapped);
        }
        const Report w = only(Validator::validateXAdES(bytesOf(text), filesOf({f})));
        EXPECT_TRUE(w.contentIntact) << width;
        EXPECT_TRUE(w.signatureValid) << width;
    }
}

TEST_F(ValidatorXAdESTest, MissingPropertiesOrSigningTime) {
    const Bytes xml = softwareXAdES(dir, {}, Format::bes, SigType::detached);
    const std::string text(textOf(xml));
    const std::string noTime = replaced(text, "<xades:SigningTime>2025-03-01T14:05:09+02:00</xades:SigningTime>", "");
    // A missing signing time gives the placeholder "-" and not empty text, and the document still
    // gets its report.
    EXPECT_EQ(only(Validator::validateXAdES(bytesOf(noTime), {})).signingTime, "-");
    // 25 is the length of "</xades:SignedProperties>", so the cut takes out the whole element with
    // its end tag.
    const auto begin = text.find("<xades:SignedProperties"), end = text.find("</xades:SignedProperties>") + 25;
    const std::string noProperties = text.substr(0, begin) + text.substr(end);
    // SignedInfo still refers to the removed properties, so that reference cannot be satisfied and
    // the content is not intact. The signature over SignedInfo is unaffected.
    const Report r = only(Validator::validateXAdES(bytesOf(noProperties), {}));
    EXPECT_FALSE(r.contentIntact);
    EXPECT_TRUE(r.signatureValid);
    // No readable certificate: no signature check, "?" as signer.
    const std::string noCertificate = replaced(text, "<ds:X509Certificate>MII", "<ds:X509Certificate>!II");
    // "!" is not in the Base64 alphabet, so the certificate cannot be decoded. Without it there is
    // no key to check the signature with and no chain to follow, and both flags must be false
    // instead of keeping some earlier result.
    const Report n = only(Validator::validateXAdES(bytesOf(noCertificate), {}));
    EXPECT_FALSE(n.signatureValid);
    EXPECT_FALSE(n.chainTrusted);
    EXPECT_EQ(n.signer, "?");
    EXPECT_TRUE(n.certificateDetails.empty());
}

TEST_F(ValidatorXAdESTest, TheSignatureMethodChoosesTheDigest) {
    // The digest is read from the document's SignatureMethod and not assumed, so a SHA-1 signature
    // has to verify without the caller naming the algorithm.
    const Bytes xml = softwareXAdES(dir, {}, Format::bes, SigType::detached, DigestAlgorithm::sha1);
    EXPECT_TRUE(only(Validator::validateXAdES(xml, {})).signatureValid);
    // The same SHA-1 signature read as SHA-256 does not verify.
    const std::string text = replaced(std::string(textOf(xml)), "http://www.w3.org/2000/09/xmldsig#rsa-sha1",
                                      "http://www.w3.org/2001/04/xmldsig-more#rsa-sha256");
    EXPECT_FALSE(only(Validator::validateXAdES(bytesOf(text), {})).signatureValid);
}

// Each fixture keeps the signature valid (or signs the changed SignedInfo again) while a literal
// reading would check one thing and an XML reader see another. Each makes the content not intact.
TEST_F(ValidatorXAdESTest, WrappingFixturesAreNotIntact) {
    // Both files have the same content and therefore the same digest. A reader that runs past one
    // file's reference into the next would find a value that fits, so only the check of the
    // reference's bounds can tell.
    const fs::path f = file("f.txt", "signed content"), g = file("g.txt", "signed content");
    const std::string detached(textOf(softwareXAdES(dir, {f}, Format::bes, SigType::detached)));
    const std::string twoSame(textOf(softwareXAdES(dir, {f, g}, Format::bes, SigType::detached)));
    const std::string enveloped(textOf(softwareXAdES(dir, {f}, Format::bes, SigType::enveloping)));
    // Takes the enveloped file's object from its start tag up to the closing tag of the signature,
    // as one piece that can be moved or copied.
    const std::string object =
        enveloped.substr(enveloped.find("<ds:Object Encoding"),
                         enveloped.find("</ds:Signature>") - enveloped.find("<ds:Object Encoding"));
    // Stands in for the signed file's Base64 text. If a fixture were accepted, a reader of the
    // document would get this content under a valid signature.
    const std::string evil = base64Encode(bytesOf("content the signer never saw"));
    // 16 is the length of "</ds:SignedInfo>", so the copy includes its end tag.
    const std::string signedInfo = detached.substr(
        detached.find("<ds:SignedInfo"), detached.find("</ds:SignedInfo>") + 16 - detached.find("<ds:SignedInfo"));
    // The first file's reference without its end tag. The cut below keeps the part from
    // DigestMethod on, which one fixture removes and another reuses.
    const std::string fileReference =
        twoSame.substr(twoSame.find("<ds:Reference Id=\"SignedFile"),
                       twoSame.find("</ds:Reference>", twoSame.find("<ds:Reference Id=\"SignedFile")) -
                           twoSame.find("<ds:Reference Id=\"SignedFile"));
    const std::string fileDigest = fileReference.substr(fileReference.find("<ds:DigestMethod"));
    // Has to match the signer's start tag character for character; otherwise replaced reports the
    // mismatch.
    const std::string reference = "<ds:Reference Id=\"SignedFile-Reference-" + U + "-f.txt\" URI=\"file:/f.txt\">";

    struct Case {
        const char* what;
        std::string document;
        // False for one row, in which an end tag is put inside SignedInfo and the document is not
        // signed again. The other rows leave SignedInfo as it was or sign the changed one anew, so
        // their signature holds and the content check must refuse them by itself.
        bool signatureValid;
    };
    // The fixtures fall into groups: duplicate or hidden objects, constructs such as a document
    // type or CDATA, references that are wrong, incomplete, transformed or repeated, and documents
    // that are not well-formed. A repeated reference is refused even though both copies carry the
    // right digest, and a document type is refused even though its entity is not used.
    const std::vector<Case> cases = {
        {"a comment holding the signed copy of the object, a changed object after it",
         replaced(enveloped, object,
                  "<!--" + object + "-->" + object.substr(0, object.find('>') + 1) + evil + "</ds:Object>"),
         true},
        {"the signed object's attributes reordered ahead of it, carrying the same Id",
         replaced(enveloped, object,
                  "<ds:Object Id=\"FileObject-" + U + "\" Encoding=\"UTF-8\">" + evil + "</ds:Object>" + object),
         true},
        {"a second object with the referenced Id after it",
         replaced(enveloped, "</ds:Signature>",
                  "<ds:Object Id='FileObject-" + U + "'>" + evil + "</ds:Object></ds:Signature>"),
         true},
        {"a second SignedInfo in an object",
         replaced(detached, "</ds:Signature>", "<ds:Object>" + signedInfo + "</ds:Object></ds:Signature>"), true},
        {"a document type declaring an entity",
         replaced(detached, "?><ds:Signature", "?><!DOCTYPE ds:Signature [<!ENTITY e \"evil\">]><ds:Signature"), true},
        {"CDATA", replaced(detached, "</ds:Signature>", "<ds:Object><![CDATA[x]]></ds:Object></ds:Signature>"), true},
        {"an extra signed reference with a wrong digest",
         std::string(textOf(resigned(
             dir,
             replaced(detached, "</ds:SignedInfo>",
                      "<ds:Reference URI=\"#KeyInfo-" + U +
                          "\"><ds:DigestMethod "
                          "Algorithm=\"http://www.w3.org/2001/04/xmlenc#sha256\"></"
                          "ds:DigestMethod><ds:DigestValue>AAAA</ds:DigestValue></ds:Reference></ds:SignedInfo>")))),
         true},
        {"a signed reference without URI",
         std::string(textOf(resigned(
             dir, replaced(detached, "</ds:SignedInfo>",
                           "<ds:Reference><ds:DigestMethod "
                           "Algorithm=\"http://www.w3.org/2001/04/xmlenc#sha256\"></"
                           "ds:DigestMethod><ds:DigestValue>AAAA</ds:DigestValue></ds:Reference></ds:SignedInfo>")))),
         true},
        {"a signed reference with transforms",
         std::string(textOf(resigned(
             dir,
             replaced(detached, reference,
                      reference +
                          "<ds:Transforms><ds:Transform "
                          "Algorithm=\"http://www.w3.org/2000/09/xmldsig#base64\"></ds:Transform></ds:Transforms>")))),
         true},
        {"a signed reference whose digest is read from the next one",
         std::string(textOf(resigned(dir, replaced(twoSame, fileDigest, "")))), true},
        {"a file reference named twice",
         std::string(textOf(resigned(dir, replaced(detached, "</ds:SignedInfo>",
                                                   "<ds:Reference Id=\"Second\" URI=\"file:/f.txt\">" + fileDigest +
                                                       "</ds:Reference></ds:SignedInfo>")))),
         true},
        // An XML reader refuses each of these documents outright.
        {"a start tag broken into text, its end tag left",
         replaced(enveloped, "<xades:QualifyingProperties", "Axades:QualifyingProperties"), true},
        {"an end tag that closes another element",
         replaced(detached, "</ds:SignedInfo>", "</ds:Signature></ds:SignedInfo>"), false},
        {"a second root after the signature", detached + "<ds:Signature></ds:Signature>", true},
        {"the root left open", replaced(detached, "</ds:Signature>", ""), true},
    };
    for (const Case& c : cases) {
        // Both files are supplied for every row, so a result of not intact cannot come from a
        // missing file.
        const std::map<std::string, Bytes> files = {{"f.txt", readFile(f)}, {"g.txt", readFile(g)}};
        const Report r = only(Validator::validateXAdES(bytesOf(c.document), files));
        EXPECT_FALSE(r.contentIntact) << c.what;
        EXPECT_EQ(r.signatureValid, c.signatureValid) << c.what;
    }
    // The originals are intact, and xmlsec1 checks the reference the verifier refuses to skip.
    EXPECT_TRUE(only(Validator::validateXAdES(bytesOf(enveloped), {})).contentIntact);
    EXPECT_TRUE(only(Validator::validateXAdES(bytesOf(twoSame), {{"f.txt", readFile(f)}, {"g.txt", readFile(g)}}))
                    .contentIntact);
    // Index 6 is the row with the extra reference and its wrong digest, so that row must keep its
    // place. xmlsec1 finds the document's two original references good and the third bad.
    const XmlsecVerdict v = xmlsec1Verify(dir, bytesOf(cases[6].document), {{"f.txt", f}});
    EXPECT_FALSE(v.verified);
    EXPECT_EQ(v.referencesOK, 2);
    EXPECT_EQ(v.references, 3);
}

TEST_F(ValidatorXAdESTest, ReferenceHelpersReadInsideTheirReference) {
    // The reference for file:/b is left empty between two complete ones, so a search that leaves
    // its own reference would pick up a digest belonging to the next.
    const std::string si =
        "<ds:SignedInfo><ds:Reference URI=\"file:/a\"><ds:DigestMethod Algorithm=\"x#sha1\"></ds:DigestMethod>"
        "<ds:DigestValue> AAAA\n</ds:DigestValue></ds:Reference><ds:Reference URI=\"file:/b\"></ds:Reference>"
        "<ds:Reference URI=\"#FileObject-1\"><ds:DigestMethod Algorithm=\"y#sha256\"></ds:DigestMethod>"
        "<ds:DigestValue>BBBB</ds:DigestValue></ds:Reference></ds:SignedInfo>";
    // The second argument is a prefix that selects URIs, and the results keep document order.
    EXPECT_EQ(Validator::referenceURIs(si, "file:/"), (std::vector<std::string>{"file:/a", "file:/b"}));
    EXPECT_EQ(Validator::referenceURIs(si, "#FileObject-"), std::vector<std::string>{"#FileObject-1"});
    // The white space around the value, " AAAA" and a line feed, is stripped.
    EXPECT_EQ(Validator::referenceDigestValue("file:/a", si), "AAAA");
    EXPECT_EQ(Validator::referenceDigestValue("file:/b", si), std::nullopt) << "never the next reference's value";
    EXPECT_EQ(Validator::referenceDigestValue("file:/c", si), std::nullopt);
    EXPECT_TRUE(Validator::referenceUsesSHA1("file:/a", si));
    // With no DigestMethod in its own reference the answer is false, which is also the answer for
    // SHA-256 below.
    EXPECT_FALSE(Validator::referenceUsesSHA1("file:/b", si));
    EXPECT_FALSE(Validator::referenceUsesSHA1("#FileObject-1", si));
    // A URI text that starts inside another attribute's value, and digest elements cut by the end tag.
    const std::string odd =
        "<ds:SignedInfo><ds:Reference Id=\"URI=\"file:/x\"><ds:DigestMethod Algorithm=\"z#sha1\"></ds:DigestMethod>"
        "<ds:DigestValue>CCCC</ds:DigestValue></ds:Reference><ds:Reference URI=\"file:/y\"><ds:DigestValue>DD"
        "</ds:Reference></ds:DigestValue><ds:Reference URI=\"file:/w\"><ds:DigestMethod Algorithm=\"</ds:Reference>"
        "#sha1\"></ds:SignedInfo>";
    // The helpers work on the text as it stands, so file:/x is found although its URI= falls
    // inside the quotes of the Id attribute. Being listed does not mean that a digest can be read:
    // file:/y has none within its bounds.
    EXPECT_EQ(Validator::referenceURIs(odd, "file:/"), (std::vector<std::string>{"file:/x", "file:/y", "file:/w"}));
    EXPECT_EQ(Validator::referenceDigestValue("file:/x", odd), "CCCC");
    EXPECT_TRUE(Validator::referenceUsesSHA1("file:/x", odd));
    EXPECT_EQ(Validator::referenceDigestValue("file:/y", odd), std::nullopt) << "the value ends after the reference";
    // The quote that closes the Algorithm value comes after "</ds:Reference>", so the "#sha1" out
    // there must not count for this reference.
    EXPECT_FALSE(Validator::referenceUsesSHA1("file:/w", odd)) << "the algorithm ends after the reference";
    EXPECT_EQ(Validator::attributeValue("Id", "<a Id=\"x\" Id=\"y\">", 0), "x");
    // The last argument is where the search starts. Position 4 is the "d" of the first Id, so that
    // attribute is already passed and the second one's "y" is returned.
    EXPECT_EQ(Validator::attributeValue("Id", "<a Id=\"x\" Id=\"y\">", 4), "y");
    // Without a closing quote there is no value, and the rest of the text is not returned in its
    // place.
    EXPECT_EQ(Validator::attributeValue("Id", "<a Id=\"x>", 0), std::nullopt);
}
