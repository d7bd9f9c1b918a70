// The PAdES incremental update on small hand-made documents: numbering, the form-field update, the
// cross-reference section and trailer, the byte ranges and the refusals. The signature value is a
// stand-in and the time-stamp attribute is given, so nothing here needs a key or the network; the
// structure is checked by qpdf where a reader's view matters. Real signatures are verified by the
// corpus tests of the pades bench.
#include "signing/PAdESSigner.hpp"

#include "CMSPeers.hpp"
#include "CraftedPDFs.hpp"
#include "MiniPDF.hpp"
#include "Support/TestSupport.hpp"
#include "core/CardError.hpp"
#include "core/DER.hpp"
#include "core/VmLog.hpp"
#include "signing/PDFScan.hpp"
#include "signing/StampPDF.hpp"

#include "Seams/SigningClock.hpp"
#include "StampResources.hpp"

#include <gtest/gtest.h>

#include <clocale>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

namespace velmora {
namespace {

using test::MiniPDF;
using test::TempDir;

// A one-page document: catalog 1, page tree 2 and page 3, with /Size 4, so the signer's first new
// object is 4. The extra texts are pasted unchanged before the closing brackets of the catalog and
// the page, so a caller has to pass complete entries.
MiniPDF onePage(const std::string& catalogExtra = "", const std::string& pageExtra = "") {
    return MiniPDF{{{1, "<</Type/Catalog/Pages 2 0 R" + catalogExtra + ">>"},
                    {2, "<</Type/Pages/Kids[3 0 R]/Count 1>>"},
                    {3, "<</Type/Page/Parent 2 0 R/MediaBox[0 0 612 792]" + pageExtra + ">>"}},
                   "",
                   std::nullopt,
                   1};
}

Bytes holderCertificate() { return test::readFile(test::cms::pki("holder.der")); }

// A fixed stand-in for the time-stamp attribute (embedded as given, never examined).
const Bytes stampAttribute = test::cms::timeStampAttribute(Bytes{0x30, 0x03, 0x02, 0x01, 0x00});

// What a successful signing gives: the whole output file, input included, and how often the
// signing closure ran.
struct Signed {
    Bytes out;
    int calls = 0;
};

// Signs with a closure that returns 256 fixed bytes in place of an RSA signature. A refusal is not
// caught here: the CardError reaches the calling test, which PlaceholderSizeLimit relies on. Tests
// that expect a refusal otherwise use refusal() below.
Signed sign(const std::string& pdf, const std::optional<Bytes>& attribute = stampAttribute,
            const std::optional<PDFStampPlacement>& placement = std::nullopt) {
    Signed result;
    result.out = PAdESSigner().signPDF(bytesOf(pdf), holderCertificate(), attribute, placement, [&](ByteView di) {
        ++result.calls;
        // The closure is handed a SHA-256 DigestInfo: a prefix of 19 bytes and a digest of 32.
        EXPECT_EQ(di.size(), 51u);
        return Bytes(256, 0x5A);
    });
    return result;
}

// The refusal text of a signing attempt, and whether the closure was reached.
struct Refusal {
    std::string text;
    bool signBlockCalled = false;
};

// Tries to sign and returns the outcome as text, so that a table of cases can mix documents that
// are signed with ones that are refused. Each CardError has to be of the kind signFailed;
// exceptions of other types pass through to the test.
Refusal refusal(ByteView pdf, const std::optional<PDFStampPlacement>& placement = std::nullopt) {
    Refusal r;
    try {
        PAdESSigner().signPDF(pdf, holderCertificate(), stampAttribute, placement, [&](ByteView) {
            r.signBlockCalled = true;
            return Bytes(256, 0x5A);
        });
        // Reached only when signPDF returned. The brackets keep this marker apart from the refusal
        // messages the tests compare with.
        r.text = "(signed)";
    } catch (const CardError& e) {
        EXPECT_EQ(e.kind(), CardError::Kind::signFailed);
        r.text = e.text();
    }
    return r;
}

std::string text(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

// The update: everything after the input.
std::string update(const Signed& s, const std::string& input) {
    EXPECT_GE(s.out.size(), input.size());
    EXPECT_EQ(text(s.out).substr(0, input.size()), input) << "the input bytes must stay unchanged in front";
    return text(s.out).substr(input.size());
}

// The numbers of a /ByteRange after its leading 0: the first range covers bytes 0 to a, the second
// starts at b and is c bytes long. The gap from a to b is the /Contents value.
struct ByteRange {
    std::size_t a = 0, b = 0, c = 0;
    std::size_t textAt = 0;  // offset of "/ByteRange"
};

// The search begins at the given offset. Callers pass the length of the signed input, so a
// /ByteRange that was already in the input, real or look-alike, is passed over.
ByteRange byteRangeOf(const std::string& out, std::size_t from) {
    ByteRange r;
    r.textAt = out.find("/ByteRange [0 ", from);
    EXPECT_NE(r.textAt, std::string::npos);
    // The numbers are padded with zeros to ten digits, and %zu reads them as decimal all the same.
    std::sscanf(out.c_str() + r.textAt, "/ByteRange [0 %zu %zu %zu ]", &r.a, &r.b, &r.c);
    return r;
}

// qpdf's own reading of the cross-reference offsets: "N/0: uncompressed; offset = X".
std::map<int, std::size_t> qpdfOffsets(const TempDir& dir, const Bytes& pdf) {
    test::writeFile(dir / "xref.pdf", pdf);
    const auto r = test::runChecked({"qpdf", "--show-xref", (dir / "xref.pdf").string()});
    std::map<int, std::size_t> offsets;
    std::istringstream lines(r.out);
    std::string line;
    while (std::getline(lines, line)) {
        int n = 0;
        std::size_t offset = 0;
        // Both numbers have to match for a line to count, so entries of another generation and
        // objects kept in object streams are left out. A later at(n) then throws for an object
        // that qpdf does not list this way.
        if (std::sscanf(line.c_str(), "%d/0: uncompressed; offset = %zu", &n, &offset) == 2) offsets[n] = offset;
    }
    return offsets;
}

// qpdf also returns a nonzero code for mere warnings, so a document it has to repair fails here.
// The file check.pdf stays in the folder, and TrailerRepeatsThePreviousOne reads it again
// afterwards.
void expectQpdfCheckPasses(const TempDir& dir, const Bytes& pdf) {
    test::writeFile(dir / "check.pdf", pdf);
    const auto r = test::run({"qpdf", "--check", (dir / "check.pdf").string()});
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
}

TEST(PAdESSignerNumbering, BaseFollowsObjectsAndSize) {
    struct Case {
        // The /Size of the input, then the numbers expected for the signature, form and field, and
        // the new /Size, which is the input's plus three.
        int size;
        int sig, acroForm, field, newSize;
    };
    // Objects 1 to 17: /Size 18 and /Size 30.
    for (const Case& c : {Case{18, 18, 19, 20, 21}, Case{30, 30, 31, 32, 33}}) {
        SCOPED_TRACE(c.size);
        MiniPDF pdf = onePage();
        // Fills the numbers up to 17, so that the largest object and /Size agree in the first case
        // and differ in the second, where 18 to 29 are unused and are still skipped.
        for (int n = 4; n <= 17; ++n) pdf.objects.push_back({n, "<</N " + std::to_string(n) + ">>"});
        pdf.size = c.size;
        const std::string input = pdf.build();
        const Signed s = sign(input);
        const std::string u = update(s, input);
        // The update opens with a line feed and the signature dictionary takes the first new
        // number.
        EXPECT_TRUE(u.starts_with("\n" + std::to_string(c.sig) + " 0 obj\n<</Type/Sig "));
        EXPECT_NE(u.find("\n" + std::to_string(c.acroForm) + " 0 obj\n<</Fields[" + std::to_string(c.field) +
                         " 0 R]/SigFlags 3>>"),
                  std::string::npos);
        EXPECT_NE(u.find("\n" + std::to_string(c.field) + " 0 obj\n<</FT/Sig /T(Signature1) "), std::string::npos);
        EXPECT_NE(u.find("trailer\n<</Size " + std::to_string(c.newSize) + " /Root 1 0 R /Prev "), std::string::npos);
        EXPECT_EQ(s.calls, 1);
    }
}

TEST(PAdESSignerNumbering, FieldNameAfterTheLargestExisting) {
    // The form lists two signature fields, one written with a space after /T and one without.
    MiniPDF pdf = onePage("/AcroForm 4 0 R");
    pdf.objects.push_back({4, "<</Fields[5 0 R 6 0 R]>>"});
    pdf.objects.push_back({5, "<</FT/Sig/T (Signature1)>>"});
    pdf.objects.push_back({6, "<</FT/Sig/T(Signature3)>>"});
    // The new name counts on from the largest number found: with 1 and 3 present it is 4, and the
    // free 2 is not used.
    EXPECT_NE(update(sign(pdf.build()), pdf.build()).find("/T(Signature4) "), std::string::npos);
    EXPECT_NE(update(sign(onePage().build()), onePage().build()).find("/T(Signature1) "), std::string::npos);
}

TEST(PAdESSignerForm, NewAcroFormAndRewrittenCatalog) {
    TempDir dir;
    const std::string input = onePage().build();
    const Signed s = sign(input);
    const std::string u = update(s, input);

    // Signature dictionary 4, AcroForm 5, field 6, catalog 1, in that order.
    const std::size_t sig =
        u.find("\n4 0 obj\n<</Type/Sig /Filter/Adobe.PPKLite /SubFilter/ETSI.CAdES.detached /ByteRange [0 ");
    // The new form lists only field 6. SigFlags 3 sets both bits: the document has signatures, and
    // it may only be changed by appending.
    const std::size_t form = u.find("5 0 obj\n<</Fields[6 0 R]/SigFlags 3>>\nendobj\n");
    // The field is also its own widget. The empty rectangle makes it invisible, /P names the page
    // and /V leads back to the signature dictionary.
    const std::size_t field = u.find(
        "6 0 obj\n<</FT/Sig /T(Signature1) /Type/Annot /Subtype/Widget /Rect[0 0 0 0] /F 0 /P 3 0 R /V 4 0 "
        "R>>\nendobj\n");
    // The catalog's old entries are copied character by character, and the form reference and the
    // extension entry are put in before the closing brackets.
    const std::size_t catalog = u.find(
        "1 0 obj\n<</Type/Catalog/Pages 2 0 R/AcroForm 5 0 R "
        "/Extensions<</ESIC<</BaseVersion/1.7/ExtensionLevel 2>>>>>>\nendobj\n");
    // Offset 0 means that nothing comes before the signature dictionary except the line feed,
    // which is part of the searched text.
    EXPECT_EQ(sig, 0u);
    EXPECT_LT(sig, form);
    EXPECT_LT(form, field);
    EXPECT_LT(field, catalog);
    EXPECT_NE(catalog, std::string::npos);
    EXPECT_NE(u.find("/M(D:"), std::string::npos);
    EXPECT_NE(
        u.find(
            ") /Reason(Velmora Signature) /Location(Moldova) /ContactInfo() /Prop_Build<</App<</Name/>>>>>>\nendobj\n"),
        std::string::npos);

    // One subsection per object, sorted by number, each pointing at its header.
    const std::size_t xref = u.find("xref\n0 1\n0000000000 65535 f \n1 1\n");
    ASSERT_NE(xref, std::string::npos);
    // The expected table is put together from the offsets qpdf reads, so the text the signer wrote
    // is compared with an independent reading of it.
    const auto offsets = qpdfOffsets(dir, s.out);
    std::string sorted = "xref\n0 1\n0000000000 65535 f \n";
    // The table is in number order although the catalog, object 1, is the last of these objects in
    // the file.
    for (int n : {1, 4, 5, 6}) {
        char entry[64];
        std::snprintf(entry, sizeof entry, "%d 1\n%010zu 00000 n \n", n, offsets.at(n));
        sorted += entry;
    }
    EXPECT_TRUE(u.substr(xref).starts_with(sorted + "trailer\n")) << u.substr(xref);
    EXPECT_EQ(offsets.at(4), input.size() + 1);  // after the line feed that opens the update
    for (int n : {1, 4, 5, 6}) {
        SCOPED_TRACE(n);
        EXPECT_TRUE(text(s.out).substr(offsets.at(n)).starts_with(std::to_string(n) + " 0 obj\n"));
    }
    expectQpdfCheckPasses(dir, s.out);
}

TEST(PAdESSignerForm, ExistingAcroFormGetsTheField) {
    TempDir dir;
    // The form's dictionary, the further objects it needs, and the exact text expected for the
    // rewritten form.
    struct Case {
        const char* name;
        std::string form;
        std::vector<std::pair<int, std::string>> more;
        std::string expected;
    };
    // In each case the /Fields entry moves behind the other entries and gets 12 0 R at its end. An
    // array that was an object of its own is written out in place. Missing flags are added as
    // /SigFlags 3, while an existing /SigFlags 1 is kept as it is.
    const Case cases[] = {
        {"direct fields, no flags",
         "<</Fields[7 0 R]>>",
         {{7, "<</FT/Tx/T(Name)>>"}},
         "4 0 obj\n<< /Fields [7 0 R 12 0 R] /SigFlags 3>>\nendobj\n"},
        {"flags kept",
         "<</Fields[7 0 R] /SigFlags 1 /DA(/Helv 0 Tf 0 g)>>",
         {{7, "<</FT/Tx/T(Name)>>"}},
         "4 0 obj\n<< /SigFlags 1 /DA (/Helv 0 Tf 0 g) /Fields [7 0 R 12 0 R] >>\nendobj\n"},
        {"indirect fields array",
         "<</Fields 8 0 R>>",
         {{7, "<</FT/Tx/T(Name)>>"}, {8, "[7 0 R]"}},
         "4 0 obj\n<< /Fields [7 0 R 12 0 R] /SigFlags 3>>\nendobj\n"},
        {"empty fields", "<</Fields[]>>", {}, "4 0 obj\n<< /Fields [12 0 R] /SigFlags 3>>\nendobj\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MiniPDF pdf = onePage("/AcroForm 4 0 R");
        pdf.objects.push_back({4, c.form});
        for (const auto& o : c.more) pdf.objects.push_back(o);
        // Makes 9 the largest number in all the cases, so the new objects start at 10 whichever
        // objects a case adds.
        pdf.objects.push_back({9, "<</Filler true>>"});
        const std::string input = pdf.build();
        const Signed s = sign(input);
        const std::string u = update(s, input);
        // Signature 10, field 12; number 11 stays unused and the catalog is not rewritten.
        EXPECT_TRUE(u.starts_with("\n10 0 obj\n<</Type/Sig "));
        // The field comes straight after the signature's endobj, so nothing was written in the
        // place where a new form would stand.
        EXPECT_NE(u.find("endobj\n12 0 obj\n<</FT/Sig /T(Signature1) "), std::string::npos);
        EXPECT_NE(u.find(c.expected), std::string::npos) << u.substr(u.find("endobj\n12 0 obj"));
        // The line feed in front pins the whole number, because "1 0 obj" is also the tail of
        // headers such as "11 0 obj".
        EXPECT_EQ(u.find("\n1 0 obj"), std::string::npos);
        EXPECT_EQ(u.find("11 0 obj"), std::string::npos);
        EXPECT_EQ(u.find("/Extensions"), std::string::npos);
        // /Size counts the unused number 11 as well: the largest number is 12, so it is 13.
        EXPECT_NE(u.find("trailer\n<</Size 13 "), std::string::npos);
        expectQpdfCheckPasses(dir, s.out);
    }
}

TEST(PAdESSignerForm, CatalogsTheTextPatternsWouldMisread) {
    TempDir dir;
    // A string holding ">>" does not cut the catalog short.
    {
        // Both kinds of bracket occur inside strings: ">>" in the language and "<<" in the page
        // label. Counting brackets without regard to strings would end the dictionary too early or
        // too late, so the copied text is compared in full.
        const std::string input = onePage("/Lang(en>>)/PageLabels<</Nums[0<</P(<<)>>]>>").build();
        const std::string u = update(sign(input), input);
        EXPECT_NE(
            u.find("1 0 obj\n<</Type/Catalog/Pages 2 0 R/Lang(en>>)/PageLabels<</Nums[0<</P(<<)>>]>>/AcroForm 5 0 R "),
            std::string::npos);
        expectQpdfCheckPasses(dir, sign(input).out);
    }
    // Extensions already declared: no second /Extensions entry.
    {
        // The declared extension is of another developer prefix, and it is still kept alone: the
        // signer adds nothing to it and only puts in the form reference.
        const std::string input = onePage("/Extensions<</ADBE<</BaseVersion/1.7/ExtensionLevel 3>>>>").build();
        const Signed s = sign(input);
        const std::string u = update(s, input);
        EXPECT_NE(u.find("/Extensions<</ADBE<</BaseVersion/1.7/ExtensionLevel 3>>>>/AcroForm 5 0 R >>\nendobj\n"),
                  std::string::npos);
        EXPECT_EQ(u.find("/ESIC"), std::string::npos);
        expectQpdfCheckPasses(dir, s.out);
    }
    // A form dictionary inside the catalog is not rewritten on a guess.
    EXPECT_EQ(refusal(bytesOf(onePage("/AcroForm<</Fields[]>>").build())).text,
              "Cannot resolve AcroForm /Fields safely");
}

TEST(PAdESSignerForm, PageFoundThroughThePageTree) {
    // Names spaced from their keys, and a first kid that is an empty /Pages node.
    const std::string input = MiniPDF{{{1, "<</Type/Catalog/Pages 2 0 R>>"},
                                       {2, "<</Type /Pages /Kids[5 0 R 3 0 R]>>"},
                                       {3, "<</Type /Page /Parent 2 0 R /MediaBox[0 0 1 1]>>"},
                                       {5, "<</Type /Pages /Kids[]>>"}},
                                      "",
                                      std::nullopt,
                                      1}
                                  .build();
    // Kid 5 comes first but holds no pages, so the search goes on to its sibling 3. The largest
    // number is 5, which makes the signature object 6.
    EXPECT_NE(update(sign(input), input).find("/Rect[0 0 0 0] /F 0 /P 3 0 R /V 6 0 R>>"), std::string::npos);
}

TEST(PAdESSignerLayout, TrailerRepeatsThePreviousOne) {
    TempDir dir;
    MiniPDF pdf = onePage();
    pdf.objects.push_back({4, "<</Title(Hand made)/Producer(MiniPDF)>>"});
    // These entries have to reappear in the new trailer, including one that the PDF format does
    // not define.
    pdf.trailerExtra =
        "/Info 4 0 R /ID [<00112233445566778899AABBCCDDEEFF> <FFEEDDCCBBAA99887766554433221100>] /Custom (kept)";
    const std::string input = pdf.build();
    // The 10 skips "startxref" and its line feed, and stoul stops at the end of the digits.
    const std::size_t startxref = std::stoul(input.substr(input.rfind("startxref\n") + 10));
    const Signed s = sign(input);
    const std::string u = update(s, input);
    // /Size, /Root and /Prev are written afresh and come first, then the remaining entries in
    // their old order. Object 4 is the largest, so three new numbers give 8. Both halves of /ID
    // stay as they were.
    EXPECT_NE(u.find("trailer\n<</Size 8 /Root 1 0 R /Prev " + std::to_string(startxref) +
                     " /Info 4 0 R /ID [<00112233445566778899AABBCCDDEEFF> <FFEEDDCCBBAA99887766554433221100>]"
                     " /Custom (kept)>>\nstartxref\n"),
              std::string::npos)
        << u.substr(u.find("trailer"));
    // startxref names the new section, and the file ends with %%EOF.
    const std::size_t newStartxref = std::stoul(u.substr(u.rfind("startxref\n") + 10));
    // The number counts from the start of the whole file, so it is looked up in the full output
    // and not in the update.
    EXPECT_TRUE(text(s.out).substr(newStartxref).starts_with("xref\n0 1\n"));
    EXPECT_TRUE(u.ends_with("\n%%EOF\n"));
    expectQpdfCheckPasses(dir, s.out);
    // Reads the check.pdf that the line above has just written, so the two calls have to stay in
    // this order.
    const auto info = test::runChecked({"qpdf", "--show-object=trailer", (dir / "check.pdf").string()});
    EXPECT_NE(info.out.find("/Info 4 0 R"), std::string::npos) << info.out;

    // Without an /ID there is none.
    const std::string bare = onePage().build();
    EXPECT_EQ(update(sign(bare), bare).find("/ID"), std::string::npos);
}

TEST(PAdESSignerLayout, ByteRangeAndDigest) {
    TempDir dir;
    const std::string input = onePage().build();
    std::vector<std::string> debug;
    // The current sink is kept and put back after signing, because the replacement writes into a
    // local vector.
    VmLog::Sink previous = VmLog::sink();
    VmLog::setSink([&](VmLog::Level level, std::string_view line) {
        if (level == VmLog::Level::debug) debug.emplace_back(line);
    });
    const Signed s = sign(input);
    VmLog::setSink(previous);
    const std::string out = text(s.out);

    const ByteRange r = byteRangeOf(out, input.size());
    // The gap between the ranges is the whole hexadecimal string with both its angle brackets: a
    // is the offset of the opening one, and b is one past the closing one.
    EXPECT_EQ(out[r.a], '<');
    EXPECT_EQ(out[r.b - 1], '>');
    // 37960 hexadecimal digits hold 18980 bytes, which is the room reserved for the CMS. The 2
    // stands for the brackets.
    EXPECT_EQ(r.b - r.a - 2, 37960u);
    // The second range reaches the last byte of the file, so nothing in it except the gap is left
    // uncovered.
    EXPECT_EQ(r.b + r.c, out.size());
    // "/Contents" has 9 characters, so this checks that the gap belongs to that key.
    EXPECT_EQ(out.substr(r.a - 9, 10), "/Contents<");
    const std::string filled = out.substr(r.textAt, out.find(']', r.textAt) + 1 - r.textAt);
    // Filling in the numbers must not change the length of the text: the offsets are already
    // fixed, and one more character would shift everything behind it.
    EXPECT_EQ(filled.size(), std::string("/ByteRange [0 0000000000 0000000000 0000000000 ]").size());
    char expected[64];
    std::snprintf(expected, sizeof expected, "/ByteRange [0 %010zu %010zu %010zu ]", r.a, r.b, r.c);
    EXPECT_EQ(filled, expected);

    // The CMS (lower-case hex) then zeros up to the end of the placeholder.
    const std::string hex = out.substr(r.a + 1, 37960);
    EXPECT_TRUE(std::all_of(hex.begin(), hex.end(), [](char c) { return std::isdigit(c) || (c >= 'a' && c <= 'f'); }));
    const Bytes cms = test::unhex(hex);
    // The outer SEQUENCE states its own length, which gives the place where the CMS ends and the
    // padding starts. The digits alone do not show it.
    const DER::Element outer = DER::parseElement(cms, 0);
    EXPECT_EQ(outer.tag, 0x30);
    EXPECT_TRUE(std::all_of(cms.begin() + outer.range.upperBound, cms.end(), [](std::uint8_t b) { return b == 0; }));

    // The digest handed to the CMS is SHA-256 of exactly the covered bytes (openssl's count).
    test::writeText(dir / "covered.bin", out.substr(0, r.a) + out.substr(r.b));
    const auto dgst = test::runChecked({"openssl", "dgst", "-sha256", "-r", (dir / "covered.bin").string()});
    // Stops the test unless there is exactly one debug line, since the first one is read below.
    ASSERT_EQ(debug.size(), 1u);
    std::string digest = dgst.out.substr(0, 64);
    // openssl prints lower-case digits, while the log line and the test's own hex function use
    // capitals.
    for (char& c : digest) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_EQ(debug[0], "    Content digest: " + digest);
    // The messageDigest attribute carries it.
    EXPECT_NE(test::hex(cms).find("06092A864886F70D01090431220420" + digest), std::string::npos);
}

TEST(PAdESSignerLayout, SigningDateInTheDictionaryAndTheCMS) {
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    const std::string input = onePage().build();
    const std::string out = text(sign(input).out);
    const std::size_t m = out.find("/M(D:", input.size());
    ASSERT_NE(m, std::string::npos);
    // The 5 skips "/M(D:", and the text runs up to the closing parenthesis.
    const std::string date = out.substr(m + 5, out.find(')', m) - m - 5);  // yyyyMMddHHmmssZ
    // Fourteen digits and the Z, which stands for UTC in place of an offset.
    ASSERT_EQ(date.size(), 15u);
    EXPECT_EQ(date.back(), 'Z');
    // The CMS signing-time attribute holds the same instant as a UTCTime (yyMMddHHmmssZ).
    const ByteRange r = byteRangeOf(out, input.size());
    const std::string cmsHex = out.substr(r.a + 1, 37960);
    // Fifteen bytes: the identifier of signing-time, the header of a set of 15 bytes and the
    // header of a UTCTime of 13. The search is in lower case because the file holds the CMS that
    // way.
    const std::size_t attribute = cmsHex.find("06092a864886f70d010905310f170d");
    ASSERT_NE(attribute, std::string::npos);
    // The 15 header bytes are 30 digits, and the 13 characters of the time are the next 26.
    const Bytes utcTime = test::unhex(cmsHex.substr(attribute + 30, 26));
    // UTCTime has a two-digit year, so the century is cut from the dictionary's date before
    // comparing.
    EXPECT_EQ(std::string(utcTime.begin(), utcTime.end()), date.substr(2));

    ::setenv("TZ", "EET-2EEST,M3.5.0/3,M10.5.0/4", 1);
    ::tzset();
    const std::string eastern = text(sign(input).out);
    const std::size_t m2 = eastern.find("/M(D:", input.size());
    const std::string zoned = eastern.substr(m2 + 5, eastern.find(')', m2) - m2 - 5);
    // Outside UTC the Z gives way to an offset such as +02'00', 7 characters after the 14 digits.
    EXPECT_EQ(zoned.size(), 21u) << zoned;
    // The rule in TZ has summer time, so the offset depends on the day the test runs and either
    // one is right.
    EXPECT_TRUE(zoned.ends_with("+02'00'") || zoned.ends_with("+03'00'")) << zoned;
}

TEST(PAdESSignerLayout, PlaceholderSizeLimit) {
    const std::string input = onePage().build();
    // Builds an attribute whose content has exactly n bytes, which lets the test steer the size of
    // the CMS.
    auto attributeOf = [](std::size_t n) { return DER::encodeTLV(0x30, Bytes(n, 0x11)); };
    // Takes the length from the CMS's outer header, because the placeholder is the same size in
    // every output and the zeros behind the CMS would otherwise count.
    auto cmsLength = [&](const Bytes& out) {
        const std::string t = text(out);
        const ByteRange r = byteRangeOf(t, input.size());
        Bytes cms = test::unhex(t.substr(r.a + 1, 37960));
        return static_cast<std::size_t>(DER::parseElement(cms, 0).range.upperBound);
    };
    const std::size_t first = cmsLength(sign(input, attributeOf(1000)).out);
    // Each further content byte makes the CMS one byte longer, since DER lengths from 256 to 65535
    // all take the same number of bytes and no header grows on the way. The room left by the first
    // signature is therefore what has to be added to 1000.
    const std::size_t exact = 1000 + (18980 - first);

    const Signed full = sign(input, attributeOf(exact));
    EXPECT_EQ(cmsLength(full.out), 18980u);
    const ByteRange r = byteRangeOf(text(full.out), input.size());
    EXPECT_NE(text(full.out)[r.b - 2], '0');  // the CMS ends in its last attribute byte 0x11
    // With the placeholder full there is no padding, and the last byte of the CMS stands directly
    // before the closing bracket.
    EXPECT_EQ(text(full.out).substr(r.b - 3, 3), "11>");

    try {
        // One byte more has to be refused. The refusal comes as a CardError that sign() lets
        // through, and nothing is cut off to make it fit.
        sign(input, attributeOf(exact + 1));
        ADD_FAILURE() << "a CMS of 18,981 bytes was accepted";
    } catch (const CardError& e) {
        EXPECT_EQ(e.text(), "CMS too large for placeholder");
    }
}

TEST(PAdESSignerLayout, OnlyItsOwnPlaceholdersAreFilled) {
    TempDir dir;
    // Look-alikes before the update: an unfilled placeholder and a /Contents< marker in strings, in
    // an object and in the catalog that gets rewritten after the signature dictionary.
    const std::string lookAlike = "(/ByteRange [0 0000000000 0000000000 0000000000 ] /Contents<00>)";
    // The same look-alike text goes into the catalog and into object 4, so it occurs twice in the
    // input and once more in the update. Object 4 also moves the new numbers to 5, 6 and 7.
    MiniPDF pdf = onePage("/Note" + lookAlike);
    pdf.objects.push_back({4, "<</Decoy" + lookAlike + ">>"});
    const std::string input = pdf.build();
    const Signed s = sign(input);
    const std::string out = text(s.out);
    EXPECT_EQ(out.substr(0, input.size()), input);
    const ByteRange r = byteRangeOf(out, input.size());
    // The filled /ByteRange has to stand exactly behind the opening entries of signature 5. A
    // place elsewhere would mean that a look-alike was filled.
    EXPECT_EQ(r.textAt,
              input.size() +
                  std::string("\n5 0 obj\n<</Type/Sig /Filter/Adobe.PPKLite /SubFilter/ETSI.CAdES.detached ").size());
    // The look-alike still reads as zeros, so a value other than zero shows that this is the one
    // that was filled in.
    EXPECT_NE(r.a, 0u);
    // The rewritten catalog still carries the look-alike untouched.
    EXPECT_NE(out.find("/Note" + lookAlike + "/AcroForm 6 0 R", input.size()), std::string::npos);
    EXPECT_EQ(out.substr(r.a - 9, 10), "/Contents<");
    expectQpdfCheckPasses(dir, s.out);
}

TEST(PAdESSignerLayout, EarlierSignaturesAreNotTouched) {
    TempDir dir;
    const std::string input = onePage().build();
    const Bytes once = sign(input).out;
    // The first output is the second input. It has objects 1 to 6, so the second signature is 7
    // and its field is 9, while 8 stays unused because the form exists already.
    const Signed twice = sign(text(once));
    EXPECT_EQ(text(twice.out).substr(0, once.size()), text(once));
    const std::string u = update(twice, text(once));
    EXPECT_NE(u.find("/T(Signature2) "), std::string::npos);
    // The second update rewrites the AcroForm made by the first (object 5) with both fields.
    EXPECT_NE(u.find("5 0 obj\n<< /SigFlags 3 /Fields [6 0 R 9 0 R] >>\nendobj\n"), std::string::npos) << u;
    // The first signature still covers exactly the first output. Those bytes are unchanged at the
    // front of the second file, so the ranges remain valid there.
    const ByteRange first = byteRangeOf(text(once), input.size());
    const ByteRange second = byteRangeOf(text(twice.out), once.size());
    EXPECT_EQ(second.b + second.c, twice.out.size());
    EXPECT_EQ(first.b + first.c, once.size());
    expectQpdfCheckPasses(dir, twice.out);
}

TEST(PAdESSignerLayout, CrossReferenceStreamBeforeTheUpdate) {
    TempDir dir;
    // Objects 1 to 3 plain, a cross-reference stream (object 4, no filter, W [1 2 1]) describing them.
    std::string text = "%PDF-1.5\n";
    std::vector<std::size_t> offsets;
    // The three plain objects. The cross-reference stream that follows is object 4 and has to list
    // its own offset as well.
    const std::vector<std::string> bodies = {"<</Type/Catalog/Pages 2 0 R>>", "<</Type/Pages/Kids[3 0 R]/Count 1>>",
                                             "<</Type/Page/Parent 2 0 R/MediaBox[0 0 612 792]>>"};
    for (std::size_t i = 0; i < bodies.size(); ++i) {
        offsets.push_back(text.size());
        text += std::to_string(i + 1) + " 0 obj\n" + bodies[i] + "\nendobj\n";
    }
    const std::size_t xrefAt = text.size();
    offsets.push_back(xrefAt);
    // Each row has 4 bytes: a type, an offset of two bytes and a generation. The first row is the
    // free entry of object 0. The braces matter, because a string literal starting with a NUL
    // would give an empty string.
    std::string rows = {'\x00', '\x00', '\x00', '\xFF'};
    for (std::size_t o : offsets) {
        rows += '\x01';
        // High byte first. Two bytes are enough because the document is far shorter than 65536
        // bytes.
        rows += static_cast<char>((o >> 8) & 0xFF);
        rows += static_cast<char>(o & 0xFF);
        rows += '\x00';
    }
    text += "4 0 obj\n<</Type/XRef/Size 5/W[1 2 1]/Root 1 0 R/ID[<0A0B><0C0D>]/Length " + std::to_string(rows.size()) +
            ">>\nstream\n" + rows + "\nendstream\nendobj\nstartxref\n" + std::to_string(xrefAt) + "\n%%EOF\n";
    expectQpdfCheckPasses(dir, bytesOf(text));

    // The update's section is a cross-reference stream too (object 8), listing the new objects, the
    // rewritten catalog and itself; the document entries of the stream's dictionary are carried over.
    const Signed s = sign(text);
    const std::string u = update(s, text);
    // An update after a cross-reference stream has no trailer keyword, as the stream's dictionary
    // takes over that part.
    EXPECT_EQ(u.find("trailer"), std::string::npos);
    const std::size_t section = u.find("8 0 obj\n<</Type/XRef ");
    ASSERT_NE(section, std::string::npos) << u.substr(u.size() - 200);
    // /Index lists five subsections of one entry each, for objects 1, 5, 6, 7 and 8. An entry
    // takes 1 + 5 + 2 = 8 bytes, which gives the length of 40. /Type, /Size and /W are made anew
    // and not copied from the old dictionary.
    EXPECT_TRUE(u.substr(section).starts_with("8 0 obj\n<</Type/XRef /Size 9 /Root 1 0 R /Prev " +
                                              std::to_string(xrefAt) +
                                              " /ID [<0A0B><0C0D>] /Index[1 1 5 1 6 1 7 1 8 1] /W[1 5 2] /Length 40>>"))
        << u.substr(section, 120);
    EXPECT_TRUE(u.ends_with("\nendstream\nendobj\nstartxref\n" + std::to_string(text.size() + section) + "\n%%EOF\n"));
    const std::map<int, std::size_t> listed = qpdfOffsets(dir, s.out);
    // The stream lists itself, and its offset agrees with the number behind startxref.
    EXPECT_EQ(listed.at(8), text.size() + section);
    // The signature is object 5, one byte into the update because of the line feed.
    EXPECT_EQ(listed.at(5), text.size() + 1);
    expectQpdfCheckPasses(dir, s.out);
}

TEST(PAdESSignerLog, StepLinesInOrder) {
    std::vector<std::pair<VmLog::Level, std::string>> lines;
    VmLog::Sink previous = VmLog::sink();
    // Lines of every level are collected together with the level, which is checked at the end.
    VmLog::setSink([&](VmLog::Level level, std::string_view line) { lines.emplace_back(level, std::string(line)); });
    sign(onePage().build());
    VmLog::setSink(previous);

    std::vector<std::string> steps;
    // The label is the text before the first space or equals sign. The digest line starts with
    // spaces, so its label is empty, and that is the empty entry between S12 and S13.
    for (const auto& [level, line] : lines) steps.push_back(line.substr(0, line.find_first_of(" =")));
    const std::vector<std::string> expected = {"S1", "S2", "S3",  "S4",  "S5",  "S6", "S7",
                                               "S8", "S9", "S10", "S11", "S12", "",   "S13"};
    // The test stops here on a difference, because the checks below pick lines by their position.
    ASSERT_EQ(steps, expected);
    EXPECT_EQ(lines[1].second, "S2 eof/startxref ok");
    EXPECT_EQ(lines[2].second, "S3 root=1");
    EXPECT_EQ(lines[5].second, "S6 page=3");
    EXPECT_EQ(lines[6].second, "S7 objs built");
    EXPECT_EQ(lines[8].second, "S9 xref/trailer ok");
    EXPECT_EQ(lines[9].second, "S10 contents marker ok");
    EXPECT_EQ(lines[10].second, "S11 br found");
    EXPECT_EQ(lines[11].second, "S12 ranges ok");
    EXPECT_TRUE(lines[12].second.starts_with("    Content digest: "));
    for (std::size_t i = 0; i < lines.size(); ++i) {
        // Only the digest line, at index 12, is logged as debug.
        EXPECT_EQ(lines[i].first, i == 12 ? VmLog::Level::debug : VmLog::Level::trace) << lines[i].second;
    }
}

TEST(PAdESSignerRefusals, MessagesAndNoSignature) {
    const std::string good = onePage().build();
    const std::size_t startxref = good.rfind("startxref");
    struct Case {
        const char* name;
        std::string pdf;
        std::string message;
    };
    MiniPDF missingCatalog = onePage();
    // No object 9 exists, so the trailer points to a catalog that the table does not list.
    missingCatalog.root = 9;
    // The catalog names a form that the document does not contain.
    MiniPDF missingForm = onePage("/AcroForm 7 0 R");
    MiniPDF noFields = onePage("/AcroForm 4 0 R");
    noFields.objects.push_back({4, "<</SigFlags 3>>"});
    MiniPDF badFields = onePage("/AcroForm 4 0 R");
    // A string among the references: the array can be read, but its entries are not all fields.
    badFields.objects.push_back({4, "<</Fields[5 0 R (x)]>>"});
    MiniPDF danglingFields = onePage("/AcroForm 4 0 R");
    danglingFields.objects.push_back({4, "<</Fields 8 0 R>>"});
    MiniPDF badFormKey = onePage("/AcroForm 4 0 R");
    // The key occurs twice, so it is not clear which array counts, and the signer refuses to pick
    // one.
    badFormKey.objects.push_back({4, "<</Fields[]/Fields[]>>"});
    MiniPDF encrypted = onePage();
    // The content of this dictionary plays no part in the expected result; the trailer's /Encrypt
    // entry leads to it.
    encrypted.objects.push_back({4, "<</Filter/Standard/V 2/R 3/O<00>/U<00>/P -4>>"});
    encrypted.trailerExtra = "/Encrypt 4 0 R";
    // Catalog in an object stream: the header of object 1 exists only inside the compressed stream.
    const std::string objectStream =
        "%PDF-1.5\n5 0 obj\n<</Type/ObjStm/N 1/First 4/Length "
        "30/Filter/FlateDecode>>\nstream\nx\x9c...\nendstream\nendobj\n"
        "2 0 obj\n<</Type/Pages/Kids[]/Count 0>>\nendobj\n"
        "xref\n0 1\n0000000000 65535 f \n5 1\n0000000009 00000 n \ntrailer\n<</Size 6/Root 1 0 R>>\nstartxref\n" +
        std::to_string(std::string("%PDF-1.5\n5 0 obj\n<</Type/ObjStm/N 1/First 4/Length "
                                   "30/Filter/FlateDecode>>\nstream\nx\x9c...\nendstream\nendobj\n"
                                   "2 0 obj\n<</Type/Pages/Kids[]/Count 0>>\nendobj\n")
                           .size()) +
        "\n%%EOF\n";

    const Case cases[] = {
        {"no %%EOF", good.substr(0, good.rfind("%%EOF")), "Cannot find %%EOF"},
        {"no startxref", good.substr(0, startxref) + good.substr(good.rfind("%%EOF")), "Cannot find trailer"},
        {"startxref not a number", good.substr(0, startxref) + "startxref\n12x\n%%EOF\n", "Bad startxref"},
        {"startxref negative", good.substr(0, startxref) + "startxref\n-5\n%%EOF\n", "Bad startxref"},
        {"startxref after %%EOF", good.substr(0, startxref) + "%%EOF\nstartxref\n9\n", "Bad startxref"},
        {"startxref beyond the file", good.substr(0, startxref) + "startxref\n999999\n%%EOF\n", "Bad startxref"},
        {"startxref not at a section", good.substr(0, startxref) + "startxref\n0\n%%EOF\n", "Bad startxref"},
        {"unreadable trailer",
         [&] {
             std::string t = good;
             // Replaces the trailer's first ten characters with a text that gives /Size twice, or
             // three times with the original entry, so the dictionary cannot be read.
             t.replace(t.find("trailer\n<<"), 10, "trailer\n<</Size 4/Size 4");
             return t;
         }(),
         "Cannot find trailer"},
        {"no /Root",
         [&] {
             std::string t = good;
             // Both texts have 11 characters and stand behind the table, so no offset changes and
             // only the missing /Root is tested.
             t.replace(t.find("/Root 1 0 R"), 11, "/Info 1 0 R");
             return t;
         }(),
         "No /Root in trailer"},
        {"/Root of another generation",
         [&] {
             std::string t = good;
             // Object 1 is listed with generation 0, so a reference to generation 1 leads to no
             // object.
             t.replace(t.find("/Root 1 0 R"), 11, "/Root 1 1 R");
             return t;
         }(),
         "Catalog object not found"},
        {"catalog missing", missingCatalog.build(), "Catalog object not found"},
        {"catalog in an object stream", objectStream, "Catalog object not found"},
        {"AcroForm missing", missingForm.build(), "AcroForm object not found"},
        {"AcroForm without /Fields", noFields.build(), "Cannot resolve AcroForm /Fields safely"},
        {"AcroForm /Fields with a direct object", badFields.build(), "Cannot resolve AcroForm /Fields safely"},
        {"AcroForm /Fields pointing nowhere", danglingFields.build(), "Cannot resolve AcroForm /Fields safely"},
        {"AcroForm with a repeated key", badFormKey.build(), "Cannot resolve AcroForm /Fields safely"},
        {"encrypted", encrypted.build(), "This PDF is encrypted; it cannot be signed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Refusal r = refusal(bytesOf(c.pdf));
        EXPECT_EQ(r.text, c.message);
        // All of these problems have to be found before the signing closure is called, so a
        // refused document never costs a signature.
        EXPECT_FALSE(r.signBlockCalled);
    }
}

TEST(PAdESSignerRefusals, ThePlacementIsCheckedAgainstTheDocumentFirst) {
    const Bytes pdf = bytesOf(onePage().build());
    const PDFStampPlacement placement(0, false, 0.1, 0.1, 0.3, 0.1, PDFStampLanguage::ro);
    // bound() ties the placement to the bytes of a document. Here they belong to a different one,
    // which stands for a file that was changed after the preview.
    Refusal r = refusal(pdf, placement.bound(bytesOf("another document")));
    EXPECT_EQ(r.text, "The PDF changed after stamp placement. Open the preview again");
    EXPECT_FALSE(r.signBlockCalled);
    // Bound to the very bytes being signed, the same placement is accepted. The other tests use
    // placements that are not bound at all, and those are signed without this check.
    EXPECT_EQ(refusal(pdf, placement.bound(pdf)).text, "(signed)");
    // A document problem is reported before anything about the stamp.
    r = refusal(bytesOf("%PDF-1.4\n"), PDFStampPlacement(0, false, 0.9, 0.9, 0.3, 0.3, PDFStampLanguage::ro));
    EXPECT_EQ(r.text, "Cannot find %%EOF");
}

TEST(PAdESSignerRefusals, ErrorsOfTheSigningClosurePassThrough) {
    // A type the signer cannot know, which shows that the exception is not replaced by a
    // CardError.
    struct ClosureError : std::exception {};
    const Bytes pdf = bytesOf(onePage().build());
    EXPECT_THROW(PAdESSigner().signPDF(pdf, holderCertificate(), stampAttribute, std::nullopt,
                                       [](ByteView) -> Bytes { throw ClosureError(); }),
                 ClosureError);
    try {
        PAdESSigner().signPDF(pdf, holderCertificate(), stampAttribute, std::nullopt,
                              [](ByteView) -> Bytes { throw CardError::wrongPIN(2); });
        ADD_FAILURE();
    } catch (const CardError& e) {
        // The error keeps its kind and the number of attempts left. Wrapped as signFailed, it
        // would no longer tell a caller that the PIN was wrong.
        EXPECT_EQ(e, CardError::wrongPIN(2));
    }
    // A certificate the CMS builder cannot read fails after the layout, before the closure.
    bool called = false;
    EXPECT_THROW(PAdESSigner().signPDF(pdf, bytesOf("not a certificate"), stampAttribute, std::nullopt,
                                       [&](ByteView) {
                                           called = true;
                                           return Bytes(256, 1);
                                       }),
                 CardError);
    EXPECT_FALSE(called);
}

// The objects the writer reads and rewrites are the ones the cross-reference data lists, as readers
// find them; documents crafted to make the signer read something else are refused or signed as
// readers show them. The pades bench has poppler, mupdf and qpdf compare the views of the same files.

using test::classic;
using test::CraftedPDF;
using test::Objects;
using test::StreamPDF;
using test::textPage;
using test::withUpdate;

// The update's object with this number (its whole text, header to endobj).
std::string updatedObject(const std::string& u, int n, int generation = 0) {
    const std::string header = std::to_string(n) + " " + std::to_string(generation) + " obj\n";
    // The header counts only at the start of the update or after a line feed, so object 1 is not
    // found inside the header of object 11.
    std::size_t at = u.starts_with(header) ? 0 : u.find("\n" + header);
    // An empty result means that the update does not contain the object. Tests use this to show
    // that an object was not rewritten.
    if (at == std::string::npos) return std::string();
    if (u[at] == '\n') ++at;
    // The text ends before endobj and keeps the line feed, which is why the expected texts end in
    // one.
    return u.substr(at, u.find("endobj", at) - at);
}

// Offset of object n's entry in the last table of a MiniPDF document (one subsection from 0).
std::size_t entryOffset(const std::string& pdf, int n) {
    // The searched text includes the start of the subsection line, so the startxref keyword near
    // the end of the file does not match.
    const std::size_t xref = pdf.rfind("xref\n0 ");
    // Skips the rest of the subsection line and then n entries of 20 bytes. Object 0 comes first,
    // so object 1 starts 20 bytes in.
    return pdf.find('\n', xref + 5) + 1 + 20 * static_cast<std::size_t>(n);
}

// Returns a reference into the given vector, so the caller has to keep that vector for as long as
// it uses the document. An unknown name throws, which makes a renamed document fail its tests at
// once.
const CraftedPDF& crafted(const std::vector<CraftedPDF>& all, const std::string& name) {
    for (const CraftedPDF& c : all) {
        if (c.name == name) return c;
    }
    throw std::runtime_error("no crafted document " + name);
}

TEST(PAdESSignerCrafted, EachDocumentIsRefusedOrSignedAsExpected) {
    TempDir dir;
    for (const CraftedPDF& c : test::craftedPDFs()) {
        SCOPED_TRACE(c.name);
        const Refusal r = refusal(bytesOf(c.pdf));
        // A document without an expected refusal has to be signed, and the marker text covers that
        // case in the same comparison.
        EXPECT_EQ(r.text, c.refusal.value_or("(signed)"));
        if (c.refusal) {
            EXPECT_FALSE(r.signBlockCalled);
        }
        // refusal() throws the output away, so the document is signed a second time for qpdf.
        // Looking at the result first keeps an unexpected refusal from leaving the loop as an
        // exception.
        if (!c.refusal && r.text == "(signed)") expectQpdfCheckPasses(dir, sign(c.pdf).out);
    }
}

TEST(PAdESSignerCrafted, CatalogFromTheCrossReferenceStream) {
    const auto all = test::craftedPDFs();
    // The decoy in a comment is not what the stream lists: the real catalog (page tree 2) is copied.
    const std::string& input = crafted(all, "decoy catalog in a comment, cross-reference stream").pdf;
    const std::string catalog = updatedObject(update(sign(input), input), 1);
    // The real catalog names page tree 2. A copy of the decoy would begin differently or carry
    // other entries before the form.
    EXPECT_TRUE(catalog.starts_with("1 0 obj\n<</Type/Catalog/Pages 2 0 R/AcroForm ")) << catalog;
    // The newest page content after an update of an xref-stream file is what the page shows.
    const std::string& updated = crafted(all, "cross-reference stream, then an update of the page").pdf;
    EXPECT_EQ(refusal(bytesOf(updated)).text, "(signed)");
}

TEST(PAdESSignerCrafted, NumbersComeFromStructureOnly) {
    const auto all = test::craftedPDFs();
    // Object 6 is listed (written "6 0  obj") and /Size 7 sits behind a comment: new objects from 7.
    const std::string& hidden = crafted(all, "/Size behind a comment and two spaces before obj").pdf;
    const std::string u = update(sign(hidden), hidden);
    EXPECT_TRUE(u.starts_with("\n7 0 obj\n<</Type/Sig ")) << u.substr(0, 40);
    // Three new objects from 7 on make the new /Size 10.
    EXPECT_NE(u.find("trailer\n<</Size 10 "), std::string::npos);
    // Page text that reads like a trailer or a header changes nothing.
    const std::string& text = crafted(all, "numbers in page text").pdf;
    EXPECT_TRUE(update(sign(text), text).starts_with("\n6 0 obj\n<</Type/Sig "));

    // A table listing an object above the largest number readers accept.
    std::string listed = classic(textPage()).build();
    // The entry is a free one, and its number alone is enough for the refusal.
    listed = test::replaced(listed, "trailer\n", "8388608 1\n0000000000 00000 f \ntrailer\n");
    EXPECT_EQ(refusal(bytesOf(listed)).text, test::tooManyObjects);
    // The last free numbers: base + 3 must stay within the limit.
    MiniPDF full = classic(textPage());
    full.size = 8388606;
    // From 8388606 the three new numbers would make /Size 8388609, one above the limit.
    EXPECT_EQ(refusal(bytesOf(full.build())).text, test::tooManyObjects);
    full.size = 8388605;
    // From 8388605 the new /Size is exactly 8388608, which is still accepted.
    EXPECT_TRUE(update(sign(full.build()), full.build()).find("trailer\n<</Size 8388608 ") != std::string::npos);
}

TEST(PAdESSignerCrafted, NamesAndStringsDecoded) {
    const auto all = test::craftedPDFs();
    // /Acro#46orm is the form: it gets the field, and the catalog is not rewritten with a second one.
    const std::string& escaped = crafted(all, "escaped /AcroForm key and a hexadecimal field name").pdf;
    std::string u = update(sign(escaped), escaped);
    // An empty text means that the catalog is not in the update.
    EXPECT_EQ(updatedObject(u, 1), "");
    // Object 9 is the existing form: it keeps its field 10 and gets the new field 13.
    EXPECT_NE(updatedObject(u, 9).find("/Fields [10 0 R 13 0 R]"), std::string::npos) << u;
    // The field named <5369676E617475726531> is Signature1.
    EXPECT_NE(u.find("/T(Signature2) "), std::string::npos);
    const std::string& utf16 = crafted(all, "UTF-16 field name").pdf;
    // The new field is Signature4, so the name written in UTF-16 was decoded and counted as number
    // 3.
    EXPECT_NE(update(sign(utf16), utf16).find("/T(Signature4) "), std::string::npos);
    // Names with 0x85 and 0xA0 (UTF-8 of U+0085 and U+00A0) are copied whole.
    const std::string& utf8 = crafted(all, "UTF-8 names with A0 and 85").pdf;
    const std::string form = updatedObject(update(sign(utf8), utf8), 9);
    // Both bytes are blanks in some single-byte character sets. A reader that took them as such
    // would break these names in two.
    EXPECT_NE(form.find("/F\xC2\xA0X 5 0 R /G\xE2\x80\x85Y 5 0 R"), std::string::npos) << form;
    // Keys that decode alike are a repeated key.
    EXPECT_EQ(refusal(bytesOf(classic(textPage("X", "/Pag#65s 2 0 R")).build())).text, "Catalog object not found");
}

TEST(PAdESSignerCrafted, WidgetNamesThePageOfThePageTree) {
    const auto all = test::craftedPDFs();
    const std::string& labelled = crafted(all, "a page label before the page").pdf;
    // The page label's dictionary comes earlier in the file, but the page is found by following
    // the page tree to object 3.
    EXPECT_NE(update(sign(labelled), labelled).find("/F 0 /P 3 0 R /V "), std::string::npos);
    // A tree that cannot be followed leaves the widget without a page.
    Objects objects = textPage();
    // The page tree's only kid is an object that does not exist.
    objects[1].second = "<</Type/Pages/Kids[9 0 R]/Count 1>>";
    const std::string dangling = classic(objects).build();
    // The /P entry is left out altogether, which leaves two spaces in its place, and the document
    // is still signed.
    EXPECT_NE(update(sign(dangling), dangling).find("/Rect[0 0 0 0] /F 0  /V 6 0 R>>"), std::string::npos);
}

TEST(PAdESSignerCrafted, EverydayLayouts) {
    const auto all = test::craftedPDFs();
    // The catalog of generation 2 is rewritten with its generation, in the object and the table.
    const std::string& gen2 = crafted(all, "catalog of generation 2").pdf;
    const std::string u = update(sign(gen2), gen2);
    EXPECT_TRUE(updatedObject(u, 1, 2).starts_with("1 2 obj\n<</Type/Catalog/Pages 2 0 R/AcroForm 7 0 R ")) << u;
    // The line feeds around "1 1" make sure that this is the subsection line of object 1.
    const std::size_t entry = u.find("\n1 1\n");
    ASSERT_NE(entry, std::string::npos);
    // Behind the 5 characters of the subsection line come 10 digits of offset. The generation
    // follows, and it has to be 2 here as in the object's header.
    EXPECT_EQ(u.substr(entry + 5 + 10, 9), " 00002 n ");
    EXPECT_NE(u.find("/Root 1 2 R /Prev "), std::string::npos);
}

TEST(PAdESSignerCrafted, HybridFilesReadBothSections) {
    // A table entry in use that the stream contradicts is damaged data.
    const auto all = test::craftedPDFs();
    std::string hybrid = crafted(all, "hybrid file, catalog in the table and the stream").pdf;
    const std::size_t table = hybrid.rfind("xref\n0 7\n");
    // One entry of 20 bytes behind the start of the table is object 1, the catalog.
    const std::size_t entry = hybrid.find('\n', table + 5) + 1 + 20;
    // Only the table's offset is changed; the entry stays in use and the stream keeps its own
    // value, so the two disagree.
    hybrid.replace(entry, 10, "0000000009");
    EXPECT_EQ(refusal(bytesOf(hybrid)).text, test::damaged);
}

TEST(PAdESSignerObjects, EntriesThatDoNotLeadToTheObjectAreRefused) {
    const std::string good = onePage().build();
    // The new entry has to be 20 bytes long like the old one, so that everything behind it stays
    // where it is and only this entry is wrong.
    auto withEntry = [&](int n, const std::string& entry) {
        std::string t = good;
        t.replace(entryOffset(t, n), 20, entry);
        return t;
    };
    char atPages[32];
    // An entry for object 2's place, which is then given to other objects.
    std::snprintf(atPages, sizeof atPages, "%010zu 00000 n \n", good.find("2 0 obj"));
    char intoHeader[32];
    // One byte into the header, where the number has already been passed.
    std::snprintf(intoHeader, sizeof intoHeader, "%010zu 00000 n \n", good.find("1 0 obj") + 1);
    struct Case {
        const char* name;
        std::string pdf;
        std::string message;
    };
    // Two kinds of failure are kept apart. An entry in use that does not lead to its object means
    // damaged data. A free entry is a clear statement that the object does not exist, so the
    // catalog is simply not found.
    const Case cases[] = {
        {"offset of another object", withEntry(1, atPages), test::damaged},
        {"offset inside the header", withEntry(1, intoHeader), test::damaged},
        {"offset beyond the file", withEntry(1, "9999999999 00000 n \n"), test::damaged},
        {"generation of another object", withEntry(1, good.substr(entryOffset(good, 1), 11) + "00001 n \n"),
         test::damaged},
        // Any listed object, not only those the signer reads: a reader would rebuild the table.
        {"an unread object's offset", withEntry(3, atPages), test::damaged},
        {"free entry", withEntry(1, "0000000000 00001 f \n"), "Catalog object not found"},
        {"freed by a later update", withUpdate(good, {{4, "<</Filler true>>"}}, {1}), "Catalog object not found"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Refusal r = refusal(bytesOf(c.pdf));
        EXPECT_EQ(r.text, c.message);
        EXPECT_FALSE(r.signBlockCalled);
    }
    // The form and its /Fields array.
    MiniPDF form = onePage("/AcroForm 4 0 R");
    form.objects.push_back({4, "<</Fields 5 0 R>>"});
    form.objects.push_back({5, "[]"});
    std::string badForm = form.build();
    // The entry is free, so the form counts as missing although its text is still in the file.
    badForm.replace(entryOffset(badForm, 4), 20, "0000000000 00001 f \n");
    EXPECT_EQ(refusal(bytesOf(badForm)).text, "AcroForm object not found");
    std::string badFields = form.build();
    // Here the form can be read and only its array is gone, which gives the message about /Fields.
    badFields.replace(entryOffset(badFields, 5), 20, "0000000000 00001 f \n");
    EXPECT_EQ(refusal(bytesOf(badFields)).text, "Cannot resolve AcroForm /Fields safely");
}

TEST(PAdESSignerObjects, TableEntryLayouts) {
    const std::string good = onePage().build();
    // Every entry of the table rewritten with another ending (the offsets before the table stay valid).
    auto withEnding = [&](const std::string& ending) {
        // The table starts behind all the objects, so entries of another length move only the
        // trailer, and the number behind startxref stays right.
        const std::size_t first = entryOffset(good, 0);
        std::string t = good.substr(0, first);
        // The first 18 bytes are the offset, the generation, the letter and the spaces between
        // them. Only what follows is exchanged, for entries 0 to 3.
        for (int n = 0; n <= 3; ++n) t += good.substr(entryOffset(good, n), 18) + ending;
        return t + good.substr(entryOffset(good, 4));
    };
    struct Case {
        const char* name;
        std::string pdf;
        bool accepted;
    };
    const Case cases[] = {
        {"SP LF", withEnding(" \n"), true},
        {"SP CR", withEnding(" \r"), true},
        {"CR LF", withEnding("\r\n"), true},
        {"LF alone (19 bytes)", withEnding("\n"), true},
        {"CR alone (19 bytes)", withEnding("\r"), true},
        {"SP SP LF (21 bytes)", withEnding("  \n"), false},
        {"subsection header ending in CR LF",
         [&] {
             std::string t = good;
             // The header lines get longer, but everything that an offset points to stands before
             // them.
             t.replace(t.rfind("xref\n0 4\n"), 9, "xref\r\n0 4\r\n");
             return t;
         }(),
         true},
        {"subsection longer than its entries",
         [&] {
             std::string t = good;
             // The table now claims a fifth entry where the trailer begins.
             t.replace(t.rfind("xref\n0 4\n"), 9, "xref\n0 5\n");
             return t;
         }(),
         false},
        {"a letter in an offset",
         [&] {
             std::string t = good;
             // The fourth digit of object 1's offset becomes a letter.
             t[entryOffset(t, 1) + 3] = 'f';
             return t;
         }(),
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Refusal r = refusal(bytesOf(c.pdf));
        // A table that cannot be read is reported as a bad startxref, since no section is found
        // where it points.
        EXPECT_EQ(r.text, c.accepted ? "(signed)" : "Bad startxref");
    }
}

TEST(PAdESSignerObjects, NewestRevisionThroughPrev) {
    TempDir dir;
    // Revision 1 rewrites the catalog; revision 2 touches only object 4, so the catalog is found in
    // the section its /Prev names, not in the original one.
    const std::string original = onePage("/Lang(old)").build();
    // The language tells the two catalogs apart: the copy in the signed file has to say new.
    const std::string revised = withUpdate(original, {{1, "<</Type/Catalog/Pages 2 0 R/Lang(new)>>"}});
    const std::string input = withUpdate(revised, {{4, "<</Filler true>>"}});
    const Signed s = sign(input);
    EXPECT_TRUE(
        updatedObject(update(s, input), 1).starts_with("1 0 obj\n<</Type/Catalog/Pages 2 0 R/Lang(new)/AcroForm "));
    // qpdf has to follow the whole chain of four sections, from the signature back to the original
    // table.
    expectQpdfCheckPasses(dir, s.out);
    // A /Prev beyond the file, or to a place that holds no section.
    for (const std::string& prev : {std::string("999999"), std::string("3")}) {
        SCOPED_TRACE(prev);
        std::string broken = input;
        const std::size_t at = broken.rfind("/Prev ") + 6;
        // Replaces the digits up to the closing bracket, so only the newest section's link is
        // broken and its own entries stay readable.
        broken.replace(at, broken.find('>', at) - at, prev);
        EXPECT_EQ(refusal(bytesOf(broken)).text, test::damaged);
    }
}

TEST(PAdESSignerObjects, AcroFormAndFieldsThroughTheTable) {
    TempDir dir;
    // Look-alikes of the form (4) and of its /Fields array (8) in a content stream: the update holds
    // the real field 7 and the new one.
    for (const std::string& decoy : {std::string("\n8 0 obj\n[3 0 R]\nendobj\n"),
                                     std::string("\n4 0 obj\n<</Fields[3 0 R]/SigFlags 1>>\nendobj\n")}) {
        SCOPED_TRACE(decoy);
        // The page shows stream 9, which makes the decoy ordinary page content.
        MiniPDF pdf = onePage("/AcroForm 4 0 R", "/Contents 9 0 R");
        pdf.objects.push_back({4, "<</Fields 8 0 R>>"});
        pdf.objects.push_back({7, "<</FT/Tx/T(Name)>>"});
        pdf.objects.push_back({8, "[7 0 R]"});
        pdf.objects.push_back({9, test::streamObject(decoy)});
        const std::string input = pdf.build();
        const Signed s = sign(input);
        const std::string u = update(s, input);
        // If the decoy had been read, the array would hold page 3 instead of field 7. Object 9 is
        // the largest number, so the new field is 12.
        EXPECT_NE(u.find("4 0 obj\n<< /Fields [7 0 R 12 0 R] /SigFlags 3>>\nendobj\n"), std::string::npos) << u;
        expectQpdfCheckPasses(dir, s.out);
    }
}

TEST(PAdESSignerObjects, OverlappingObjectsAreRefused) {
    // The catalog's string runs over the page tree's header: reading both would read the same bytes
    // twice, and readers could take either.
    MiniPDF pdf = onePage("/Note(");
    // The string opened in the catalog is closed only behind the page tree's dictionary, so the
    // page tree's header lies inside it.
    pdf.objects[1].second = "<</Type/Pages/Kids[3 0 R]/Count 1>>)";
    pdf.objects[0].second = "<</Type/Catalog/Pages 2 0 R/Note(";
    std::string text = pdf.build();
    // Adds the brackets that end the catalog behind the string.
    text = test::replaced(text, "/Note(\nendobj\n2 0 obj\n<</Type/Pages/Kids[3 0 R]/Count 1>>)",
                          "/Note(\nendobj\n2 0 obj\n<</Type/Pages/Kids[3 0 R]/Count 1>>)>>");
    const Refusal r = refusal(bytesOf(text));
    EXPECT_NE(r.text, "(signed)");
    EXPECT_FALSE(r.signBlockCalled);
}

}  // namespace
}  // namespace velmora

// ---- Visible stamps ----

namespace velmora {
namespace {

// On the first page and within its edges: 0.55 + 0.4 = 0.95 across and 0.05 + 0.12 = 0.17 in
// height.
const PDFStampPlacement stampAt(0, false, 0.55, 0.05, 0.4, 0.12, PDFStampLanguage::ro);

// Like sign(), but with a visible stamp and a certificate the caller may choose, as the holder's
// name is drawn in the stamp. The DigestInfo is not checked here.
Signed signStamped(const std::string& pdf, const PDFStampPlacement& placement = stampAt,
                   const Bytes& certificate = holderCertificate()) {
    Signed result;
    result.out = PAdESSigner().signPDF(bytesOf(pdf), certificate, stampAttribute, placement, [&](ByteView) {
        ++result.calls;
        return Bytes(256, 0x5A);
    });
    return result;
}

TEST(PAdESSignerStamp, TheStampReplacesTheInvisibleWidget) {
    TempDir dir;
    const std::string input = onePage().build();  // objects 1 to 3: base 3
    const Signed s = signStamped(input);
    EXPECT_EQ(s.calls, 1);
    const std::string u = update(s, input);
    // The field is split in two: object 6 keeps the name and the signature value, and its kid 12
    // is the widget on the page.
    EXPECT_EQ(updatedObject(u, 6), "6 0 obj\n<< /FT /Sig /T (Signature1) /V 4 0 R /Kids [12 0 R] >>\n");
    EXPECT_EQ(u.find("/Rect[0 0 0 0]"), std::string::npos);
    EXPECT_NE(updatedObject(u, 5).find("<</Fields[6 0 R]/SigFlags 3>>"), std::string::npos);
    EXPECT_NE(updatedObject(u, 1).find("/AcroForm 5 0 R"), std::string::npos);
    // The stamp's objects start right behind the field, with the font at 7.
    EXPECT_TRUE(updatedObject(u, 7).starts_with("7 0 obj\n<< /Type /Font /Subtype /Type0 "));
    // The widget names its parent field, the signature and the page, so a reader gets from the
    // drawn stamp to the signature it belongs to.
    EXPECT_NE(updatedObject(u, 12).find("/Subtype /Widget /Parent 6 0 R /V 4 0 R /P 3 0 R "), std::string::npos);
    EXPECT_NE(updatedObject(u, 13).find("/Subtype /Form"), std::string::npos);
    // The page is rewritten to list the widget, which the invisible field did not need.
    EXPECT_TRUE(updatedObject(u, 3).ends_with("/Annots [12 0 R] >>\n"));
    // The largest new number is 13, so /Size is 14 and not the 7 of an invisible signature.
    EXPECT_NE(u.find("trailer\n<</Size 14 /Root 1 0 R /Prev "), std::string::npos);

    // Every object listed where it is, as qpdf reads the table.
    const auto offsets = qpdfOffsets(dir, s.out);
    // Object 2 is left out because the page tree is not rewritten and stays in its old place.
    for (int n : {1, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13}) {
        SCOPED_TRACE(n);
        ASSERT_TRUE(offsets.count(n));
        // The length covers the number and the 6 characters of " 0 obj".
        EXPECT_EQ(text(s.out).substr(offsets.at(n), std::to_string(n).size() + 6), std::to_string(n) + " 0 obj");
    }
    expectQpdfCheckPasses(dir, s.out);

    // The signature's own placeholders are still the ones filled.
    const ByteRange r = byteRangeOf(text(s.out), input.size());
    EXPECT_EQ(r.b + r.c, s.out.size());
    EXPECT_EQ(s.out[r.a], '<');
}

TEST(PAdESSignerStamp, ASecondStampedSignatureKeepsTheFirst) {
    TempDir dir;
    const std::string input = onePage().build();
    const std::string once = text(signStamped(input).out);
    // Another place and another language than the first stamp, on the same page.
    const PDFStampPlacement lower(0, false, 0.05, 0.8, 0.4, 0.12, PDFStampLanguage::en);
    const Signed twice = signStamped(once, lower);
    const std::string u = update(twice, once);
    // base is 13 now: signature 14, field 16 (Signature2), the stamp from 17.
    EXPECT_NE(updatedObject(u, 5).find("/Fields [6 0 R 16 0 R]"), std::string::npos) << updatedObject(u, 5);
    EXPECT_NE(updatedObject(u, 16).find("/T (Signature2) /V 14 0 R /Kids [22 0 R]"), std::string::npos);
    // The page is rewritten from its newest version, so the first widget stays in the list and the
    // second is added behind it.
    EXPECT_TRUE(updatedObject(u, 3).ends_with("/Annots [12 0 R 22 0 R] >>\n")) << updatedObject(u, 3);
    expectQpdfCheckPasses(dir, twice.out);
}

TEST(PAdESSignerStamp, RefusedStampsNeverReachTheSigningClosure) {
    TempDir dir;
    // Creates further certificates with the test PKI. The one used here has an emoji in the
    // holder's name.
    test::runChecked({"/usr/bin/python3", test::fixture("certs/make_stamp_holders.py").string(), VELMORA_TEST_PKI_DIR,
                      dir.path().string()});
    const Bytes emoji = test::readFile(dir / "emoji.der");
    // A resource folder with the font metrics but without the font itself.
    const auto noFont = test::stampFolder(dir, "no-font", {test::kStampMetrics});
    test::StreamPDF pagesPacked;
    pagesPacked.objects = {{1, "<</Type/Catalog/Pages 2 0 R>>"}, {2, "<</Type/Pages/Kids[3 0 R]/Count 1>>"}};
    // The page exists only inside an object stream. An invisible signature does not rewrite the
    // page, but a stamp has to.
    pagesPacked.packed = {{3, "<</Type/Page/Parent 2 0 R/MediaBox[0 0 612 792]>>"}};
    MiniPDF encrypted = onePage();
    encrypted.objects.push_back({4, "<</Filter/Standard/V 2/R 3/O<00>/U<00>/P -4>>"});
    encrypted.trailerExtra = "/Encrypt 4 0 R";
    const std::string plain = onePage().build();
    struct Case {
        const char* name;
        std::string pdf;
        PDFStampPlacement placement;
        Bytes certificate;
        bool withoutFont;
        std::string message;
    };
    // The second placement reaches 0.7 + 0.4 = 1.1 of the width. The third asks for page index 1
    // in a document whose only page has index 0.
    const Case cases[] = {
        {"an emoji in the holder name", plain, stampAt, emoji, false,
         "The signature font cannot display a character in the signer name"},
        {"a placement off the page", plain, PDFStampPlacement(0, false, 0.7, 0, 0.4, 0.1, PDFStampLanguage::ro),
         holderCertificate(), false, "The signature stamp must fit inside the page"},
        {"a page index at the count", plain, PDFStampPlacement(1, false, 0.1, 0.1, 0.4, 0.1, PDFStampLanguage::ro),
         holderCertificate(), false, "This PDF cannot be stamped safely (unsupported page structure)"},
        {"/Perms", test::certified(2), stampAt, holderCertificate(), false,
         "A certified PDF cannot receive additional stamps"},
        {"encrypted", encrypted.build(), stampAt, holderCertificate(), false,
         "This PDF is encrypted; it cannot be signed"},
        {"the page in an object stream", pagesPacked.build(), stampAt, holderCertificate(), false,
         "This PDF cannot be stamped safely (unsupported page structure)"},
        {"no font", plain, stampAt, holderCertificate(), true, "The signature font is missing"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::optional<test::ScopedStampFolders> folders;
        // The replacement of the folders lasts until the end of this round, so the other cases
        // find the font.
        if (c.withoutFont) folders.emplace(std::vector<std::filesystem::path>{noFont});
        bool called = false;
        try {
            PAdESSigner().signPDF(bytesOf(c.pdf), c.certificate, stampAttribute, c.placement, [&](ByteView) {
                called = true;
                return Bytes(256, 0x5A);
            });
            ADD_FAILURE() << "signed";
        } catch (const CardError& e) {
            EXPECT_EQ(e.text(), c.message);
        }
        // The stamp is built and checked before the closure is called, so none of these failures
        // comes after a signature was made.
        EXPECT_FALSE(called);
    }
}

// The page written into the update is the one the cross-reference data lists, not a copy that only
// looks like it: inside a later content stream, or after an earlier %%EOF.
TEST(PAdESSignerStamp, LookAlikePagesAreNeverTaken) {
    // The two pages differ only in their content stream: the real one shows 4 and the copy shows
    // 5, which tells them apart in the result.
    const std::string real = "<</Type/Page/Parent 2 0 R/MediaBox[0 0 612 792]/Contents 4 0 R>>";
    const std::string fake = "3 0 obj\n<</Type/Page/Parent 2 0 R/MediaBox[0 0 612 792]/Contents 5 0 R>>\nendobj\n";
    MiniPDF base = onePage();
    base.objects[2].second = real;
    base.objects.push_back({4, test::streamObject("BT ET")});
    base.objects.push_back({5, test::streamObject("BT ET")});
    const std::string inStream = test::withUpdate(base.build(), {{6, test::streamObject(fake)}});
    // The copy stands between the first end marker and a proper update, so it is no longer the
    // last thing in the file, yet no section lists it.
    const std::string afterEOF = test::withUpdate(base.build() + fake, {{6, "<</Later 1>>"}});
    for (const std::string& input : {inStream, afterEOF}) {
        const std::string u = update(signStamped(input), input);
        // The page has /Contents 4, so the real one was read. The largest number is 6 and the new
        // objects start at 7, which puts the widget at 15.
        EXPECT_EQ(updatedObject(u, 3),
                  "3 0 obj\n<< /Type /Page /Parent 2 0 R /MediaBox [ 0 0 612 792 ] /Contents 4 0 R /Annots [15 0 R] "
                  ">>\n");
    }
    // After the last %%EOF the copy is a revision no section lists: refused, whatever the stamp.
    EXPECT_EQ(refusal(bytesOf(base.build() + fake), stampAt).text,
              "This PDF has content after its last revision; save it again before signing");
}

// One instant for /M, the CMS signing time and the stamp's date; numbers that the process locale
// cannot change.
TEST(PAdESSignerStamp, AFixedClockGivesTheSameBytesUnderAnyLocale) {
    const test::FixedSigningTime fixed(std::chrono::system_clock::time_point{std::chrono::seconds{1773577501}});
    // With the zone fixed as well, /M ends in Z on any machine.
    test::ScopedEnv zone("TZ", "UTC");
    ::tzset();
    // The two pages take their size from the page tree. The stamped one has a crop box with
    // fractions, so numbers with decimals have to be written.
    const MiniPDF pdf{{{1, "<</Type/Catalog/Pages 2 0 R>>"},
                       {2, "<</Type/Pages/Kids[3 0 R 4 0 R]/Count 2/MediaBox[0 0 612 792]>>"},
                       {3, "<</Type/Page/Parent 2 0 R/Rotate 90>>"},
                       {4, "<</Type/Page/Parent 2 0 R/CropBox[10.5 20.25 600 700]>>"}},
                      "",
                      std::nullopt,
                      1};
    // Page index 1 is object 4, the cropped page.
    const PDFStampPlacement placement(1, true, 0.123456, 0.333333, 0.3, 0.15, PDFStampLanguage::ru);
    const Bytes inC = signStamped(pdf.build(), placement).out;
    // Copied into a string at once, because the returned pointer may no longer be valid after the
    // next call of setlocale.
    const std::string before = std::setlocale(LC_ALL, nullptr);
    // German writes a decimal comma, which would break the numbers in a PDF. Without this locale
    // both runs would be the same and prove nothing, so the test stops.
    ASSERT_NE(std::setlocale(LC_ALL, "de_DE.UTF-8"), nullptr) << "locales-all provides de_DE.UTF-8";
    const Bytes inGerman = signStamped(pdf.build(), placement).out;
    std::setlocale(LC_ALL, before.c_str());
    EXPECT_TRUE(inGerman == inC);
    const std::string out = text(inC);
    EXPECT_NE(out.find("/M(D:20260315122501Z)"), std::string::npos);
    // The left edge is measured from the crop box: it is 600 - 10.5 = 589.5 wide, and 10.5 +
    // 0.123456 * 589.5 = 83.27731.
    EXPECT_NE(out.find("/Rect [83.27731 "), std::string::npos) << "the cropped page's rectangle";
}

}  // namespace
}  // namespace velmora
