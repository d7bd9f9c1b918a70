// The strict PDF text reader and writer used for stamping and for the form-field update.
#include "core/CardError.hpp"
#include "signing/PDFScan.hpp"
#include "signing/StampPDF.hpp"

#include "CraftedPDFs.hpp"
#include "MiniPDF.hpp"
#include "Support/Errors.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace velmora {
namespace {

// Refusals share this one text, so a comparison shows that an input was refused but not which rule
// refused it; a new case should be sound in everything else.
const std::string refused = "This PDF cannot be stamped safely (unsupported page structure)";

// A classic document of numbered object bodies with its cross-reference table.
std::string document(const std::vector<std::pair<int, std::string>>& objects) {
    // The second argument is extra trailer text, which the encrypted case below uses. The trailer
    // names object 1 as /Root, so only tests that start from the catalog need an object 1.
    return test::MiniPDF{objects, "", std::nullopt, 1}.build();
}

std::vector<std::string> strings(const std::vector<std::string_view>& views) {
    return std::vector<std::string>(views.begin(), views.end());
}

TEST(StampPDFFindObject, TakesTheObjectTheCrossReferenceDataLists) {
    // The numbers 5, 15 and 105 end alike: a plain text search for "5 0 obj" would also hit inside
    // "15 0 obj" and "105 0 obj", and the differing values would show it.
    const std::string base = document({{5, "<</A 1>>"}, {15, "<</A 15>>"}, {105, "<</A 105>>"}, {7, "[1 2]"}});
    // The latest update's copy wins; a look-alike header inside a stream is no object.
    const std::string text = test::withUpdate(
        base, {{5, "<</A 2>>"}, {8, test::streamObject("5 0 obj <</A 3>> endobj")}, {9, "<</A 9>>"}}, {9});
    const PDFXref xref(text);
    EXPECT_EQ(StampPDF::findObject(xref, 5), "<</A 2>>");
    EXPECT_EQ(StampPDF::findObject(xref, 15), "<</A 15>>");
    EXPECT_EQ(StampPDF::findObject(xref, 105), "<</A 105>>");
    EXPECT_EQ(StampPDF::findObject(xref, 7), "[1 2]");
    EXPECT_TRUE(StampPDF::findObject(xref, 8).starts_with("<</Length"));  // a stream: its dictionary
    // Object 9 has a body in the update, but the same update lists it as free, so the table entry
    // decides and not the bytes present. Number 10 is listed nowhere.
    for (std::int64_t missing : {0, 10, 9 /* freed */}) {
        SCOPED_TRACE(missing);
        EXPECT_EQ(test::signFailedText([&] { StampPDF::findObject(xref, missing); }), refused);
    }

    // Generation 0 only, and nothing from an object stream.
    test::StreamPDF packed;
    packed.objects = {{1, "<</Type/Catalog/Pages 2 0 R>>"}};
    packed.packed = {{2, "<</Type/Pages/Kids[]/Count 0>>"}};
    const std::string packedText = packed.build();
    const PDFXref packedXref(packedText);
    EXPECT_EQ(test::signFailedText([&] { StampPDF::findObject(packedXref, 2); }), refused);
    // Header and table entry both move to generation 1, so they agree and the refusal is due to
    // the generation alone. Each replacement keeps its length, which leaves the table's offsets
    // valid.
    const std::string generation =
        test::replaced(test::replaced(document({{1, "<</A 1>>"}}), "1 0 obj", "1 1 obj"), "00000 n", "00001 n");
    const PDFXref generationXref(generation);
    EXPECT_EQ(test::signFailedText([&] { StampPDF::findObject(generationXref, 1); }), refused);
}

TEST(StampPDFTokens, SplitsPDFSyntax) {
    struct Case {
        std::string text;
        std::vector<std::string> tokens;
    };
    // Tokens keep their raw spelling. In (a\)b(c)d) the escaped parenthesis does not count, (c)
    // opens and closes a second level, and the last parenthesis ends the string. Open strings run
    // to the end of the text instead of failing, so refusing bad syntax is left to the callers.
    const Case cases[] = {
        {"/Type/Page", {"/Type", "/Page"}},
        {"12 0 R", {"12", "0", "R"}},
        {"<</A[1 2]>>", {"<<", "/A", "[", "1", "2", "]", ">>"}},
        {"(a\\)b(c)d) x", {"(a\\)b(c)d)", "x"}},
        {"(unterminated (", {"(unterminated ("}},
        {"(ends in \\", {"(ends in \\"}},
        {"<48656C6C6F>/N", {"<48656C6C6F>", "/N"}},
        {"<abc", {"<abc"}},
        {"<", {"<"}},
        {"a>b", {"a", ">", "b"}},
        {"% comment\r/X %tail\n/Y", {"/X", "/Y"}},
        // Only PDF's own white space separates: 0x85, 0xA0 and VT belong to the token.
        {"\x85/A\xA0/B\x0B", {"\x85", "/A\xA0", "/B\x0B"}},
        {std::string("/A") + '\0' + "/B\f/C", {"/A", "/B", "/C"}},
        {"/Caf\xC3\xA9\xC2\xA0X/N\xE2\x80\x85", {"/Caf\xC3\xA9\xC2\xA0X", "/N\xE2\x80\x85"}},
        {"{1 2}", {"{", "1", "2", "}"}},
        {"", {}},
        {"   \n", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(strings(StampPDF::tokens(c.text)), c.tokens);
    }
}

TEST(StampPDFEntries, ReadsDictionariesInOrder) {
    // Values come back as their tokens joined by single spaces, so code that compares them must
    // expect "[ 0 0 595 842 ]" and not the spelling in the file.
    const StampPDF::Entries page = StampPDF::entries("<</Type/Page/Parent 3 0 R/MediaBox[0 0 595 842]>>");
    ASSERT_EQ(page.size(), 3u);
    EXPECT_EQ(page[0], (std::pair<std::string, std::string>{"/Type", "/Page"}));
    EXPECT_EQ(page[1], (std::pair<std::string, std::string>{"/Parent", "3 0 R"}));
    EXPECT_EQ(page[2], (std::pair<std::string, std::string>{"/MediaBox", "[ 0 0 595 842 ]"}));

    // Two integers followed by R form one value by shape alone, so +2 -3 R passes here and it is
    // reference() that checks the numbers. The -1 stands by itself because the next token is the
    // name /R, not a second integer.
    const StampPDF::Entries nested = StampPDF::entries("<< /D <</A 1>> /S (x y) /N -1 /R +2 -3 R /K [<</X[1]>>] >>");
    ASSERT_EQ(nested.size(), 5u);
    EXPECT_EQ(nested[0].second, "<< /A 1 >>");
    EXPECT_EQ(nested[1].second, "(x y)");
    EXPECT_EQ(nested[2].second, "-1");
    EXPECT_EQ(nested[3].second, "+2 -3 R");
    EXPECT_EQ(nested[4].second, "[ << /X [ 1 ] >> ]");
    EXPECT_TRUE(StampPDF::entries("<<>>").empty());

    // One bad spot refuses the whole dictionary. Escaped names can spell a key in a second way, as
    // /#41 and /A are the same name, so accepting them would let a repeated key go unnoticed.
    const char* malformed[] = {
        "<</A#20B 1>>",        // escaped name
        "<</Type/A/Type/B>>",  // repeated key
        "<</A 1>> trailing",   // tokens after the end
        "<</A 1>> >>",
        "<</A [1 2 >>",  // unbalanced array
        "<</A 1",        // no end
        "<</A>>",        // key without value
        "<<1 2>>",       // key is not a name
        "[/A 1]",        // not a dictionary
        "",
    };
    for (const char* text : malformed) {
        SCOPED_TRACE(text);
        EXPECT_EQ(test::signFailedText([&] { StampPDF::entries(text); }), refused);
    }
}

TEST(StampPDFValue, LooksUpOneKey) {
    EXPECT_EQ(StampPDF::value("<</Fields[4 0 R]/SigFlags 1>>", "/SigFlags"), "1");
    EXPECT_EQ(StampPDF::value("<</Fields[4 0 R]>>", "/Fields"), "[ 4 0 R ]");
    // The key must match whole and with its slash. An absent key gives an empty result, while a
    // malformed dictionary throws.
    EXPECT_FALSE(StampPDF::value("<</Fields[4 0 R]>>", "/Field"));
    EXPECT_FALSE(StampPDF::value("<</Fields[4 0 R]>>", "Fields"));
    EXPECT_EQ(test::signFailedText([&] { StampPDF::value("<</A 1/A 2>>", "/A"); }), refused);
}

TEST(StampPDFReference, AcceptsOnlyGenerationZeroReferences) {
    EXPECT_EQ(StampPDF::reference("5 0 R"), 5);
    // Extra white space, a line feed between the parts and a plus sign do not matter. The
    // generation must be spelled 0, as 5 00 R is refused below.
    EXPECT_EQ(StampPDF::reference("  +12\n0 R "), 12);
    for (const char* text : {"5 1 R", "0 0 R", "-3 0 R", "5 0 R 6 0 R", "5 0", "x 0 R", "5 00 R", "5 0 r", ""}) {
        SCOPED_TRACE(text);
        EXPECT_EQ(test::signFailedText([&] { StampPDF::reference(text); }), refused);
    }
    // An empty array is a valid empty list, but a lone 4 0 R is refused: callers must pass the
    // array itself, since a reference to one is not followed here.
    EXPECT_EQ(StampPDF::references("[4 0 R 9 0 R]"), (std::vector<std::int64_t>{4, 9}));
    EXPECT_EQ(StampPDF::references("[ ]"), (std::vector<std::int64_t>{}));
    for (const char* text : {"[4 0 R 5]", "[4 0 R <</A 1>>]", "4 0 R", "[4 0 R", "[4 1 R]", "[(a) 0 R]"}) {
        SCOPED_TRACE(text);
        EXPECT_EQ(test::signFailedText([&] { StampPDF::references(text); }), refused);
    }
}

TEST(StampPDFBox, ReadsDirectAndIndirectBoxes) {
    const std::string doc = document({{8, "[0 0 300.5 400]"}, {9, "[0 0 300]"}});
    const PDFXref xref(doc);
    EXPECT_EQ(StampPDF::box("[ 0 0 612 792 ]", xref), (std::array<double, 4>{0, 0, 612, 792}));
    // Signs, a missing digit on either side of the point and an exponent are read, so 1e2 is 100.
    // The words inf and nan and hexadecimal are refused below.
    EXPECT_EQ(StampPDF::box("[-10.5 .5 +5. 1e2]", xref), (std::array<double, 4>{-10.5, 0.5, 5, 100}));
    EXPECT_EQ(StampPDF::box("8 0 R", xref), (std::array<double, 4>{0, 0, 300.5, 400}));
    // The lower left corner must come first, with width and height above zero; [612 0 0 792] is
    // refused and not turned round.
    for (const char* text : {"[0 0 0 792]", "[612 0 0 792]", "[0 0 612]", "[0 0 612 792 1]", "[0 0 inf 792]",
                             "[0 0 nan 792]", "[0 0 0x10 792]", "9 0 R", "7 0 R", "/Box"}) {
        SCOPED_TRACE(text);
        EXPECT_EQ(test::signFailedText([&] { StampPDF::box(text, xref); }), refused);
    }
}

TEST(StampPDFSetting, RewritesWithSingleSpacesAndTheKeyLast) {
    // The old /Annots entry is dropped and the new one goes last, so the key moves from second
    // place to third. Kept values are respaced, while the new value is inserted exactly as given,
    // here without spaces inside its brackets.
    EXPECT_EQ(StampPDF::setting("<< /Type /Page /Annots [ 4 0 R ] /Parent 2 0 R >>", "/Annots", "[4 0 R 9 0 R]"),
              "<< /Type /Page /Parent 2 0 R /Annots [4 0 R 9 0 R] >>");
    EXPECT_EQ(StampPDF::setting("<<%c\n/T (a  b)/N 1>>", "/New", "2"), "<< /T (a  b) /N 1 /New 2 >>");
    EXPECT_EQ(StampPDF::setting("<<>>", "/A", "1"), "<< /A 1 >>");
    // Setting /B is refused although only /A is repeated: the whole dictionary has to be readable
    // before it is rewritten.
    EXPECT_EQ(test::signFailedText([&] { StampPDF::setting("<</A 1/A 2>>", "/B", "1"); }), refused);
}

// A page tree: catalog 1, root node 2, leaves and inner nodes as given.
std::string tree(const std::vector<std::pair<int, std::string>>& nodes) {
    // The catalog takes object 1, so callers number their nodes from 2, and node 2 must be the
    // root of the tree.
    std::vector<std::pair<int, std::string>> objects = {{1, "<</Type/Catalog/Pages 2 0 R>>"}};
    objects.insert(objects.end(), nodes.begin(), nodes.end());
    return document(objects);
}

TEST(StampPDFPages, WalksTheTreeWithInheritedAttributes) {
    // The nearest setting wins. Page 3 takes box and rotation from the root; page 5 takes the
    // media box from the root but crop box and rotation from node 4; page 6 sets all three itself,
    // its media box through object 7. A /UserUnit of 1.0 is accepted.
    const std::string doc = tree({
        {2, "<</Type/Pages/Kids[3 0 R 4 0 R]/MediaBox[0 0 612 792]/Rotate 90>>"},
        {3, "<</Type/Page/Parent 2 0 R>>"},
        {4, "<</Type/Pages/Kids[5 0 R 6 0 R]/Rotate -90/CropBox[0 0 300 300]>>"},
        {5, "<</Type/Page/Parent 4 0 R/UserUnit 1.0>>"},
        {6, "<</Type/Page/Parent 4 0 R/Rotate 450/MediaBox 7 0 R/CropBox[10 10 700 700]>>"},
        {7, "[0 0 500 600]"},
    });
    const PDFXref xref(doc);
    const auto pages = StampPDF::pages(xref, StampPDF::findObject(xref, 1));
    ASSERT_EQ(pages.size(), 3u);
    EXPECT_EQ(pages[0].number, 3);
    // The dictionary is the object's own text, neither respaced nor filled with inherited entries;
    // those show only in box and rotation.
    EXPECT_EQ(pages[0].dict, "<</Type/Page/Parent 2 0 R>>");
    EXPECT_EQ(pages[0].box, (std::array<double, 4>{0, 0, 612, 792}));
    EXPECT_EQ(pages[0].rotation, 90);
    EXPECT_EQ(pages[1].number, 5);
    EXPECT_EQ(pages[1].box, (std::array<double, 4>{0, 0, 300, 300}));  // crop box inside the media box
    // A negative angle is brought into range: -90 + 360 = 270.
    EXPECT_EQ(pages[1].rotation, 270);
    EXPECT_EQ(pages[2].number, 6);
    EXPECT_EQ(pages[2].box, (std::array<double, 4>{10, 10, 500, 600}));  // intersected with the media box
    // A full turn is taken off: 450 - 360 = 90.
    EXPECT_EQ(pages[2].rotation, 90);
}

TEST(StampPDFPages, RefusesWhatItCannotStampSafely) {
    struct Case {
        const char* name;
        std::string doc;
    };
    std::string deep;
    {
        // 101 levels of /Pages above one page.
        std::vector<std::pair<int, std::string>> nodes;
        // Level 0 is object 2 with kid 3, and level 100 is object 102 with kid 103, which is the
        // page that ends the chain.
        for (int level = 0; level <= 100; ++level) {
            nodes.push_back({2 + level, "<</Type/Pages/Kids[" + std::to_string(3 + level) + " 0 R]>>"});
        }
        nodes.push_back({103, "<</Type/Page/MediaBox[0 0 1 1]>>"});
        deep = tree(nodes);
    }
    // The encrypted tree is complete, so the trailer's /Encrypt entry alone causes its refusal.
    // The page that is a stream has valid page entries in its dictionary, which findObject would
    // return, so the walk has to reject streams separately.
    const Case cases[] = {
        {"kid points back to its parent",
         tree({{2, "<</Type/Pages/Kids[3 0 R]>>"}, {3, "<</Type/Pages/Kids[2 0 R]>>"}})},
        {"page reached twice",
         tree({{2, "<</Type/Pages/Kids[3 0 R 3 0 R]/MediaBox[0 0 1 1]>>"}, {3, "<</Type/Page>>"}})},
        {"101 levels deep", deep},
        {"rotation not a multiple of 90",
         tree({{2, "<</Type/Pages/Kids[3 0 R]>>"}, {3, "<</Type/Page/MediaBox[0 0 1 1]/Rotate 45>>"}})},
        {"rotation by reference",
         tree({{2, "<</Type/Pages/Kids[3 0 R]>>"}, {3, "<</Type/Page/MediaBox[0 0 1 1]/Rotate 9 0 R>>"}})},
        {"user unit 2", tree({{2, "<</Type/Pages/Kids[3 0 R]>>"}, {3, "<</Type/Page/MediaBox[0 0 1 1]/UserUnit 2>>"}})},
        {"no box", tree({{2, "<</Type/Pages/Kids[3 0 R]>>"}, {3, "<</Type/Page>>"}})},
        {"crop box outside the media box",
         tree({{2, "<</Type/Pages/Kids[3 0 R]>>"},
               {3, "<</Type/Page/MediaBox[0 0 612 792]/CropBox[700 800 900 900]>>"}})},
        {"no type", tree({{2, "<</Type/Pages/Kids[3 0 R]>>"}, {3, "<</MediaBox[0 0 1 1]>>"}})},
        {"unknown type", tree({{2, "<</Type/Pages/Kids[3 0 R]>>"}, {3, "<</Type/Template/MediaBox[0 0 1 1]>>"}})},
        {"kids not references", tree({{2, "<</Type/Pages/Kids[<</Type/Page>>]>>"}})},
        {"missing kid", tree({{2, "<</Type/Pages/Kids[3 0 R]>>"}})},
        {"no pages at all", tree({{2, "<</Type/Pages/Kids[]>>"}})},
        {"encrypted", test::MiniPDF{{{1, "<</Type/Catalog/Pages 2 0 R>>"},
                                     {2, "<</Type/Pages/Kids[3 0 R]>>"},
                                     {3, "<</Type/Page/MediaBox[0 0 1 1]>>"},
                                     {4, "<</Filter/Standard/V 2/R 3/O<00>/U<00>/P -4>>"}},
                                    "/Encrypt 4 0 R",
                                    std::nullopt,
                                    1}
                          .build()},
        {"a page in an object stream",
         [] {
             test::StreamPDF s;
             s.objects = {{1, "<</Type/Catalog/Pages 2 0 R>>"}, {2, "<</Type/Pages/Kids[3 0 R]>>"}};
             s.packed = {{3, "<</Type/Page/MediaBox[0 0 1 1]>>"}};
             return s.build();
         }()},
        {"a page that is a stream",
         tree({{2, "<</Type/Pages/Kids[3 0 R]>>"}, {3, test::streamObject("", "/Type/Page/MediaBox[0 0 1 1]")}})},
        {"kid of another generation",
         tree({{2, "<</Type/Pages/Kids[3 1 R]>>"}, {3, "<</Type/Page/MediaBox[0 0 1 1]>>"}})},
        {"catalog without a page tree reference", document({{1, "<</Type/Catalog/Pages<<>>>>"}})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The cross-reference data is read outside the checked call, so a document that fails here
        // breaks the test instead of counting as the expected refusal.
        const PDFXref xref(c.doc);
        EXPECT_EQ(test::signFailedText([&] { StampPDF::pages(xref, StampPDF::findObject(xref, 1)); }), refused);
    }
    // The word /Encrypt in a page's own text is no encryption.
    const std::string named =
        tree({{2, "<</Type/Pages/Kids[3 0 R]>>"}, {3, "<</Type/Page/MediaBox[0 0 1 1]/T(/Encrypt)>>"}});
    const PDFXref namedXref(named);
    EXPECT_EQ(StampPDF::pages(namedXref, StampPDF::findObject(namedXref, 1)).size(), 1u);

    // 100 levels (99 of /Pages and the page) are still read.
    std::vector<std::pair<int, std::string>> nodes;
    for (int level = 0; level < 99; ++level) {
        nodes.push_back({2 + level, "<</Type/Pages/Kids[" + std::to_string(3 + level) + " 0 R]>>"});
    }
    nodes.push_back({101, "<</Type/Page/MediaBox[0 0 1 1]>>"});
    const std::string deepest = tree(nodes);
    const PDFXref deepestXref(deepest);
    EXPECT_EQ(StampPDF::pages(deepestXref, StampPDF::findObject(deepestXref, 1)).size(), 1u);
}

TEST(StampPDFHasPage, AnswersWithoutThrowing) {
    const std::string doc = tree(
        {{2, "<</Type/Pages/Kids[3 0 R 4 0 R]/MediaBox[0 0 612 792]>>"}, {3, "<</Type/Page>>"}, {4, "<</Type/Page>>"}});
    const Bytes pdf = bytesOf(doc);
    auto at = [](std::int64_t page) { return PDFStampPlacement(page, false, 0, 0, 0.1, 0.1, PDFStampLanguage::en); };
    EXPECT_TRUE(StampPDF::hasPage(at(0), pdf));
    EXPECT_TRUE(StampPDF::hasPage(at(1), pdf));
    EXPECT_FALSE(StampPDF::hasPage(at(2), pdf));
    EXPECT_FALSE(StampPDF::hasPage(at(-1), pdf));
    // This page has no box anywhere in its chain, which pages() refuses by throwing; hasPage turns
    // that into a plain false.
    EXPECT_FALSE(StampPDF::hasPage(at(0), bytesOf(tree({{2, "<</Type/Pages/Kids[3 0 R]>>"}, {3, "<</Type/Page>>"}}))));
    EXPECT_FALSE(StampPDF::hasPage(at(0), Bytes{}));

    // /Root comes from the newest trailer, and the tree from the objects its sections list: a later
    // update that drops a page counts, text that only looks like a trailer or a catalog does not.
    const std::string dropped = test::withUpdate(doc, {{2, "<</Type/Pages/Kids[4 0 R]/MediaBox[0 0 612 792]>>"}});
    EXPECT_FALSE(StampPDF::hasPage(at(1), bytesOf(dropped)));
    EXPECT_TRUE(StampPDF::hasPage(at(0), bytesOf(dropped)));
    // The stream's text describes a catalog whose tree lists page 3 twice. Finding index 0 but not
    // index 1 shows that the real one-page tree was read.
    const std::string decoy =
        tree({{2, "<</Type/Pages/Kids[3 0 R]/MediaBox[0 0 612 792]>>"},
              {3, "<</Type/Page/Contents 5 0 R>>"},
              {5, test::streamObject("trailer <</Root 6 0 R>> 6 0 obj <</Type/Catalog/Pages 7 0 R>> "
                                     "endobj 7 0 obj <</Type/Pages/Kids[3 0 R 3 0 R]>> endobj")}});
    EXPECT_TRUE(StampPDF::hasPage(at(0), bytesOf(decoy)));
    EXPECT_FALSE(StampPDF::hasPage(at(1), bytesOf(decoy)));
    EXPECT_FALSE(StampPDF::hasPage(at(0), bytesOf(doc + "trailer <</Root 1 0 R>>\n")));  // after the last %%EOF
    std::string noRoot = doc;
    // Both strings are 11 characters long, so the offsets in the file stay right and the lost
    // /Root is the only change.
    noRoot.replace(noRoot.find("/Root 1 0 R"), 11, "/Info 1 0 R");
    EXPECT_FALSE(StampPDF::hasPage(at(0), bytesOf(noRoot)));
}

TEST(StampPDFWriter, ObjectTextAndHexStream) {
    EXPECT_EQ(StampPDF::objectText(12, "<</A 1>>"), "12 0 obj\n<</A 1>>\nendobj\n");
    // /Length counts two hex digits for each byte plus the closing >, so 3 bytes give 3 * 2 + 1 =
    // 7. The line feed before endstream is not counted.
    EXPECT_EQ(StampPDF::hexStream(Bytes{0x00, 0xAB, 0x10}, "/Length1 3"),
              "<< /Length 7 /Filter /ASCIIHexDecode /Length1 3 >>\nstream\n00AB10>\nendstream");
    EXPECT_EQ(StampPDF::hexStream(Bytes{}, ""), "<< /Length 1 /Filter /ASCIIHexDecode  >>\nstream\n>\nendstream");
    // What the writer writes, a reader reads back.
    const std::string body = StampPDF::hexStream(bytesOf("hi"), "/Type /XObject");
    const std::string doc = document({{3, body}});
    const PDFXref xref(doc);
    EXPECT_EQ(StampPDF::findObject(xref, 3), "<< /Length 5 /Filter /ASCIIHexDecode /Type /XObject >>");
    EXPECT_EQ(xref.object({3, 0}).status, PDFXref::Status::found);
}

}  // namespace
}  // namespace velmora
