// PDF verification on documents this system signed with the test holder's software key, changed
// after signing, or put together by hand; verdicts checked against pdfsig and openssl.
#include "signing/Validator.hpp"

#include "CMSPeers.hpp"
#include "MiniPDF.hpp"
#include "PDFVerdicts.hpp"
#include "core/VmLog.hpp"
#include "signing/PAdESSigner.hpp"
#include "signing/SigningService.hpp"

#include <gtest/gtest.h>

#include <cstdio>

namespace velmora {
namespace {

using test::MiniPDF;
using test::TempDir;
namespace cms = test::cms;
namespace verdicts = test::verdicts;

// Length counts the content alone. The line break before endstream is not part of it, so a caller
// can pass any text without adjusting the number.
std::string streamObject(const std::string& content) {
    return "<</Length " + std::to_string(content.size()) + ">>\nstream\n" + content + "\nendstream";
}

// Object 4 must remain the page's content stream, because replacePageText later overrides that
// number. The text goes into a PDF literal string unescaped, so it must not hold a backslash or an
// unbalanced parenthesis.
std::string textPage(const std::string& text) {
    return MiniPDF{{{1, "<</Type/Catalog/Pages 2 0 R>>"},
                    {2, "<</Type/Pages/Kids[3 0 R]/Count 1>>"},
                    {3,
                     "<</Type/Page/Parent 2 0 R/MediaBox[0 0 612 792]/Contents 4 0 R"
                     "/Resources<</Font<</F1 5 0 R>>>>>>"},
                    {4, streamObject("BT /F1 24 Tf 72 700 Td (" + text + ") Tj ET")},
                    {5, "<</Type/Font/Subtype/Type1/BaseFont/Helvetica>>"}},
                   "",
                   std::nullopt,
                   1}
        .build();
}

// PAdES with the holder's key; the time-stamp token is openssl's (its imprint is not checked offline).
Bytes signWithSoftwareKey(const TempDir& dir, const Bytes& pdf) {
    // The token is made over fixed bytes rather than over the signature value, so it gives the
    // signature a time but does not belong to it.
    const Bytes token = cms::opensslToken(dir, bytesOf("time-stamped"));
    return PAdESSigner().signPDF(pdf, test::readFile(cms::pki("holder.der")), cms::timeStampAttribute(token),
                                 std::nullopt, [&](ByteView digestInfo) { return cms::softwareSign(dir, digestInfo); });
}

// Copies by iterators, so zero bytes within the PDF do not end the string and positions found in
// it are also positions in the bytes.
std::string text(const Bytes& b) { return std::string(b.begin(), b.end()); }

// An incremental update that gives object 4 (the page's content stream) new text.
Bytes replacePageText(const Bytes& signedPDF, const std::string& newText) {
    const std::string s = text(signedPDF);
    std::size_t previous = 0, size = 0;
    // The search runs from the end because an already updated file holds several startxref
    // entries, and the new table must link to the newest. Both keywords must occur in the file, as
    // the positions are used without a test.
    std::sscanf(s.c_str() + s.rfind("startxref"), "startxref %zu", &previous);
    std::sscanf(s.c_str() + s.rfind("/Size "), "/Size %zu", &size);
    std::string update = "\n";
    // The offset is taken after the line break that starts the update. For a signed file of 1000
    // bytes it is 1001, the position of "4 0 obj", and the entry becomes "0000001001 00000 n ".
    const std::size_t offset = s.size() + update.size();
    update += "4 0 obj\n" + streamObject("BT /F1 24 Tf 72 700 Td (" + newText + ") Tj ET") + "\nendobj\n";
    const std::size_t xref = s.size() + update.size();
    char entry[32];
    // A cross-reference entry must be exactly 20 bytes: ten digits, a space, five digits, a space,
    // the letter, and a two-byte end made of a space and a line feed. Readers rely on this fixed
    // width to find entries.
    std::snprintf(entry, sizeof entry, "%010zu 00000 n \n", offset);
    // The table lists only the free entry 0 and object 4; the other objects are reached through
    // /Prev. /Size is carried over unchanged because no new object number is introduced.
    update += "xref\n0 1\n0000000000 65535 f \n4 1\n" + std::string(entry) + "trailer\n<</Size " +
              std::to_string(size) + " /Root 1 0 R /Prev " + std::to_string(previous) + ">>\nstartxref\n" +
              std::to_string(xref) + "\n%%EOF\n";
    // The signed bytes stay untouched at the front and the update only follows them. This is what
    // lets the signature remain valid for its own revision while the visible page changes.
    Bytes out = signedPDF;
    append(out, bytesOf(update));
    return out;
}

class ValidatorPDFSigned : public ::testing::Test {
protected:
    void SetUp() override { VmLog::setSink({}); }  // the signer's step lines are not looked at here
    // The sink is shared by the whole program and outlives a test, so it has to be put back or
    // later tests would run without log output.
    void TearDown() override { VmLog::setSink(defaultLogSink); }
    TempDir dir;
};

TEST_F(ValidatorPDFSigned, OneAndTwoSignaturesOfThisSystem) {
    const Bytes once = signWithSoftwareKey(dir, bytesOf(textPage("Signed text")));
    auto reports = Validator::validatePDF(once);
    ASSERT_EQ(reports.size(), 1u);
    // This reference points into the vector, so it must not be used after reports is assigned
    // again for the second signature.
    const Validator::Report& r = reports[0];
    EXPECT_TRUE(r.contentIntact && r.signatureValid && r.chainTrusted && r.coversWholeFile) << r.summary();
    EXPECT_EQ(r.kind, "PAdES");
    EXPECT_EQ(r.name, "Signature1");
    // Level B-T stands for a signature that carries a signature time stamp, here the token that
    // signWithSoftwareKey attaches.
    EXPECT_EQ(r.level, "PAdES-B-T");
    EXPECT_TRUE(r.timestampTime);
    EXPECT_NE(r.signingTime, "-");
    EXPECT_EQ(r.signer, "ANA TESTOVA");
    EXPECT_EQ(r.summary().find("document changed"), std::string::npos);
    verdicts::expectAgreement(dir, once, reports);
    // The service must hand back the same reports as the validator called directly, compared as
    // whole values and not just by verdict.
    EXPECT_EQ(SigningService::verify(once, true, {}), reports);

    // The already signed file is the input, so the second signature is appended as a further
    // revision and the first one's ranges stop short of the new end.
    const Bytes twice = signWithSoftwareKey(dir, once);
    reports = Validator::validatePDF(twice);
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_EQ(reports[0].name, "Signature1");
    EXPECT_EQ(reports[1].name, "Signature2");
    // The first signature stays valid for the revision it signed, with the note.
    EXPECT_TRUE(reports[0].contentIntact && reports[0].signatureValid);
    // Intact and not covering the file is no contradiction: the first signature's ranges still
    // hold the same bytes, but the file now goes on after them. Only the second signature reaches
    // the end.
    EXPECT_FALSE(reports[0].coversWholeFile);
    EXPECT_TRUE(reports[0].summary().ends_with(", document changed after signing!")) << reports[0].summary();
    EXPECT_TRUE(reports[1].contentIntact && reports[1].signatureValid && reports[1].coversWholeFile);
    verdicts::expectAgreement(dir, twice, reports);
}

TEST_F(ValidatorPDFSigned, UpdateAfterSigningReplacesThePageText) {
    const Bytes signedPDF = signWithSoftwareKey(dir, bytesOf(textPage("What was signed")));
    const Bytes changed = replacePageText(signedPDF, "What the reader now sees");
    test::writeFile(dir / "changed.pdf", changed);
    // A reader shows the new text.
    const auto shown = test::runChecked({"pdftotext", (dir / "changed.pdf").string(), "-"});
    // Proves that the update really takes effect for a reader. Without this, the verdicts below
    // could pass on an update that every reader ignores. The qpdf check then confirms that the
    // hand-written table is well formed.
    EXPECT_NE(shown.out.find("What the reader now sees"), std::string::npos) << shown.out;
    EXPECT_EQ(shown.out.find("What was signed"), std::string::npos);
    EXPECT_EQ(test::run({"qpdf", "--check", (dir / "changed.pdf").string()}).exitCode, 0);

    const auto reports = Validator::validatePDF(changed);
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_TRUE(reports[0].contentIntact && reports[0].signatureValid);
    EXPECT_FALSE(reports[0].coversWholeFile);
    EXPECT_TRUE(reports[0].summary().ends_with(", document changed after signing!"));
    verdicts::expectAgreement(dir, changed, reports);
    // pdfsig must also say that its signature does not span the total document. With at(0) an
    // empty result throws and fails the test instead of reading past the list.
    EXPECT_TRUE(verdicts::pdfsig(dir / "changed.pdf").at(0).notTotal);
}

TEST_F(ValidatorPDFSigned, ChangedBytesInsideTheRanges) {
    const Bytes signedPDF = signWithSoftwareKey(dir, bytesOf(textPage("Amount: 100")));
    const std::string s = text(signedPDF);
    struct Change {
        const char* what;
        std::size_t at;
        char to;
    };
    // Each change replaces one byte by a different one and keeps the file length, so the ranges
    // still fit. Offset 8 in "Amount: 100" is the digit 1, which turns the amount into 900, and
    // the last case turns /Type into /type.
    const Change changes[] = {
        {"page text", s.find("Amount: 100") + 8, '9'},
        {"first byte", 0, ' '},
        {"last byte", s.size() - 1, ' '},
        {"the signature dictionary", s.find("/Type/Sig") + 1, 't'},
    };
    for (const Change& c : changes) {
        SCOPED_TRACE(c.what);
        Bytes changed = signedPDF;
        changed[c.at] = static_cast<std::uint8_t>(c.to);
        const auto reports = Validator::validatePDF(changed);
        ASSERT_EQ(reports.size(), 1u);
        // The digest over the ranges no longer matches the one recorded in the CMS. The signature
        // itself covers the signed attributes within /Contents, which were not touched, so it
        // still verifies. The two flags must therefore differ, and the summary has to call the
        // whole INVALID.
        EXPECT_FALSE(reports[0].contentIntact);
        EXPECT_TRUE(reports[0].signatureValid);
        EXPECT_NE(reports[0].summary().find("INVALID"), std::string::npos);
        EXPECT_NE(reports[0].summary().find(", content modified!"), std::string::npos);
        verdicts::expectAgreement(dir, changed, reports);
    }
}

// Hand-made signature dictionaries (without a real CMS) and text that only looks like one.
TEST(ValidatorPDF, WhatCountsAsASignature) {
    // These 64 digits stand for 32 zero bytes, like space reserved for a signature that was never
    // filled in.
    const std::string zeros(64, '0');
    struct Case {
        const char* what;
        std::vector<std::pair<int, std::string>> objects;
        std::vector<std::string> names;  // one per expected report
    };
    const std::string br = "/ByteRange [0 10 20 30]";
    // Whitespace between the hex digits is allowed, but an odd number of digits, none at all, or
    // another character rules the dictionary out. The same keys inside a stream or a literal
    // string do not count either. In the case with the oversized number, object 6 yields no report
    // yet uses up the first ordinal, so the good dictionary after it is Signature2.
    const Case cases[] = {
        {"unfilled placeholder", {{6, "<</Type/Sig" + br + "/Contents <" + zeros + ">>>"}}, {"Signature1"}},
        {"contents before the byte range", {{6, "<</Type/Sig/Contents <" + zeros + ">" + br + ">>"}}, {"Signature1"}},
        {"hex with line breaks and spaces", {{6, "<<" + br + "/Contents <00 00\n0000\r\n00>>>"}}, {"Signature1"}},
        {"three hex digits", {{6, "<<" + br + "/Contents <ABC>>>"}}, {}},
        {"no hex digits", {{6, "<<" + br + "/Contents < \n>>>"}}, {}},
        {"not hex", {{6, "<<" + br + "/Contents <00GG>>>"}}, {}},
        {"no contents", {{6, "<<" + br + ">>"}}, {}},
        {"contents given twice", {{6, "<<" + br + "/Contents <00>/Contents <00>>>"}}, {}},
        {"contents of a nested dictionary", {{6, "<<" + br + "/X<</Contents <00>>>>>"}}, {}},
        {"a nested signature dictionary", {{6, "<</FT/Sig/V<<" + br + "/Contents <00>>>>>"}}, {"Signature1"}},
        {"byte range in a content stream",
         {{6, streamObject("q 1 0 0 1 0 0 cm (" + br + "/Contents <00>) Tj Q")},
          {7, streamObject("<<" + br + "/Contents <00>>>")}},
         {}},
        {"byte range in a literal string", {{6, "<</Title (<<" + br + "/Contents <00>>> endobj)>>"}}, {}},
        {"numbers too large still count",
         {{6, "<</ByteRange [0 99999999999999999999999 1 2]/Contents <00>>>"}, {7, "<<" + br + "/Contents <00>>>"}},
         {"Signature2"}},
        {"five numbers", {{6, "<</ByteRange [0 1 2 3 4]/Contents <00>>>"}}, {}},
        // The field whose /V is the signature names it, whatever its /T says; a later definition of
        // the field wins.
        {"the linked field, with a space before the parenthesis",
         {{6, "<<" + br + "/Contents <00>>>"}, {7, "<</FT/Sig/T (Signature9)/V 6 0 R>>"}},
         {"Signature9"}},
        {"the linked field's latest definition",
         {{6, "<<" + br + "/Contents <00>>>"},
          {7, "<</FT/Sig/T(Approval)/V 6 0 R>>"},
          {8, "<</FT/Sig/T(Approval \\(final\\))/V 6 0 R>>"}},
         {"Approval \\(final\\)"}},
        // Without a linked field: a /T( nearby that contains "Signature", else the ordinal.
        {"a nearby name containing Signature",
         {{6, "<<" + br + "/Contents <00>>>"}, {7, "<</T(Signature of the buyer)>>"}, {8, "<</T(Other)>>"}},
         {"Signature of the buyer"}},
        {"a nearby name without Signature",
         {{6, "<<" + br + "/Contents <00>>>"}, {7, "<</T(Approval)>>"}},
         {"Signature1"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Objects 1 and 2 form a minimal document without pages. The cases use numbers from 6
        // upwards and so never collide with them.
        MiniPDF pdf{{{1, "<</Type/Catalog/Pages 2 0 R>>"}, {2, "<</Type/Pages/Kids[]/Count 0>>"}}, "", std::nullopt, 1};
        for (const auto& o : c.objects) pdf.objects.push_back(o);
        const auto reports = Validator::validatePDF(bytesOf(pdf.build()));
        // The count has to be settled before the loop, because it uses the same index for the
        // reports and the expected names.
        ASSERT_EQ(reports.size(), c.names.size());
        for (std::size_t i = 0; i < reports.size(); ++i) {
            EXPECT_EQ(reports[i].name, c.names[i]);
            // A CMS that does not read: the default report, refused on every count.
            EXPECT_EQ(reports[i].summary(), c.names[i] +
                                                ": INVALID \u2014 ?, PAdES-B-B, signed -, chain not trusted, content "
                                                "modified!, bad signature!, document changed after signing!");
        }
    }
    // An object without endobj is no signature.
    const std::string open = "%PDF-1.7\n6 0 obj\n<<" + br + "/Contents <00>>>\n";
    EXPECT_TRUE(Validator::validatePDF(bytesOf(open)).empty());
    // The two inputs differ only in the closing endobj, which shows that it decides. Neither has a
    // cross-reference table or a trailer, so signatures are found without them.
    EXPECT_EQ(Validator::validatePDF(bytesOf(open + "endobj\n")).size(), 1u);
}

// Ranges rewritten after signing (so the digest no longer matches either): every read stays inside
// the file. That ranges must frame their own /Contents is shown on files signed over such ranges by
// the independent producer of the verify bench.
TEST_F(ValidatorPDFSigned, RangesMustFrameTheirOwnContents) {
    const Bytes signedPDF = signWithSoftwareKey(dir, bytesOf(textPage("Ranges")));
    const std::string s = text(signedPDF);
    const std::size_t at = s.find("/ByteRange [");
    const std::size_t end = s.find(']', at);
    std::size_t a = 0, b = 0, c = 0, d = 0;
    // All four numbers have to be read, since the cases below are built by altering one or two of
    // them and keeping the rest.
    ASSERT_EQ(std::sscanf(s.c_str() + at, "/ByteRange [%zu %zu %zu %zu", &a, &b, &c, &d), 4);
    // Spans from the key up to the closing bracket, which is left out, and includes any padding
    // the signer left after the numbers.
    const std::size_t width = end - at;
    auto withRanges = [&](std::size_t na, std::size_t nb, std::size_t nc, std::size_t nd) {
        char numbers[128];
        std::snprintf(numbers, sizeof numbers, "/ByteRange [%zu %zu %zu %zu", na, nb, nc, nd);
        std::string field = numbers;
        // The rewritten field is padded with spaces to the old width so that no other byte of the
        // file moves. A longer field would be cut by the resize and lose digits, giving a
        // different case from the one named, hence this check.
        EXPECT_LE(field.size(), width);
        field.resize(width, ' ');
        std::string out = s;
        out.replace(at, width, field);
        return bytesOf(out);
    };
    // The baseline: the unaltered file is intact, so a refusal in the cases below is due to the
    // rewritten ranges.
    ASSERT_TRUE(Validator::validatePDF(signedPDF).at(0).contentIntact);
    struct Case {
        const char* what;
        Bytes pdf;
    };
    // The signed ranges end at the end of the file, so a last length of d + 1 reaches one byte too
    // far. In the overflow cases the sum wraps: SIZE_MAX + 1 gives 0 and SIZE_MAX + 2 gives 1,
    // which would look like a position inside the file if only the sum were compared with its
    // size.
    const Case cases[] = {
        {"past the end", withRanges(a, b, c, d + 1)},
        {"far past the end", withRanges(a, b, c, std::size_t{1} << 62)},
        {"first range past the end", withRanges(a, s.size() + 5, c, d)},
        {"overflowing sum", withRanges(a, b, SIZE_MAX, 1)},
        {"overflowing first sum", withRanges(SIZE_MAX, 2, c, d)},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        const auto reports = Validator::validatePDF(k.pdf);
        ASSERT_EQ(reports.size(), 1u);
        EXPECT_FALSE(reports[0].contentIntact) << reports[0].summary();
    }
    // Here the ranges stay inside the file but end one byte early. That single uncovered byte is
    // enough for the signature to no longer count as covering the whole file.
    const auto shorter = Validator::validatePDF(withRanges(a, b, c, d - 1));
    ASSERT_EQ(shorter.size(), 1u);
    EXPECT_FALSE(shorter[0].coversWholeFile);
}

}  // namespace
}  // namespace velmora
