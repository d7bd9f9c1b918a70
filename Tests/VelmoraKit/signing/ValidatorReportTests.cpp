// The verification report's one-line verdict, the signer's personal identifier, the subject's
// display name and readable dates.
#include "signing/Validator.hpp"

#include "CMSPeers.hpp"
#include "core/DER.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>

using namespace velmora;
using namespace velmora::test;

namespace {

// The Summary cases copy this report and change one or two things at a time, so a changed line of
// text points at the field that caused it. Fields not set here keep their defaults, and the "all
// good" case depends on that: coversWholeFile has to start out true, or its summary would end with
// the note about a changed document.
Validator::Report baseReport() {
    Validator::Report r;
    r.kind = "PAdES";
    r.name = "Signature1";
    r.signer = "ANA TESTOVA";
    r.contentIntact = true;
    r.signatureValid = true;
    r.chainTrusted = true;
    r.signingTime = "Jan 5, 2025, 12:34:56";
    r.level = "PAdES-B-B";
    return r;
}

// Sets TZ for one test and restores it.
class ScopedTimeZone {
public:
    // The old value is copied into a std::string before setenv runs, because the pointer from
    // getenv may become stale once the variable changes. tzset makes the C library read the new
    // TZ; without it a later conversion to local time could still use the previous zone.
    explicit ScopedTimeZone(const char* zone) {
        if (const char* old = std::getenv("TZ")) old_ = old;
        ::setenv("TZ", zone, 1);
        ::tzset();
    }
    // An unset TZ and an empty one mean different things to the C library, so a variable that was
    // absent before is removed again instead of being set to empty text.
    ~ScopedTimeZone() {
        if (old_)
            ::setenv("TZ", old_->c_str(), 1);
        else
            ::unsetenv("TZ");
        ::tzset();
    }
    // A copy would restore TZ a second time when it is destroyed, possibly while another test's
    // zone is in force.
    ScopedTimeZone(const ScopedTimeZone&) = delete;
    ScopedTimeZone& operator=(const ScopedTimeZone&) = delete;

private:
    std::optional<std::string> old_;
};

Bytes tlv(std::uint8_t tag, const Bytes& content) { return DER::encodeTLV(tag, content); }

Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) append(out, p);
    return out;
}

// A certificate-shaped structure with the given subject Name element.
Bytes withSubject(const Bytes& subject) {
    // The issuer gets a common name of its own, "I". A reader that picks the issuer instead of the
    // subject then returns "I" and fails the comparison, even when the subject under test is
    // empty.
    const Bytes name = tlv(0x30, tlv(0x31, tlv(0x30, cat({{0x06, 0x03, 0x55, 0x04, 0x03}, tlv(0x0C, bytesOf("I"))}))));
    // The elements stand in the order X.509 gives them: version, serial number, algorithm, issuer,
    // validity, subject, public key. Validity and key are empty sequences, so the structure serves
    // for cutting out the subject and not for checking a signature.
    const Bytes tbs = tlv(0x30, cat({tlv(0xA0, {0x02, 0x01, 0x02}),
                                     {0x02, 0x01, 0x05},
                                     tlv(0x30, {0x06, 0x01, 0x2A}),
                                     name,
                                     tlv(0x30, {}),
                                     subject,
                                     tlv(0x30, {})}));
    return tlv(0x30, cat({tbs, tlv(0x30, {0x06, 0x01, 0x2A}), tlv(0x03, {0x00})}));
}

// Gives one attribute in a set of its own, so a subject is built by joining several of these
// inside a 0x30 sequence. The last OID byte picks the attribute; SubjectCN uses 0x03 for CN, 0x06
// for C and 0x0A for O.
Bytes attribute(std::uint8_t oidLast, const std::string& value) {
    return tlv(0x31, tlv(0x30, cat({{0x06, 0x03, 0x55, 0x04, oidLast}, tlv(0x0C, bytesOf(value))})));
}

}  // namespace

