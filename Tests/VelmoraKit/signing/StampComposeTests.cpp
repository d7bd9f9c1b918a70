// The stamp composition: numbering and texts of the objects, the pages' /Annots, the ToUnicode map,
// and the refusals in the order the steps meet them. Readers' views of stamped files are checked by
// the pades bench.
#include "core/CardError.hpp"
#include "core/TextEncoding.hpp"
#include "signing/PDFXref.hpp"
#include "signing/StampPDF.hpp"

#include "MiniPDF.hpp"
#include "StampResources.hpp"
#include "Support/Errors.hpp"
#include "Support/TestSupport.hpp"

#include <gtest/gtest.h>

#include <clocale>

namespace velmora {
namespace {

using test::TempDir;

// One text serves several refusals here: a malformed /Annots, an inline /AcroForm and a page index
// at or past the count. A match therefore shows that composing stopped, not which of those steps
// stopped it.
const std::string unsupported = "This PDF cannot be stamped safely (unsupported page structure)";
// A fixed instant, so the date line, and with it the set of glyphs used, is the same on every run.
const auto signingDate = std::chrono::system_clock::time_point{std::chrono::seconds{1773577501}};

// Catalog 1, page tree 2, pages 3, 4, ... each with the extra entries given.
std::string pagesPDF(const std::vector<std::string>& pageExtras, const std::string& catalogExtra = "",
                     const std::vector<std::pair<int, std::string>>& more = {}) {
    // Pages take the numbers from 3 upwards, so objects passed in `more` must start above the last
    // page: with three pages, 3 to 5 are taken.
    test::MiniPDF pdf;
    std::string kids;
    for (std::size_t i = 0; i < pageExtras.size(); ++i) kids += std::to_string(3 + i) + " 0 R ";
    pdf.objects.push_back({1, "<</Type/Catalog/Pages 2 0 R" + catalogExtra + ">>"});
    pdf.objects.push_back({2, "<</Type/Pages/Kids[" + kids + "]/Count " + std::to_string(pageExtras.size()) + ">>"});
    for (std::size_t i = 0; i < pageExtras.size(); ++i)
        pdf.objects.push_back(
            {static_cast<int>(3 + i), "<</Type/Page/Parent 2 0 R/MediaBox[0 0 612 792]" + pageExtras[i] + ">>"});
    pdf.objects.insert(pdf.objects.end(), more.begin(), more.end());
    return pdf.build();
}

// Keeps the composition next to its object numbers in the order they were emitted, so a test can
// check the order by `numbers` and the wording by `text`.
struct Composed {
    StampPDF::Composition result;
    std::vector<std::int64_t> numbers;
    // The reference points into `result`, so it must not outlive this object. Calling it on a
    // temporary works only within the same full expression, as in
    // `streamData(compose(...).text(22))`, which returns a copy.
    const std::string& text(std::int64_t number) const {
        for (const auto& o : result.objects) {
            if (o.number == number) return o.text;
        }
        // Throwing makes a wrong number fail the test by name instead of comparing against some
        // empty text.
        throw std::runtime_error("no object " + std::to_string(number));
    }
};

Composed compose(const std::string& pdf, const PDFStampPlacement& placement, std::string_view holder = "Ana Testova",
                 std::string_view fieldName = "Signature1") {
    // The numbers handed over return in the expected texts: 19 is the signature field, 17 the
    // signature value its /V points to, and 20 the first free number, from which new objects are
    // counted.
    const PDFXref xref(pdf);
    const std::string catalog(StampPDF::findObject(xref, 1));
    Composed c{StampPDF::compose(xref, catalog, 19, 17, signingDate, 20, fieldName, placement, holder), {}};
    for (const auto& o : c.result.objects) c.numbers.push_back(o.number);
    return c;
}

std::string refusal(const std::string& pdf, const PDFStampPlacement& placement, std::string_view holder = "Ana") {
    return test::signFailedText([&] { compose(pdf, placement, holder); });
}

PDFStampPlacement at(std::int64_t page, bool allPages = false) {
    // On an unrotated 612 × 792 page, x runs from 0.5 × 612 = 306 to 306 + 0.25 × 612 = 459. The
    // vertical fraction counts from the top: 792 − 0.1 × 792 = 712.8 up to 792.
    return PDFStampPlacement(page, allPages, 0.5, 0, 0.25, 0.1, PDFStampLanguage::en);
}

// The decoded data of a hex stream object.
std::string streamData(const std::string& object) {
    // The 7 skips "stream\n" itself. The first match is taken, so the dictionary before it must
    // not contain that text.
    const std::size_t begin = object.find("stream\n") + 7;
    // The ">" is the end mark of the hex data, so it is left out of the digits that get decoded.
    const std::size_t end = object.find(">\nendstream", begin);
    const auto bytes = test::unhex(object.substr(begin, end - begin));
    return std::string(bytes.begin(), bytes.end());
}

TEST(StampCompose, OnePageWithoutAnnotations) {
    const std::string pdf = pagesPDF({""});
    const Composed c = compose(pdf, at(0));
    // Seven new objects, 20 to 26, come first. The page keeps its own number 3 and is written
    // again after them, so `nextFree` is 27 and not affected by the page.
    EXPECT_EQ(c.numbers, (std::vector<std::int64_t>{20, 21, 22, 23, 24, 25, 26, 3}));
    EXPECT_EQ(c.result.nextFree, 27);
    EXPECT_EQ(c.result.field, "19 0 obj\n<< /FT /Sig /T (Signature1) /V 17 0 R /Kids [25 0 R] >>\nendobj\n");

    const std::string rect = "306.00000 712.80000 459.00000 792.00000";
    EXPECT_EQ(c.text(25), "25 0 obj\n<< /Type /Annot /Subtype /Widget /Parent 19 0 R /V 17 0 R /P 3 0 R /Rect [" +
                              rect + "] /F 4 /AP << /N 26 0 R >> >>\nendobj\n");
    EXPECT_EQ(c.text(3),
              "3 0 obj\n<< /Type /Page /Parent 2 0 R /MediaBox [ 0 0 612 792 ] /Annots [25 0 R] >>\nendobj\n");
    EXPECT_EQ(c.text(20),
              "20 0 obj\n<< /Type /Font /Subtype /Type0 /BaseFont /LiberationSerif-Regular /Encoding /Identity-H "
              "/DescendantFonts [23 0 R] /ToUnicode 22 0 R >>\nendobj\n");
    EXPECT_EQ(c.text(24),
              "24 0 obj\n<< /Type /FontDescriptor /FontName /LiberationSerif-Regular /Flags 34 /FontBBox [-1000 -1000 "
              "2000 2000] /ItalicAngle 0 /Ascent 891 /Descent -216 /CapHeight 655 /StemV 80 /FontFile2 21 0 R "
              ">>\nendobj\n");
    EXPECT_TRUE(
        c.text(23).starts_with("23 0 obj\n<< /Type /Font /Subtype /CIDFontType2 /BaseFont "
                               "/LiberationSerif-Regular /CIDSystemInfo << /Registry (Adobe) /Ordering "
                               "(Identity) /Supplement 0 >> /CIDToGIDMap /Identity /W [3 [250] "));
    EXPECT_NE(c.text(23).find(" 36 [722] "), std::string::npos);
    EXPECT_TRUE(c.text(23).ends_with("] /FontDescriptor 24 0 R >>\nendobj\n"));

    // The whole font, as shipped.
    const auto font = test::readFile(test::shippedStampFolder() / test::kStampFont);
    // Two hex digits stand for one byte and the closing ">" adds one, hence 2 × size + 1. /Length1
    // is the size of the font after decoding.
    EXPECT_TRUE(c.text(21).starts_with("21 0 obj\n<< /Length " + std::to_string(2 * font.size() + 1) +
                                       " /Filter /ASCIIHexDecode /Length1 " + std::to_string(font.size()) + " >>"));
    EXPECT_EQ(streamData(c.text(21)), std::string(font.begin(), font.end()));

    EXPECT_TRUE(c.text(26).starts_with("26 0 obj\n<< /Length "));
    EXPECT_NE(
        c.text(26).find(" /Filter /ASCIIHexDecode /Type /XObject /Subtype /Form /BBox [0 0 240 96] /Matrix [1 0 0 "
                        "1 0 0] /Resources << /Font << /F 20 0 R >> >> >>\nstream\n"),
        std::string::npos);
    const std::string content = streamData(c.text(26));
    // The frame is drawn before the text. "q" at the start is matched by "Q" at the end, so the
    // gray stroke and line width do not leak out of the form.
    EXPECT_TRUE(content.starts_with("q 0.65 G 0.5 w 0.5 10 174 21 re S 0 g\nBT /F 13.00000 Tf 1 0 0 1 0 82 Tm <"));
    EXPECT_TRUE(content.ends_with("> Tj ET\nQ"));
}

TEST(StampCompose, EveryPageWithLinksToTheSignature) {
    const std::string pdf = pagesPDF({"/Rotate 90", "", "/CropBox[0 0 306 396]"});
    const Composed c = compose(pdf, at(1, true));
    // The chosen page, index 1 and object 4, comes first with widget 25 and form 26. The other
    // pages follow with three objects apiece, where the link is emitted before the form although
    // its number is higher: 27, 29, 28. That gives 20 + 7 + 2 × 3 = 33 as the next free number.
    EXPECT_EQ(c.numbers, (std::vector<std::int64_t>{20, 21, 22, 23, 24, 25, 26, 4, 27, 29, 28, 3, 30, 32, 31, 5}));
    EXPECT_EQ(c.result.nextFree, 33);
    // The field has a single widget even when all pages are stamped. The copies on the other pages
    // are plain /Stamp annotations and must not appear among its /Kids.
    EXPECT_NE(c.result.field.find("/Kids [25 0 R] >>"), std::string::npos);

    const std::string chosen = "306.00000 712.80000 459.00000 792.00000";
    const std::string destination = "/Dest [4 0 R /FitR " + chosen + "]";
    // Page 3 is turned by 90 degrees, so the fractions swap axes: the stamp's height is 0.1 × 612
    // = 61.2 along x, and its width runs from 0.5 × 792 = 396 to 0.75 × 792 = 594 along y.
    EXPECT_EQ(c.text(27),
              "27 0 obj\n<< /Type /Annot /Subtype /Stamp /P 3 0 R /Rect [0.00000 396.00000 61.20000 594.00000] "
              "/F 4 /AP << /N 28 0 R >> >>\nendobj\n");
    EXPECT_EQ(c.text(29),
              "29 0 obj\n<< /Type /Annot /Subtype /Link /P 3 0 R /Rect [0.00000 396.00000 61.20000 "
              "594.00000] /Border [0 0 0] " +
                  destination + " >>\nendobj\n");
    // The fractions apply to the /CropBox of 306 × 396 rather than the larger /MediaBox: x from
    // 153 to 229.5, y from 396 − 39.6 = 356.4 to 396.
    EXPECT_NE(
        c.text(32).find("/P 5 0 R /Rect [153.00000 356.40000 229.50000 396.00000] /Border [0 0 0] " + destination),
        std::string::npos);
    // This matrix sends (x, y) to (96 − y, x), which turns the 240 × 96 form into a 96 × 240 one
    // that matches the upright rectangle on the rotated page.
    EXPECT_NE(c.text(28).find("/Matrix [0 1 -1 0 96 0]"), std::string::npos);
    EXPECT_NE(c.text(26).find("/Matrix [1 0 0 1 0 0]"), std::string::npos);
    EXPECT_TRUE(c.text(3).ends_with("/Annots [27 0 R 29 0 R] >>\nendobj\n"));
    // The chosen page gets no link, since it is the page the links lead to.
    EXPECT_TRUE(c.text(4).ends_with("/Annots [25 0 R] >>\nendobj\n"));
    EXPECT_TRUE(c.text(5).ends_with("/Annots [30 0 R 32 0 R] >>\nendobj\n"));
    // Every page's form shares the one font and draws the same content.
    EXPECT_EQ(streamData(c.text(26)), streamData(c.text(31)));
    EXPECT_NE(c.text(31).find("/Resources << /Font << /F 20 0 R >> >>"), std::string::npos);
}

TEST(StampCompose, ExistingAnnotationsAreKept) {
    // Object 9 is an array to be reached by reference, 10 is a dictionary where an array is
    // expected, and 11 is left undefined on purpose for the refusals below.
    const std::vector<std::pair<int, std::string>> objects = {
        {8, "<</Type/Annot/Subtype/Text/Rect[0 0 1 1]>>"}, {9, "[8 0 R]"}, {10, "<</Not/AnArray>>"}};
    const Composed direct = compose(pagesPDF({"/Annots[8 0 R]/Contents 12 0 R"}, "", objects), at(0));
    // The new reference goes after the existing ones, and /Annots moves to the end of the page
    // dictionary. Object 12 does not exist in this PDF, yet /Contents is carried over as it
    // stands.
    EXPECT_EQ(direct.text(3),
              "3 0 obj\n<< /Type /Page /Parent 2 0 R /MediaBox [ 0 0 612 792 ] /Contents 12 0 R /Annots [8 0 R 25 0 "
              "R] >>\nendobj\n");
    // An array held in its own object is written into the page directly, with the widget added.
    const Composed indirect = compose(pagesPDF({"/Annots 9 0 R"}, "", objects), at(0));
    EXPECT_TRUE(indirect.text(3).ends_with("/Annots [8 0 R 25 0 R] >>\nendobj\n"));

    for (const char* annots :
         {"/Annots[8 0 R 5]", "/Annots 10 0 R", "/Annots 11 0 R", "/Annots[8 1 R]", "/Annots<</A 1>>"}) {
        SCOPED_TRACE(annots);
        EXPECT_EQ(refusal(pagesPDF({annots}, "", objects), at(0)), unsupported);
    }
}

TEST(StampCompose, RefusalsInTheOrderOfTheSteps) {
    // Cases named "before" carry two faults at once, and the expected message tells which check
    // comes first. Together they fix the order: fit on the page, /Perms, page tree, metrics,
    // characters of the holder, font file.
    TempDir dir;
    const auto fontOnly = test::stampFolder(dir, "font", {test::kStampFont});
    const auto metricsOnly = test::stampFolder(dir, "metrics", {test::kStampMetrics});
    // 0.8 + 0.3 = 1.1 of the page width, so the stamp sticks out on the right.
    const PDFStampPlacement offPage(0, false, 0.8, 0, 0.3, 0.1, PDFStampLanguage::ro);
    const std::string plain = pagesPDF({""});
    const std::string perms = pagesPDF({""}, "/Perms<</DocMDP 9 0 R>>");
    // /Pages points to an object that is not there, which would be refused too if the page tree
    // were read first. The empty /Perms shows that the entry's presence is enough.
    const std::string permsNoTree = test::MiniPDF{{{1, "<</Type/Catalog/Pages 7 0 R/Perms<<>>>>"}}, "", {}, 1}.build();
    const std::string emoji = "Ana \xF0\x9F\x98\x80";
    struct Case {
        const char* name;
        std::string pdf;
        PDFStampPlacement placement;
        std::string holder;
        std::vector<std::filesystem::path> folders;  // empty: the shipped one
        std::string message;
    };
    const Case cases[] = {
        {"off the page before /Perms", perms, offPage, emoji, {}, "The signature stamp must fit inside the page"},
        {"negative page index", plain, at(-1), "Ana", {}, "The signature stamp must fit inside the page"},
        {"/Perms before the page tree",
         permsNoTree,
         at(0),
         emoji,
         {},
         "A certified PDF cannot receive additional stamps"},
        {"inline /AcroForm", pagesPDF({""}, "/AcroForm<</Fields[]>>"), at(0), "Ana", {}, unsupported},
        {"page index at the count", pagesPDF({"", ""}), at(2), emoji, {}, unsupported},
        {"no metrics before the holder", plain, at(0), emoji, {fontOnly}, "The signature font is missing"},
        {"the holder before the font file",
         plain,
         at(0),
         emoji,
         {metricsOnly},
         "The signature font cannot display a character in the signer name"},
        {"no font file", plain, at(0), "Ana", {metricsOnly}, "The signature font is missing"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Lives for one case, so the folder override ends with the iteration and the next case
        // starts from the default search list.
        std::optional<test::ScopedStampFolders> folders;
        if (!c.folders.empty()) folders.emplace(c.folders);
        EXPECT_EQ(refusal(c.pdf, c.placement, c.holder), c.message);
    }
}

TEST(StampCompose, TheFieldNameMustNeedNoEscaping) {
    const std::string pdf = pagesPDF({""});
    // The name goes into the literal string /T (...) unescaped, where the ")" of "Signature1)"
    // would end it early. What passes is "Signature" with digits after it. A bad name is a
    // caller's mistake and gives `std::invalid_argument`, not a signing failure.
    for (const char* name : {"Signature", "Signature1)", "Sig1", "Signature 1", "signature1", ""}) {
        SCOPED_TRACE(name);
        EXPECT_THROW(compose(pdf, at(0), "Ana", name), std::invalid_argument);
    }
    EXPECT_NE(compose(pdf, at(0), "Ana", "Signature12").result.field.find("/T (Signature12)"), std::string::npos);
}

// The ToUnicode entries of the map text: "<glyph> <units>".
std::vector<std::string> bfcharEntries(const std::string& map, std::vector<std::size_t>* blockSizes = nullptr) {
    std::vector<std::string> entries;
    for (std::size_t at = 0; (at = map.find(" beginbfchar\n", at)) != std::string::npos;) {
        // The count stands between the previous line break and " beginbfchar"; `stoul` stops at
        // the space after it.
        const std::size_t count = std::stoul(map.substr(map.rfind('\n', at) + 1));
        if (blockSizes) blockSizes->push_back(count);
        // 13 is the length of " beginbfchar\n", so `at` now points to the first entry, and the
        // next search starts past this header.
        at += 13;
        const std::size_t end = map.find("\nendbfchar\n", at);
        for (std::size_t line = at; line < end;) {
            const std::size_t next = std::min(map.find('\n', line), end);
            entries.push_back(map.substr(line, next - line));
            line = next + 1;
        }
    }
    return entries;
}

TEST(StampCompose, ToUnicodeMapInBlocksOfAHundred) {
    const std::string pdf = pagesPDF({""});
    const StampPDF::Metrics metrics = StampPDF::loadMetrics();
    // Counts distinct glyphs over all lines of the stamp, since `used` is keyed by glyph number.
    // The fixed wording and the date count as well, not just the holder.
    auto glyphCount = [&](const std::string& holder) {
        return StampPDF::layout(PDFStampLanguage(PDFStampLanguage::en).lines(holder, signingDate), metrics).used.size();
    };
    // A holder that brings the glyphs to exactly 100, then one more.
    const std::u32string pool =
        U"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyzАБВГДЕЖЗИЙКЛМНОПРСТУФХЦЧШЩЭЮЯабвгдежзийклмнопрстуфхцчшщэю"
        U"я";
    std::string holder;
    std::string extra;
    for (char32_t c : pool) {
        std::string candidate = holder;
        text::appendUTF8(candidate, c);
        const std::size_t n = glyphCount(candidate);
        // A character is kept only when it brings a new glyph, so the count grows one at a time
        // and cannot jump over 100.
        if (n <= 100 && n > glyphCount(holder)) holder = candidate;
        // At exactly 100, the next character with a glyph not yet used makes the 101 case.
        if (n > 100 && glyphCount(holder) == 100) {
            extra = candidate;
            break;
        }
    }
    // Guards the setup: changed wording or a pool that is too short would otherwise make the block
    // checks below meaningless.
    ASSERT_EQ(glyphCount(holder), 100u);
    ASSERT_EQ(glyphCount(extra), 101u);

    std::vector<std::size_t> blocks;
    const std::string map = streamData(compose(pdf, at(0), holder).text(22));
    EXPECT_TRUE(
        map.starts_with("/CIDInit /ProcSet findresource begin 12 dict begin begincmap /CIDSystemInfo << "
                        "/Registry (Adobe) /Ordering (UCS) /Supplement 0 >> def /CMapName /StampUnicode def "
                        "/CMapType 2 def 1 begincodespacerange <0000> <FFFF> endcodespacerange\n100 "
                        "beginbfchar\n"));
    EXPECT_TRUE(map.ends_with("\nendbfchar\nendcmap CMapName currentdict /CMap defineresource pop end end"));
    const auto entries = bfcharEntries(map, &blocks);
    // A CMap allows at most 100 entries in one bfchar block. Exactly 100 must fill one block
    // without an empty second one.
    EXPECT_EQ(blocks, (std::vector<std::size_t>{100}));
    EXPECT_NE(std::find(entries.begin(), entries.end(), "<0024> <0041>"), entries.end());  // glyph 36 is A
    // Comparing as text equals comparing by number here, because glyph numbers have four digits
    // with leading zeros and uppercase letters.
    EXPECT_TRUE(std::is_sorted(entries.begin(), entries.end()));                           // ascending glyph order

    blocks.clear();
    bfcharEntries(streamData(compose(pdf, at(0), extra).text(22)), &blocks);
    EXPECT_EQ(blocks, (std::vector<std::size_t>{100, 1}));

    // A code point above U+FFFF maps to its two UTF-16 units.
    TempDir dir;
    const auto folder = test::stampFolder(dir, "PDFStamp", {test::kStampFont, test::kStampMetrics});
    // Adds a row that gives U+1F600 (128512) glyph 2000 and width 900. The shipped file has to end
    // in a line break, or the row would run into its last line.
    test::writeText(folder / test::kStampMetrics,
                    test::readText(test::shippedStampFolder() / test::kStampMetrics) + "128512 2000 900\n");
    test::ScopedStampFolders folders({folder});
    const Composed wide = compose(pdf, at(0), "Ana \xF0\x9F\x98\x80");
    const auto wideEntries = bfcharEntries(streamData(wide.text(22)));
    // 2000 is 07D0 in hex. 0x1F600 − 0x10000 = 0xF600, whose upper ten bits give D83D and lower
    // ten bits DE00.
    EXPECT_NE(std::find(wideEntries.begin(), wideEntries.end(), "<07D0> <D83DDE00>"), wideEntries.end());
    EXPECT_NE(wide.text(23).find(" 2000 [900]]"), std::string::npos);
}

TEST(StampCompose, TheSameObjectsUnderAnyLocale) {
    const std::string pdf = pagesPDF({"/Rotate 270", ""});
    // Fractions with many decimals make a decimal comma show up if any number were printed through
    // the locale.
    const PDFStampPlacement placement(1, true, 0.123456, 0.654321, 0.3, 0.2, PDFStampLanguage::ru);
    const Composed inC = compose(pdf, placement);
    // Copied into a string because a later `setlocale` call may overwrite the returned text.
    const std::string before = std::setlocale(LC_ALL, nullptr);
    ASSERT_NE(std::setlocale(LC_ALL, "de_DE.UTF-8"), nullptr);
    const Composed inGerman = compose(pdf, placement);
    // Restored before the assertions: a failed ASSERT returns at once and would leave the German
    // locale to the tests that follow.
    std::setlocale(LC_ALL, before.c_str());
    // Equal numbers also mean equally many objects, which the indexing in the loop below relies
    // on.
    ASSERT_EQ(inGerman.numbers, inC.numbers);
    for (std::size_t i = 0; i < inC.result.objects.size(); ++i)
        EXPECT_EQ(inGerman.result.objects[i].text, inC.result.objects[i].text);
    // 612 × (1 − 0.654321 − 0.2) on the page turned by 270 degrees
    EXPECT_NE(inC.text(27).find("/Rect [89.15555 "), std::string::npos) << inC.text(27);
}

}  // namespace
}  // namespace velmora
