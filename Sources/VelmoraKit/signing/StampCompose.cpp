// The visible signature's PDF objects: the whole font embedded once (CIDFontType2 under an
// Identity-H Type0 font, with a ToUnicode map so that the text can be copied and searched), one
// appearance form per stamped page, the annotations, the pages with their /Annots extended, and the
// signature field that owns the widget. Only object texts are built; the PAdES writer numbers the
// update around them and writes it.
#include "core/CardError.hpp"
#include "signing/StampPDF.hpp"

#include <stdexcept>

namespace velmora::StampPDF {

namespace {

// Shared exit for a placement that cannot be honoured, reported as the same signing error with the
// unsupported message.
[[noreturn]] void refuse() { throw CardError::signFailed(unsupportedMessage); }

std::string ref(std::int64_t number) { return std::to_string(number) + " 0 R"; }

// Writes the low 16 bits as two bytes, high byte first, so 0x41 gives 0041. Higher bits are
// dropped by the casts, which is why code points above 0xFFFF are split before they get here.
std::string hex4(std::uint32_t value) {
    return hexString(Bytes{static_cast<std::uint8_t>(value >> 8), static_cast<std::uint8_t>(value)});
}

// The name goes into a literal string unescaped, so only names that need no escaping are taken.
bool isFieldName(std::string_view name) {
    static constexpr std::string_view label = "Signature";
    // At least one digit must follow the label: "Signature1" passes, while "Signature" alone and
    // "Signature1a" do not.
    if (!name.starts_with(label) || name.size() == label.size()) return false;
    for (char c : name.substr(label.size())) {
        if (c < '0' || c > '9') return false;
    }
    return true;
}

// Maps each glyph number used in the stamp back to its character, in ascending glyph order because
// the map is sorted. The glyph number can serve as the character code since the font is written
// with Identity-H and an identity CIDToGIDMap.
std::string toUnicodeMap(const std::map<std::uint16_t, UsedGlyph>& used) {
    constexpr std::size_t perBlock = 100;
    std::vector<std::string> entries;
    for (const auto& [glyph, use] : used) {
        // Built by appending: g++ -O3 warns of a false overlap in "<" + text.
        std::string entry(1, '<');
        entry += hex4(glyph);
        entry += "> <";
        const std::uint32_t c = use.codePoint;
        // Targets are UTF-16, so a code point beyond the basic plane becomes a surrogate pair. For
        // U+1F600 the offset is 0xF600: its top bits 0x3D give D83D and its low ten bits 0x200
        // give DE00.
        if (c > 0xFFFF) {
            entry += hex4(0xD800 + ((c - 0x10000) >> 10));
            entry += hex4(0xDC00 + ((c - 0x10000) & 0x3FF));
        } else {
            entry += hex4(c);
        }
        entry += '>';
        entries.push_back(std::move(entry));
    }
    std::string text =
        "/CIDInit /ProcSet findresource begin 12 dict begin begincmap /CIDSystemInfo << /Registry (Adobe) /Ordering "
        "(UCS) /Supplement 0 >> def /CMapName /StampUnicode def /CMapType 2 def 1 begincodespacerange <0000> <FFFF> "
        "endcodespacerange\n";
    // A bfchar block may hold at most 100 entries, so 250 glyphs are written as blocks of 100, 100
    // and 50. Each block states its own count, and with no glyphs no block is written.
    for (std::size_t begin = 0; begin < entries.size(); begin += perBlock) {
        const std::size_t end = std::min(entries.size(), begin + perBlock);
        text += std::to_string(end - begin) + " beginbfchar\n";
        for (std::size_t i = begin; i < end; ++i) {
            if (i > begin) text += "\n";
            text += entries[i];
        }
        text += "\nendbfchar\n";
    }
    return text + "endcmap CMapName currentdict /CMap defineresource pop end end";
}

// Builds the content of the /W array as one single-width group per glyph, for example "36 [722] 37
// [667]".
std::string widths(const std::map<std::uint16_t, UsedGlyph>& used) {
    std::string text;
    for (const auto& [glyph, use] : used) {
        if (!text.empty()) text += " ";
        text += std::to_string(glyph) + " [" + std::to_string(use.width) + "]";
    }
    return text;
}

std::string rectText(const std::array<double, 4>& rect) {
    return decimal(rect[0]) + " " + decimal(rect[1]) + " " + decimal(rect[2]) + " " + decimal(rect[3]);
}

// The numbers of the page's existing annotations: a direct array or one by reference, of references
// only.
std::vector<std::int64_t> existingAnnotations(const PDFXref& xref, const Page& page) {
    const auto annots = value(page.dict, "/Annots");
    if (!annots) return {};
    // A page without /Annots yields an empty list, a direct array is read in place, and otherwise
    // the single reference is followed to the array object.
    if (annots->starts_with('[')) return references(*annots);
    return references(findObject(xref, reference(*annots)));
}

}  // namespace

// Checks the request, lays out the text once, then builds the font objects, the objects of each
// stamped page and the field. New objects are numbered upwards from firstNumber; rewritten pages
// keep their own numbers. The signature value is only referred to by signatureNumber, so the
// caller has to supply that object.
Composition compose(const PDFXref& xref, std::string_view catalog, std::int64_t fieldNumber,
                    std::int64_t signatureNumber, std::chrono::system_clock::time_point signingDate,
                    std::int64_t firstNumber, std::string_view fieldName, const PDFStampPlacement& placement,
                    std::string_view holder) {
    if (!isFieldName(fieldName)) throw std::invalid_argument("signature field name must be Signature + digits");

    placement.validate();
    if (value(catalog, "/Perms")) throw CardError::signFailed(certifiedMessage);
    if (auto form = value(catalog, "/AcroForm")) (void)reference(*form);  // a form written inline is refused
    const std::vector<Page> pageList = pages(xref, catalog);
    // The page index is zero-based, so a three-page document accepts 0 to 2.
    if (placement.page < 0 || placement.page >= static_cast<std::int64_t>(pageList.size())) refuse();

    const Page& chosen = pageList[static_cast<std::size_t>(placement.page)];
    // The chosen page comes first, so its widget always gets the first number after the font
    // objects. The pointers refer into pageList, which must not change while they are in use.
    std::vector<const Page*> targets{&chosen};
    if (placement.allPages) {
        for (const Page& page : pageList) {
            if (page.number != chosen.number) targets.push_back(&page);
        }
    }

    const Metrics metrics = loadMetrics();
    // One layout serves all pages; its set of used glyphs also feeds the ToUnicode map and the
    // widths, so the three agree.
    const Layout drawn = layout(placement.language.lines(holder, signingDate), metrics);
    const std::string unicodeMap = toUnicodeMap(drawn.used);
    const Bytes font = resourceFile("LiberationSerif-Regular", "ttf");

    const std::int64_t n = firstNumber;
    Composition result;
    auto add = [&](std::int64_t number, const std::string& body) {
        result.objects.push_back({number, objectText(number, body)});
    };
    // Fixed offsets from n tie the font together: n Type0 font, n+1 font file, n+2 ToUnicode, n+3
    // descendant font, n+4 descriptor. The references below depend on them.
    add(n,
        "<< /Type /Font /Subtype /Type0 /BaseFont /LiberationSerif-Regular /Encoding /Identity-H "
        "/DescendantFonts [" +
            ref(n + 3) + "] /ToUnicode " + ref(n + 2) + " >>");
    // /Length1 is the size of the font's own bytes, not of their hexadecimal form in the stream.
    add(n + 1, hexStream(font, "/Length1 " + std::to_string(font.size())));
    add(n + 2, hexStream(bytesOf(unicodeMap), ""));
    add(n + 3,
        "<< /Type /Font /Subtype /CIDFontType2 /BaseFont /LiberationSerif-Regular /CIDSystemInfo << /Registry "
        "(Adobe) /Ordering (Identity) /Supplement 0 >> /CIDToGIDMap /Identity /W [" +
            widths(drawn.used) + "] /FontDescriptor " + ref(n + 4) + " >>");
    add(n + 4,
        "<< /Type /FontDescriptor /FontName /LiberationSerif-Regular /Flags 34 /FontBBox [-1000 -1000 2000 2000] "
        "/ItalicAngle 0 /Ascent 891 /Descent -216 /CapHeight 655 /StemV 80 /FontFile2 " +
            ref(n + 1) + " >>");

    const std::string chosenRect = rectText(annotationRect(placement, chosen));
    // The stamps on the other pages link here, to the rectangle of the real signature on the
    // chosen page.
    const std::string destination = "[" + ref(chosen.number) + " /FitR " + chosenRect + "]";
    std::vector<std::int64_t> kids;
    std::int64_t m = n + 5;
    for (const Page* page : targets) {
        const bool isChosen = page == &chosen;
        const std::string rect = rectText(annotationRect(placement, *page));
        // The form's number m+1 is used before the form is added below, so both branches must
        // leave it free. The text also closes the annotation's dictionary.
        const std::string appearance = " /F 4 /AP << /N " + ref(m + 1) + " >> >>";
        std::vector<std::int64_t> annotations = existingAnnotations(xref, *page);
        if (isChosen) {
            // The widget names the signature value itself too: poppler and mupdf read the signature
            // from the widget without following /Parent, and would find the field unsigned.
            add(m, "<< /Type /Annot /Subtype /Widget /Parent " + ref(fieldNumber) + " /V " + ref(signatureNumber) +
                       " /P " + ref(page->number) + " /Rect [" + rect + "]" + appearance);
            kids.push_back(m);
            annotations.push_back(m);
        } else {
            add(m, "<< /Type /Annot /Subtype /Stamp /P " + ref(page->number) + " /Rect [" + rect + "]" + appearance);
            add(m + 2, "<< /Type /Annot /Subtype /Link /P " + ref(page->number) + " /Rect [" + rect +
                           "] /Border [0 0 0] /Dest " + destination + " >>");
            annotations.push_back(m);
            // The link follows the stamp in the array and shares its rectangle, so it lies on top
            // and receives the click.
            annotations.push_back(m + 2);
        }
        // Each page needs its own form because the matrix depends on that page's rotation, though
        // the drawn content is the same.
        add(m + 1, hexStream(bytesOf(drawn.content), "/Type /XObject /Subtype /Form /BBox [0 0 240 96] /Matrix [" +
                                                         std::string(formMatrix(page->rotation)) +
                                                         "] /Resources << /Font << /F " + ref(n) + " >> >>"));
        std::string annots = "[";
        for (std::size_t i = 0; i < annotations.size(); ++i) {
            if (i > 0) annots += " ";
            annots += ref(annotations[i]);
        }
        annots += "]";
        // The page is written again under its own number, with its earlier annotations first and
        // the new ones after them. An array that was held by reference becomes a direct one here;
        // the old array object is left as it was.
        add(page->number, setting(page->dict, "/Annots", annots));
        // The chosen page uses two numbers and every other page three. With n = 20 and two pages,
        // the fonts take 20 to 24, the widget and form 25 and 26, the second page 27 to 29, and
        // nextFree is 30.
        m += isChosen ? 2 : 3;
    }

    std::string kidList;
    for (std::size_t i = 0; i < kids.size(); ++i) {
        if (i > 0) kidList += " ";
        kidList += ref(kids[i]);
    }
    // The field is returned apart from the other objects. Its /Kids holds just the chosen page's
    // widget, whose /Parent points back to it; the stamps elsewhere are plain annotations outside
    // the field.
    result.field = objectText(fieldNumber, "<< /FT /Sig /T (" + std::string(fieldName) + ") /V " +
                                               ref(signatureNumber) + " /Kids [" + kidList + "] >>");
    result.nextFree = m;
    return result;
}

}  // namespace velmora::StampPDF