TEST(ValidatorReport, Summary) {
    using Report = Validator::Report;
    struct Case {
        const char* what;
        Report report;
        std::string summary;
    };
    std::vector<Case> cases;

    // The three flags for content, signature and chain stay at their defaults here, and the
    // expected text needs them to be false: it lists all three failures. The note about a changed
    // document must not appear.
    Report unreadable;  // a PDF signature whose CMS could not be read at all
    unreadable.kind = "PAdES";
    unreadable.name = "Signature1";
    unreadable.signer = "?";
    unreadable.signingTime = "-";
    unreadable.level = "PAdES-B-B";
    cases.push_back({"unreadable CMS", unreadable,
                     "Signature1: INVALID \u2014 ?, PAdES-B-B, signed -, chain not trusted, content modified!, bad "
                     "signature!"});

    cases.push_back({"all good", baseReport(),
                     "Signature1: VALID \u2014 ANA TESTOVA, PAdES-B-B, signed Jan 5, 2025, 12:34:56, chain trusted"});

    // The level is printed as given; it is timestampTime that adds the "tst" part between the
    // signing time and the chain.
    Report stamped = baseReport();
    stamped.level = "PAdES-B-T";
    stamped.timestampTime = "Jan 5, 2025, 12:35:01";
    cases.push_back({"time-stamped", stamped,
                     "Signature1: VALID \u2014 ANA TESTOVA, PAdES-B-T, signed Jan 5, 2025, 12:34:56, tst Jan 5, 2025, "
                     "12:35:01, chain trusted"});

    // Chain trust is reported in the text but does not change the verdict word: the summary still
    // says VALID.
    Report untrusted = baseReport();
    untrusted.chainTrusted = false;
    cases.push_back({"untrusted chain stays valid", untrusted,
                     "Signature1: VALID \u2014 ANA TESTOVA, PAdES-B-B, signed Jan 5, 2025, 12:34:56, chain not "
                     "trusted"});

    Report modified = baseReport();
    modified.contentIntact = false;
    cases.push_back({"content modified", modified,
                     "Signature1: INVALID \u2014 ANA TESTOVA, PAdES-B-B, signed Jan 5, 2025, 12:34:56, chain trusted, "
                     "content modified!"});

    Report badSignature = baseReport();
    badSignature.signatureValid = false;
    cases.push_back({"bad signature", badSignature,
                     "Signature1: INVALID \u2014 ANA TESTOVA, PAdES-B-B, signed Jan 5, 2025, 12:34:56, chain trusted, "
                     "bad signature!"});

    Report changed = baseReport();
    changed.coversWholeFile = false;
    cases.push_back({"changed after signing stays valid with the note", changed,
                     "Signature1: VALID \u2014 ANA TESTOVA, PAdES-B-B, signed Jan 5, 2025, 12:34:56, chain trusted, "
                     "document changed after signing!"});
    // Starts from the modified report, so contentIntact is already false and three notes are
    // expected, in the order content, signature, changed document.
    Report changedAndBad = modified;
    changedAndBad.signatureValid = false;
    changedAndBad.coversWholeFile = false;
    cases.push_back({"the note comes last", changedAndBad,
                     "Signature1: INVALID \u2014 ANA TESTOVA, PAdES-B-B, signed Jan 5, 2025, 12:34:56, chain trusted, "
                     "content modified!, bad signature!, document changed after signing!"});

    Report missing = baseReport();
    missing.kind = "XAdES";
    missing.name = "Signature ID-1";
    missing.level = "XAdES-BES";
    // A file that was not supplied makes contentIntact false, since its digest could not be
    // compared. contentIntactApartFromMissing says that the rest matched, and this pair gives
    // INCOMPLETE instead of INVALID.
    missing.missingDetachedReferences = {"contract.txt"};
    missing.contentIntact = false;
    missing.contentIntactApartFromMissing = true;
    cases.push_back({"missing file, verifies", missing,
                     "Signature ID-1: INCOMPLETE \u2014 ANA TESTOVA, XAdES-BES, signed Jan 5, 2025, 12:34:56, chain "
                     "trusted, original document unavailable"});

    // One flag differs from the case before, and the verdict moves from INCOMPLETE to INVALID with
    // both notes shown.
    Report missingModified = missing;
    missingModified.contentIntactApartFromMissing = false;
    cases.push_back({"missing file does not hide content modified", missingModified,
                     "Signature ID-1: INVALID \u2014 ANA TESTOVA, XAdES-BES, signed Jan 5, 2025, 12:34:56, chain "
                     "trusted, original document unavailable, content modified!"});

    Report missingBad = missing;
    missingBad.signatureValid = false;
    missingBad.chainTrusted = false;
    cases.push_back({"missing file and bad signature", missingBad,
                     "Signature ID-1: INCOMPLETE \u2014 ANA TESTOVA, XAdES-BES, signed Jan 5, 2025, 12:34:56, chain "
                     "not trusted, original document unavailable, bad signature!"});

    Report details = baseReport();
    details.kind = "something else";
    details.certificateDetails = {{"Subject · Personal identifier", "2000101000017"}, {"Issuer", "TEST CA"}};
    cases.push_back({"kind and details do not show", details, baseReport().summary()});

    for (const Case& c : cases) EXPECT_EQ(c.report.summary(), c.summary) << c.what;
}

TEST(ValidatorReport, ReportsAreValues) {
    Validator::Report a = baseReport();
    Validator::Report b = a;
    // Both containers are changed in the copy because a shared one would show up in the original.
    // They are also the sole difference between a and b, so the inequality below holds only if
    // comparison looks at them.
    b.missingDetachedReferences.push_back("x");
    b.certificateDetails["k"] = "v";
    EXPECT_TRUE(a.missingDetachedReferences.empty());
    EXPECT_TRUE(a.certificateDetails.empty());
    EXPECT_NE(a, b);
    EXPECT_EQ(a, baseReport());
}

TEST(ValidatorReport, SignerIDNP) {
    const std::string key = "Subject \u00B7 Personal identifier";
    struct Case {
        const char* what;
        std::map<std::string, std::string> details;
        std::optional<std::string> idnp;
    };
    // The value must be exactly 13 ASCII digits under the exact key. The Arabic-Indic and
    // full-width rows also have 13 characters, but each takes two or three bytes in UTF-8, and
    // "200010 000017" has the right length with a space in seventh place. All of these give no
    // identifier.
    const Case cases[] = {
        {"13 ASCII digits", {{key, "2000101000017"}}, "2000101000017"},
        {"12 digits", {{key, "200010100001"}}, std::nullopt},
        {"14 digits", {{key, "20001010000170"}}, std::nullopt},
        {"last a letter", {{key, "200010100001X"}}, std::nullopt},
        {"Arabic-Indic digits",
         {{key, "\u0662\u0660\u0660\u0660\u0661\u0660\u0661\u0660\u0660\u0660\u0660\u0661\u0667"}},
         std::nullopt},
        {"full-width digits",
         {{key, "\uFF12\uFF10\uFF10\uFF10\uFF11\uFF10\uFF11\uFF10\uFF10\uFF10\uFF10\uFF11\uFF17"}},
         std::nullopt},
        {"space inside", {{key, "200010 000017"}}, std::nullopt},
        {"key missing", {}, std::nullopt},
        {"other key", {{"Subject \u00B7 Serial number", "2000101000017"}}, std::nullopt},
        {"plain dot in key", {{"Subject . Personal identifier", "2000101000017"}}, std::nullopt},
    };
    for (const Case& c : cases) {
        Validator::Report r = baseReport();
        r.certificateDetails = c.details;
        EXPECT_EQ(r.signerIDNP(), c.idnp) << c.what;
    }
}

TEST(ValidatorReport, SubjectCN) {
    const Bytes holder = readFile(test::cms::pki("holder.der"));
    EXPECT_EQ(Validator::subjectCN(holder), "ANA TESTOVA");

    // Without a CN: the whole subject line; an empty subject: the empty text.
    const Bytes countryAndOrganisation = tlv(0x30, cat({attribute(0x06, "XT"), attribute(0x0A, "Velmora Test")}));
    EXPECT_EQ(Validator::subjectCN(withSubject(countryAndOrganisation)), "C=XT,O=Velmora Test");
    // An empty subject is still a subject, so the result is empty text and not nullopt, which is
    // kept for input from which no subject can be cut.
    EXPECT_EQ(Validator::subjectCN(withSubject(tlv(0x30, {}))), "");
    // The last CN when there are several.
    const Bytes twoCNs = tlv(0x30, cat({attribute(0x03, "First"), attribute(0x06, "XT"), attribute(0x03, "Second")}));
    EXPECT_EQ(Validator::subjectCN(withSubject(twoCNs)), "Second");

    // Nothing when no subject can be cut out.
    EXPECT_EQ(Validator::subjectCN({}), std::nullopt);
    // After 120 bytes the outer length still announces more than is there, so the cut certificate
    // must give nothing instead of a name read from a partial structure.
    EXPECT_EQ(Validator::subjectCN(ByteView(holder).first(120)), std::nullopt);
}

TEST(ValidatorReport, ReadableDate) {
    // In a POSIX zone string the sign is reversed: "-2" means that local time is UTC plus two
    // hours.
    const ScopedTimeZone zone("XST-2");  // two hours east of UTC, no time-zone database needed
    struct Case {
        const char* text;
        const char* shown;
    };
    // Each offset is taken off to reach UTC, then the local two hours are added: 12:34:56-05:30 is
    // 18:04:56 UTC and shows as 20:04:56, and +01:00:30 gives 11:34:26 UTC and 13:34:26.
    // Impossible dates such as month 13, February 30 or February 29 in 2023 come back as they
    // were, not rolled over into the next month.
    const Case cases[] = {
        {"250105123456Z", "Jan 5, 2025, 14:34:56"},
        {"20250105123456Z", "Jan 5, 2025, 14:34:56"},
        {"2025-01-05T12:34:56+02:00", "Jan 5, 2025, 12:34:56"},
        {"2025-01-05T12:34:56Z", "Jan 5, 2025, 14:34:56"},
        {"2025-01-05T12:34:56-05:30", "Jan 5, 2025, 20:04:56"},
        {"2025-01-05T12:34:56+01:00:30", "Jan 5, 2025, 13:34:26"},
        {"491231235959Z", "Jan 1, 2050, 01:59:59"},  // two-digit years: 00-49 in the 2000s
        {"500101000000Z", "Jan 1, 1950, 02:00:00"},  // 50-99 in the 1900s
        {"20241231230000Z", "Jan 1, 2025, 01:00:00"},
        {"20240229120000Z", "Feb 29, 2024, 14:00:00"},
        // Not one of the three forms: unchanged.
        {"20250105123456.5Z", "20250105123456.5Z"},
        {"", ""},
        {"-", "-"},
        {"251305123456Z", "251305123456Z"},
        {"250230123456Z", "250230123456Z"},
        {"20230229120000Z", "20230229120000Z"},
        {"250105246000Z", "250105246000Z"},
        {"250105123456", "250105123456"},
        {"250105123456z", "250105123456z"},
        {"2025-01-05T12:34:56", "2025-01-05T12:34:56"},
        {"2025-01-05 12:34:56Z", "2025-01-05 12:34:56Z"},
        {"2025-01-05T12:34:56+0200", "2025-01-05T12:34:56+0200"},
        {" 250105123456Z", " 250105123456Z"},
        {"+50105123456Z", "+50105123456Z"},
    };
    for (const Case& c : cases) EXPECT_EQ(Validator::readableDate(c.text), c.shown) << c.text;
}

TEST(ValidatorReport, ReadableDateFollowsTheLocalTimeZone) {
    const ScopedTimeZone zone("UTC0");
    // The same input shows as 14:34:56 under XST-2 above, so a zone remembered from an earlier
    // call in the same process would fail here.
    EXPECT_EQ(Validator::readableDate("250105123456Z"), "Jan 5, 2025, 12:34:56");
}
