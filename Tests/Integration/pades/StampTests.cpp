// Visible signature stamps on documents from independent writers (Ghostscript, qpdf), signed with the
// test holder's software key and time-stamped by the loopback TSA, then read back by readers that
// share nothing with the signer: pdffonts, mutool and pdftotext for the font and the text, pdftoppm
// and mutool for where the stamp lands, qpdf's JSON for the objects, and pdfsig, qpdf and openssl for
// the signatures.
#include "PadesBench.hpp"
#include "Seams/SigningClock.hpp"
#include "VelmoraKit/signing/CraftedPDFs.hpp"
#include "VelmoraKit/signing/StampResources.hpp"
#include "core/VmLog.hpp"
#include "signing/SigningService.hpp"
#include "signing/StampPDF.hpp"

#include <nlohmann/json.hpp>

#include <cmath>
#include <functional>

namespace velmora::pades {
namespace {

using nlohmann::json;

// 2026-03-15 12:25:01 UTC: every stamp of these tests is made at this instant.
const auto fixedTime = std::chrono::system_clock::time_point{std::chrono::seconds{1773577501}};
// The same instant as fixedTime in the form the stamp prints; the two must change together. It
// holds only while the process runs in UTC, which the fixture's `zone` member arranges.
const std::string dateText = "2026.03.15 12:25:01 UTC";

// Refusals are compared by their exact text, so this has to equal the library's message letter for
// letter.
const std::string unsupported = "This PDF cannot be stamped safely (unsupported page structure)";

// The six lines as a reader should give them back, written out here rather than taken from the
// library.
std::vector<std::string> expectedLines(PDFStampLanguage language, const std::string& holder) {
    // The order is part of the expectation, since callers compare whole vectors. The holder
    // appears in the first line only, and any language without a case of its own gets the Romanian
    // lines.
    switch (language) {
        case PDFStampLanguage::en:
            return {"Digitally signed by " + holder,
                    "Date: " + dateText,
                    "Reason: Velmora Signature",
                    "Location: Moldova",
                    "EUROPEAN MOLDOVA",
                    "Signed with Orlenda"};
        case PDFStampLanguage::ru:
            return {"Подписано электронной подписью: " + holder,
                    "Дата: " + dateText,
                    "Причина: Velmora Signature",
                    "Место: Молдова",
                    "ЕВРОПЕЙСКАЯ МОЛДОВА",
                    "Подписано с Orlenda"};
        default:
            return {"Semnat digital de " + holder, "Data: " + dateText, "Motiv: Velmora Signature", "Locație: Moldova",
                    "MOLDOVA EUROPEANĂ",           "Semnat cu Orlenda"};
    }
}

// Makes the output of different readers comparable: blank lines vanish and spaces and form feeds
// at either end are cut, while spaces inside a line stay. An index into the result therefore
// counts only lines that show something.
std::vector<std::string> nonEmptyLines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        while (!line.empty() && (line.back() == ' ' || line.back() == '\f' || line.back() == '\r')) line.pop_back();
        while (!line.empty() && (line.front() == ' ' || line.front() == '\f')) line.erase(0, 1);
        // A line that held only a page break is empty by now and is dropped here.
        if (!line.empty()) lines.push_back(line);
    }
    return lines;
}

// ---- Documents ----

// Ghostscript's pdfwrite: pages of the given size with a line of text each, and a link on the
// first when asked (pdfmark /ANN).
Bytes ghostscriptPages(const TempDir& dir, int width, int height, int pages, bool link = false) {
    // Sizes are in points. Each call overwrites the same two files in `dir`, which is harmless to
    // earlier results because they are returned as bytes.
    std::string ps = "%!PS\n<< /PageSize [" + std::to_string(width) + " " + std::to_string(height) +
                     "] >> setpagedevice\n/Times-Roman findfont 24 scalefont setfont\n"
                     "[ /Title (Stamp fixture) /Author (Ana Testova) /DOCINFO pdfmark\n";
    for (int p = 1; p <= pages; ++p) {
        // The baseline lies 92 points below the top edge, at y = 700 on a page 792 high, so the
        // text is on the page for both orientations used here.
        ps += "72 " + std::to_string(height - 92) + " moveto (Page " + std::to_string(p) + " text) show\n";
        // Only page 1 gets the link, so a document of several pages has one page with an
        // annotation of its own and others without.
        if (link && p == 1)
            ps += "[ /Rect [72 " + std::to_string(height - 200) + " 300 " + std::to_string(height - 150) +
                  "] /Border [0 0 1] /Action << /Subtype /URI /URI (https://example.invalid/) >> /Subtype /Link "
                  "/ANN pdfmark\n";
        ps += "showpage\n";
    }
    test::writeText(dir / "pages.ps", ps);
    // Without this option Ghostscript may turn a page to suit its text, and the tests rely on the
    // width and height they asked for.
    test::runChecked({"ps2pdf", "-dAutoRotatePages=/None", (dir / "pages.ps").string(), (dir / "pages.pdf").string()});
    return test::readFile(dir / "pages.pdf");
}

// Blank pages, for renderings that show nothing but the stamp.
Bytes blankPage(const TempDir& dir, int width, int height) {
    // With no text on the page, every dark pixel of a rendering belongs to the stamp, which is
    // what lets the rotation test count ink.
    test::writeText(dir / "blank.ps", "%!PS\n<< /PageSize [" + std::to_string(width) + " " + std::to_string(height) +
                                          "] >> setpagedevice\nshowpage\n");
    test::runChecked({"ps2pdf", "-dAutoRotatePages=/None", (dir / "blank.ps").string(), (dir / "blank.pdf").string()});
    return test::readFile(dir / "blank.pdf");
}

// qpdf's JSON of a document: the objects by "N G R" and the page objects in order.
struct QpdfView {
    // Keys are "obj:N G R" plus "trailer". object() adds the prefix itself, so it takes a plain
    // reference such as "9999 0 R". It throws for an unknown object and also for a stream, which
    // qpdf stores under "stream" instead of "value".
    json objects;
    std::vector<std::string> pages;
    const json& object(const std::string& ref) const { return objects.at("obj:" + ref).at("value"); }
};

QpdfView qpdfView(const TempDir& dir, const Bytes& pdf) {
    const fs::path file = writePDF(dir, "json.pdf", pdf);
    const json all = json::parse(test::runChecked({"qpdf", "--json", file.string()}).out);
    QpdfView view;
    // The "qpdf" entry is an array of two: a header first, then the map of objects.
    view.objects = all.at("qpdf").at(1);
    for (const json& page : all.at("pages")) view.pages.push_back(page.at("object").get<std::string>());
    return view;
}

// The document rewritten by qpdf with some objects replaced (qpdf --update-from-json): `change`
// gets the current objects and returns the new and replaced ones.
Bytes qpdfUpdated(const TempDir& dir, const Bytes& pdf, const std::function<json(const QpdfView&)>& change) {
    // The function reads the document, lets `change` build its objects from that view, and has
    // qpdf merge them. Objects that `change` does not return stay as they were.
    const QpdfView view = qpdfView(dir, pdf);
    int largest = 0;
    for (const auto& [key, value] : view.objects.items()) {
        // For "obj:12 0 R" the part after the prefix is "12 0 R", and stoi stops at the space and
        // gives 12. The prefix test skips "trailer", on which stoi would throw.
        if (key.starts_with("obj:")) largest = std::max(largest, std::stoi(key.substr(4)));
    }
    // This mirrors the two-part array qpdf writes: the header, then the changed objects.
    // maxobjectid is the largest number before the change, although `change` may add higher ones.
    const json update = {{"qpdf",
                          {{{"jsonversion", 2},
                            {"pushedinheritedpageresources", false},
                            {"calledgetallpages", false},
                            {"maxobjectid", largest}},
                           change(view)}}};
    test::writeText(dir / "update.json", update.dump());
    const fs::path in = writePDF(dir, "update-in.pdf", pdf);
    // Object streams are kept off because the signer refuses a document whose catalog is packed
    // inside one.
    test::runChecked({"qpdf", in.string(), "--object-streams=disable",
                      "--update-from-json=" + (dir / "update.json").string(), (dir / "updated.pdf").string()});
    return test::readFile(dir / "updated.pdf");
}

// ---- Signing ----

class PadesStamp : public ::testing::Test {
protected:
    // The `zone` member is constructed before SetUp runs, so TZ is already UTC when tzset makes
    // the C library read it. Without that call the date line could follow the machine's own zone.
    void SetUp() override {
        useFixtureTSA();
        VmLog::setSink({});
        ::tzset();
    }
    void TearDown() override { ::tzset(); }

    // The holder certificates with unusual names (python3-cryptography, issued by the test CA).
    Bytes holder(const std::string& name) {
        // The certificates are made on first use and kept for the rest of the test, so Python runs
        // once at most per test and not at all in tests that use only the ordinary holder.
        if (!holders_) {
            holders_.emplace();
            test::runChecked({"/usr/bin/python3", test::fixture("certs/make_stamp_holders.py").string(),
                              VELMORA_TEST_PKI_DIR, holders_->path().string()});
        }
        return test::readFile(*holders_ / (name + ".der"));
    }

    // The closure signs with the same software key whatever certificate is passed, so the
    // certificate must hold that key's public half or the signature will not verify. Only
    // CardError counts as a refusal; any other exception escapes and fails the test.
    Outcome stamp(const Bytes& pdf, const PDFStampPlacement& placement,
                  const Bytes& certificate = test::readFile(test::cms::pki("holder.der"))) {
        Outcome outcome;
        try {
            outcome.signedPDF = PAdESSigner().signPDF(pdf, certificate, std::nullopt, placement, [&](ByteView di) {
                // Recorded before the key is used, so that a refusal can be shown to have come
                // before any signing.
                outcome.signBlockCalled = true;
                return test::cms::softwareSign(dir, di);
            });
        } catch (const CardError& e) {
            outcome.refusal = e.text();
        }
        return outcome;
    }

    // For tests that expect success. A function that returns a value cannot use ASSERT, so a
    // refusal is reported with its text and an empty document goes back to the caller, whose later
    // checks then fail too.
    Bytes stamped(const Bytes& pdf, const PDFStampPlacement& placement,
                  const Bytes& certificate = test::readFile(test::cms::pki("holder.der"))) {
        Outcome outcome = stamp(pdf, placement, certificate);
        EXPECT_TRUE(outcome.signedPDF) << outcome.refusal;
        return outcome.signedPDF.value_or(Bytes());
    }

    // These are members, not statements in SetUp, so the zone and the clock are fixed before SetUp
    // begins and stay so through TearDown, also when a test stops at an ASSERT.
    test::ScopedEnv zone{"TZ", "UTC"};
    test::FixedSigningTime clock{fixedTime};
    TempDir dir;

private:
    std::optional<TempDir> holders_;
};

// The arguments are page index, whether every page is stamped, then x, y, width and height as
// fractions of the displayed page measured from its top left corner. On 612 by 792 points this
// spans 336.6 to 581.4 across and 31.68 to 142.56 down from the top.
const PDFStampPlacement topRight(0, false, 0.55, 0.04, 0.4, 0.14, PDFStampLanguage::ro);

TEST_F(PadesStamp, ValidatorsAcceptStampedSignatures) {
    struct Case {
        const char* name;
        Bytes pdf;
        PDFStampPlacement placement;
    };
    const Bytes portrait = ghostscriptPages(dir, 612, 792, 1);
    // The link makes page 1 start with an annotation, so stamping it has to extend a list that is
    // already there.
    const Bytes three = ghostscriptPages(dir, 612, 792, 3, true);
    const Case cases[] = {
        {"portrait", portrait, topRight},
        {"landscape", ghostscriptPages(dir, 792, 612, 1), topRight},
        {"rotated 90", qpdf(dir, portrait, {"--rotate=+90"}), topRight},
        {"rotated 180", qpdf(dir, portrait, {"--rotate=180"}), topRight},
        {"rotated 270", qpdf(dir, portrait, {"--rotate=+270"}), topRight},
        {"three pages, every one", three, PDFStampPlacement(1, true, 0.1, 0.8, 0.5, 0.15, PDFStampLanguage::en)},
        {"linearized", qpdf(dir, three, {"--linearize"}), PDFStampPlacement(2, true, 0, 0, 1, 1, PDFStampLanguage::ru)},
        {"qdf", qpdf(dir, three, {"--qdf", "--object-streams=disable"}), topRight},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes out = stamped(c.pdf, c.placement);
        // The signature checks are called directly instead of through expectAccepted, which also
        // demands an unchanged rendering and would reject any visible stamp.
        expectValidSignatures(dir, c.pdf, out, 1);
    }
}

TEST_F(PadesStamp, TheFontIsEmbeddedWholeWithItsUnicodeMap) {
    const Bytes out = stamped(ghostscriptPages(dir, 612, 792, 1), topRight);
    const std::string fonts = test::runChecked({"pdffonts", writePDF(dir, "fonts.pdf", out).string()}).out;
    std::string line;
    for (const std::string& l : nonEmptyLines(fonts)) {
        // The trailing space demands the full name, and matching from the start of the line rules
        // out a subset, whose name would begin with a six-letter tag and a plus sign.
        if (l.starts_with("LiberationSerif-Regular ")) line = l;
    }
    ASSERT_FALSE(line.empty()) << fonts;
    std::istringstream words(line);
    // The type "CID TrueType" splits into two words, which moves each later column one place: the
    // encoding is w[3], not w[2].
    std::vector<std::string> w{std::istream_iterator<std::string>(words), std::istream_iterator<std::string>()};
    // name, type (two words), encoding, emb, sub, uni, object id
    ASSERT_GE(w.size(), 7u) << line;
    EXPECT_EQ(w[1] + " " + w[2], "CID TrueType");
    EXPECT_EQ(w[3], "Identity-H");
    EXPECT_EQ(w[4], "yes");  // embedded
    EXPECT_EQ(w[5], "no");   // not a subset
    EXPECT_EQ(w[6], "yes");  // ToUnicode
}

// mupdf gives back the six lines exactly, in every language and for names beyond ASCII: the glyph
// numbers and the ToUnicode map agree with the font.
TEST_F(PadesStamp, ReadersGiveBackTheLines) {
    const Bytes pdf = ghostscriptPages(dir, 612, 792, 1);
    struct Case {
        std::string certificate;
        std::string holder;  // as shown
    };
    // The expected names are written out by hand. The last certificate has no common name, and the
    // stamp then shows the whole subject.
    const Case cases[] = {
        {"ascii", "Ana Maria Testova"},
        {"romanian", "Ștefan Bălănescu-Țîrdea Îonuț Âș"},
        {"cyrillic", "Анна Сергеевна Тестова"},
        {"nocn", "C=XT,SN=TESTOVA,GN=ANA,serialNumber=2000101000017"},
    };
    for (const Case& c : cases) {
        // Each certificate is tried in each language, so the holder's letters and those of the
        // fixed lines meet in one font even when their scripts differ.
        for (auto language : PDFStampLanguage::allCases()) {
            SCOPED_TRACE(c.certificate + " " + std::string(PDFStampLanguage(language).rawValue()));
            PDFStampPlacement placement = topRight;
            placement.language = language;
            const Bytes out = stamped(pdf, placement, holder(c.certificate));
            const fs::path file = writePDF(dir, "lines.pdf", out);
            const auto text =
                nonEmptyLines(test::run({"mutool", "draw", "-q", "-F", "txt", "-o", "-", file.string()}).out);
            // One line from the page and six from the stamp. The count also catches a long name
            // broken over two lines, and it guards the indexing below.
            ASSERT_EQ(text.size(), 7u)
                << test::run({"mutool", "draw", "-q", "-F", "txt", "-o", "-", file.string()}).out;
            // The page's own text comes first because annotations are drawn after the page
            // content.
            EXPECT_EQ(text[0], "Page 1 text");
            EXPECT_EQ(std::vector<std::string>(text.begin() + 1, text.end()), expectedLines(language, c.holder));
        }
    }
    // The 200-character name is drawn small but whole.
    const Bytes out = stamped(pdf, topRight, holder("long"));
    const auto text = nonEmptyLines(
        test::run({"mutool", "draw", "-q", "-F", "txt", "-o", "-", writePDF(dir, "long.pdf", out).string()}).out);
    std::string name = std::string(199, ' ');
    // Repeats "Ana " over 199 characters: 49 full rounds and then "Ana". With the Z added below,
    // the name has 200 characters and ends in "AnaZ", so a name cut short cannot match.
    for (std::size_t i = 0; i < 199; ++i) name[i] = "Ana "[i % 4];
    EXPECT_NE(std::find(text.begin(), text.end(), "Semnat digital de " + name + "Z"), text.end());
}

// ---- Where the stamp lands ----

struct Gray {
    // One byte per pixel, row after row from the top. at() does not check its arguments; in an
    // image 612 wide, x = 10 and y = 2 give index 1234.
    int width = 0, height = 0;
    std::vector<std::uint8_t> pixels;
    int at(int x, int y) const { return pixels[static_cast<std::size_t>(y) * width + x]; }
};

// Reads the binary PGM form: the mark P5, width, height and largest value as text separated by
// white space, then the raw pixels.
Gray readPGM(const fs::path& file) {
    const Bytes bytes = test::readFile(file);
    std::size_t pos = 0;
    // Each call moves `pos` past one header field, so the calls below must stay in the order of
    // the file.
    auto field = [&] {
        while (pos < bytes.size() && std::isspace(bytes[pos])) ++pos;
        std::string f;
        while (pos < bytes.size() && !std::isspace(bytes[pos])) f.push_back(static_cast<char>(bytes[pos++]));
        return f;
    };
    Gray g;
    EXPECT_EQ(field(), "P5");
    g.width = std::stoi(field());
    g.height = std::stoi(field());
    EXPECT_EQ(field(), "255");
    // Exactly one white-space byte ends the header. Skipping more would swallow leading pixels
    // whose value happens to be that of a space or a line break.
    ++pos;
    g.pixels.assign(bytes.begin() + static_cast<std::ptrdiff_t>(pos), bytes.end());
    // Gray::at relies on this size, since it indexes by width and height alone.
    EXPECT_EQ(g.pixels.size(), static_cast<std::size_t>(g.width) * g.height);
    return g;
}

enum class Renderer { poppler, mupdf };

// Page 1 at 72 dpi (one pixel per point), in gray.
Gray render(const TempDir& dir, const Bytes& pdf, Renderer renderer) {
    // pdftoppm adds ".pgm" to the prefix it is given while mutool takes the full name, so both end
    // up writing the one file read at the end.
    const fs::path in = writePDF(dir, "render.pdf", pdf);
    const fs::path out = dir / "render.pgm";
    if (renderer == Renderer::poppler) {
        test::runChecked({"pdftoppm", "-q", "-gray", "-r", "72", "-f", "1", "-l", "1", "-singlefile", in.string(),
                          (dir / "render").string()});
    } else {
        test::run({"mutool", "draw", "-q", "-r", "72", "-c", "gray", "-o", out.string(), in.string(), "1"});
    }
    return readPGM(out);
}

// Every pixel the stamp changed lies within 2 pixels of the placement's rectangle on the displayed
// page, and the stamp is there.
void expectInsidePlacement(const Gray& before, const Gray& after, const PDFStampPlacement& p) {
    // The loops index both images with the same coordinates, so differing sizes must stop the
    // comparison here.
    ASSERT_EQ(after.width, before.width);
    ASSERT_EQ(after.height, before.height);
    // The fractions become pixels with a margin of 2 on each side. For x = 0.3 and width 0.45 on a
    // page 612 wide, the limits are 181.6 and 461.
    const double left = p.x * after.width - 2, right = (p.x + p.width) * after.width + 2;
    const double top = p.y * after.height - 2, bottom = (p.y + p.height) * after.height + 2;
    std::size_t changed = 0, outside = 0;
    for (int y = 0; y < after.height; ++y) {
        for (int x = 0; x < after.width; ++x) {
            // Differences below 8 of 255 gray levels are treated as rendering noise, not as part
            // of the stamp.
            if (std::abs(after.at(x, y) - before.at(x, y)) < 8) continue;
            ++changed;
            // Pixel x covers the span from x to x + 1, so its far edge is what is held against the
            // right and bottom limits.
            if (x < left || x + 1 > right || y < top || y + 1 > bottom) ++outside;
        }
    }
    // Needed beside the next check, which would also pass if nothing had been drawn at all.
    EXPECT_GT(changed, 500u) << "no stamp drawn";
    EXPECT_EQ(outside, 0u) << outside << " of " << changed << " changed pixels lie outside the placement";
}

TEST_F(PadesStamp, TheStampLandsOnThePlacementOfTheDisplayedPage) {
    const Bytes portrait = ghostscriptPages(dir, 612, 792, 1);
    // Off centre in both directions, so a stamp that is mirrored or turned the wrong way falls
    // outside the rectangle.
    const PDFStampPlacement placement(0, false, 0.3, 0.6, 0.45, 0.18, PDFStampLanguage::en);
    for (int rotation : {0, 90, 180, 270}) {
        SCOPED_TRACE(rotation);
        const Bytes input = rotation == 0 ? portrait : qpdf(dir, portrait, {"--rotate=" + std::to_string(rotation)});
        const Bytes out = stamped(input, placement);
        for (Renderer renderer : {Renderer::poppler, Renderer::mupdf}) {
            SCOPED_TRACE(renderer == Renderer::poppler ? "pdftoppm" : "mutool");
            const Gray before = render(dir, input, renderer);
            // Confirms that the renderer applied the rotation: at 90 and 270 the 612 by 792 page
            // shows as 792 wide. The placement's fractions then refer to that turned shape.
            EXPECT_EQ(before.width, rotation % 180 == 0 ? 612 : 792);
            expectInsidePlacement(before, render(dir, out, renderer), placement);
        }
    }
}

// A turned page and a page of the turned shape, stamped alike, look alike: the rectangle and the
// matrix undo the rotation together.
TEST_F(PadesStamp, ATurnedPageShowsTheStampAsAnUnturnedOne) {
    const PDFStampPlacement placement(0, false, 0.2, 0.3, 0.5, 0.25, PDFStampLanguage::ro);
    const Bytes portrait = stamped(blankPage(dir, 612, 792), placement);
    const Bytes landscape = stamped(blankPage(dir, 792, 612), placement);
    struct Case {
        int rotation;
        const Bytes* reference;
    };
    // A portrait page turned by 90 or 270 is displayed as 792 by 612 and is compared with the
    // landscape page. Turned by 180 it keeps its shape and is compared with the portrait one.
    for (const Case& c : {Case{90, &landscape}, Case{180, &portrait}, Case{270, &landscape}}) {
        SCOPED_TRACE(c.rotation);
        const Bytes turned =
            stamped(qpdf(dir, blankPage(dir, 612, 792), {"--rotate=" + std::to_string(c.rotation)}), placement);
        for (Renderer renderer : {Renderer::poppler, Renderer::mupdf}) {
            SCOPED_TRACE(renderer == Renderer::poppler ? "pdftoppm" : "mutool");
            const Gray a = render(dir, turned, renderer);
            const Gray b = render(dir, *c.reference, renderer);
            ASSERT_EQ(a.width, b.width);
            ASSERT_EQ(a.height, b.height);
            std::size_t inked = 0, different = 0;
            for (std::size_t i = 0; i < a.pixels.size(); ++i) {
                // Ink is counted in the reference only, so the allowance below does not grow with
                // faults in the turned page.
                if (b.pixels[i] < 128) ++inked;
                // A wide tolerance, because the edges of letters are smoothed differently when a
                // page is drawn turned.
                if (std::abs(a.pixels[i] - b.pixels[i]) > 64) ++different;
            }
            EXPECT_GT(inked, 500u);
            // About 2 percent of the ink may differ, plus 10 pixels. With 5000 inked pixels the
            // count has to stay below 110, while a stamp in the wrong place would differ in far
            // more.
            EXPECT_LT(different, inked / 50 + 10) << different << " of " << inked << " inked pixels differ";
        }
    }
}

// ---- The objects, as qpdf reads them ----

std::vector<std::string> strings(const json& array) {
    std::vector<std::string> out;
    for (const json& item : array) out.push_back(item.get<std::string>());
    return out;
}

TEST_F(PadesStamp, TheObjectsAsQpdfReadsThem) {
    // Three pages; the first has a link of its own, and /Annots by reference on the second, where
    // qpdf has also moved the boxes up to the page tree.
    const Bytes gs = ghostscriptPages(dir, 612, 792, 3, true);
    // Page 2 is given the awkward forms a PDF allows: its boxes are inherited from the page tree
    // and its annotation list is an object of its own.
    const Bytes input = qpdfUpdated(dir, gs, [](const QpdfView& v) {
        json page = v.object(v.pages[1]);
        const json tree = v.object(page.at("/Parent").get<std::string>());
        json parent = tree;
        // Copied to the parent before it is erased from the page below; in the other order the
        // page would have no size at all.
        parent["/MediaBox"] = page.at("/MediaBox");
        // Smaller than the 612 by 792 media box, so a stamp measured on the wrong box gives
        // different numbers in the /Rect checks.
        parent["/CropBox"] = json::array({0, 0, 600, 780});
        page.erase("/MediaBox");
        // The numbers 9999 and 9998 lie far above those in this small document, so they replace
        // nothing.
        page["/Annots"] = "9999 0 R";
        // A copy of the link on page 1, which gives page 2 an existing annotation that must
        // survive the stamping.
        json annotation = v.object(strings(v.object(v.pages[0]).at("/Annots"))[0]);
        return json{{"obj:" + v.pages[1], {{"value", page}}},
                    {"obj:" + page.at("/Parent").get<std::string>(), {{"value", parent}}},
                    {"obj:9999 0 R", {{"value", json::array({"9998 0 R"})}}},
                    {"obj:9998 0 R", {{"value", annotation}}}};
    });
    const QpdfView before = qpdfView(dir, input);
    // These two checks make sure qpdf kept the unusual forms when it wrote the file; otherwise the
    // test would pass without exercising them.
    ASSERT_TRUE(before.object(before.pages[1]).at("/Annots").is_string()) << "the fixture has indirect /Annots";
    ASSERT_FALSE(before.object(before.pages[1]).contains("/MediaBox"));

    const PDFStampPlacement placement(1, true, 0.1, 0.7, 0.5, 0.2, PDFStampLanguage::en);
    const Bytes out = stamped(input, placement);
    expectValidSignatures(dir, input, out, 1);
    const QpdfView after = qpdfView(dir, out);
    // The signer only appends, so the pages keep their object numbers and both views can be
    // addressed with the same references.
    ASSERT_EQ(after.pages, before.pages);

    // The field owns the widget on the chosen page.
    const json catalog = after.object(after.objects.at("trailer").at("value").at("/Root").get<std::string>());
    const std::vector<std::string> fields =
        strings(after.object(catalog.at("/AcroForm").get<std::string>()).at("/Fields"));
    // A new field is expected at the end of /Fields, after any that were there.
    const std::string fieldRef = fields.back();
    const json field = after.object(fieldRef);
    EXPECT_EQ(field.at("/FT"), "/Sig");
    // The "u:" is how qpdf's JSON marks a text string; it is not part of the field's name.
    EXPECT_EQ(field.at("/T"), "u:Signature1");
    const std::vector<std::string> kids = strings(field.at("/Kids"));
    // Field and widget are two separate objects here, linked in both directions through /Kids and
    // /Parent.
    ASSERT_EQ(kids.size(), 1u);
    const json widget = after.object(kids[0]);
    EXPECT_EQ(widget.at("/Subtype"), "/Widget");
    EXPECT_EQ(widget.at("/Parent"), fieldRef);
    EXPECT_EQ(widget.at("/P"), after.pages[1]);
    const json rect = widget.at("/Rect");
    // On the chosen page's crop box [0 0 600 780] (inherited, inside the media box).
    EXPECT_NEAR(rect[0].get<double>(), 60, 1e-6);
    // PDF counts y from the bottom, the placement from the top. With y = 0.7 and height 0.2 on a
    // page 780 high, the lower edge is 780 * 0.1 = 78 and the upper edge 780 * 0.3 = 234.
    EXPECT_NEAR(rect[1].get<double>(), 78, 1e-6);
    EXPECT_NEAR(rect[2].get<double>(), 360, 1e-6);
    EXPECT_NEAR(rect[3].get<double>(), 234, 1e-6);

    // Every page keeps what it had and gains its own annotations: the widget on the chosen page, a
    // stamp and a link to the signature on the others.
    for (std::size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        const json was = before.object(before.pages[i]);
        std::vector<std::string> old;
        if (was.contains("/Annots")) {
            // /Annots may be a reference or an array in place; both are reduced to a list of
            // references so they can be compared.
            old = was.at("/Annots").is_string() ? strings(before.object(was.at("/Annots").get<std::string>()))
                                                : strings(was.at("/Annots"));
        }
        const std::vector<std::string> now = strings(after.object(after.pages[i]).at("/Annots"));
        // The chosen page, index 1, gains the widget alone; the others gain two annotations each.
        ASSERT_EQ(now.size(), old.size() + (i == 1 ? 1 : 2));
        // The earlier annotations must come first and in their old order, which is also what makes
        // old.size() the index of the first new one.
        EXPECT_TRUE(std::equal(old.begin(), old.end(), now.begin()));
        if (i == 1) {
            EXPECT_EQ(now.back(), kids[0]);
            continue;
        }
        const json stampAnnot = after.object(now[old.size()]);
        const json link = after.object(now[old.size() + 1]);
        EXPECT_EQ(stampAnnot.at("/Subtype"), "/Stamp");
        EXPECT_EQ(stampAnnot.at("/P"), after.pages[i]);
        EXPECT_EQ(link.at("/Subtype"), "/Link");
        // Both cover the same rectangle, so a click anywhere on the stamp follows the link.
        EXPECT_EQ(link.at("/Rect"), stampAnnot.at("/Rect"));
        const json dest = link.at("/Dest");
        // The six parts are the page, /FitR and the left, bottom, right and top edges. They must
        // equal the widget's rectangle, here 60, 78, 360 and 234, so the link opens on the
        // signature itself.
        ASSERT_EQ(dest.size(), 6u);
        EXPECT_EQ(dest[0], after.pages[1]);
        EXPECT_EQ(dest[1], "/FitR");
        for (std::size_t k = 0; k < 4; ++k) EXPECT_NEAR(dest[2 + k].get<double>(), rect[k].get<double>(), 1e-6);
    }
}

TEST_F(PadesStamp, ASecondStampedSignatureKeepsTheFirstValid) {
    const Bytes input = ghostscriptPages(dir, 612, 792, 2);
    const Bytes once = stamped(input, topRight);
    const Bytes twice =
        stamped(once, PDFStampPlacement(1, false, 0.05, 0.8, 0.4, 0.14, PDFStampLanguage::ru), holder("cyrillic"));
    // The input given here is the file signed once, so its bytes must reappear unchanged at the
    // start of the result, and both signatures have to be valid.
    expectValidSignatures(dir, once, twice, 2);
    const SignatureReport report = pdfsig(writePDF(dir, "twice.pdf", twice));
    // The first signature already uses the name Signature1, so the second has to move on to the
    // next number.
    EXPECT_NE(report.last.find("Signature Field Name: Signature2"), std::string::npos) << report.last;
}

// The remote signer of the gateway takes the placement as the card does.
TEST_F(PadesStamp, TheGatewaysRemoteSignerStamps) {
    const Bytes input = ghostscriptPages(dir, 612, 792, 1);
    SigningService service;
    std::vector<SigningService::Step> steps;
    // There is no catch around this call: a refusal leaves as an exception and fails the test.
    const Bytes out = service.signPDF(
        input, test::readFile(test::cms::pki("holder.der")), topRight,
        [&](SigningService::Step s) { steps.push_back(s); },
        [&](ByteView digestInfo) { return test::cms::softwareSign(dir, digestInfo); });
    expectValidSignatures(dir, input, out, 1);
    // Done must be the last step reported, after the signing closure has returned.
    EXPECT_EQ(steps.back(), SigningService::Step::done);
    const auto text = nonEmptyLines(
        test::run({"mutool", "draw", "-q", "-F", "txt", "-o", "-", writePDF(dir, "remote.pdf", out).string()}).out);
    // The first line is the page's own text and is skipped; the six after it must be the stamp's.
    EXPECT_EQ(std::vector<std::string>(text.begin() + 1, text.end()),
              expectedLines(PDFStampLanguage::ro, "ANA TESTOVA"));
}

// ---- Look-alike pages and refusals ----

// pdftotext's words of a file, without those of the stamp's lines.
std::vector<std::string> wordsBesideTheStamp(const fs::path& pdf, const std::vector<std::string>& stampLines) {
    // A multiset, because a word can occur more than once in the stamp: "Semnat" both opens the
    // Romanian lines and starts the last one.
    std::multiset<std::string> drop;
    for (const std::string& line : stampLines) {
        std::istringstream in(line);
        for (std::string w; in >> w;) drop.insert(w);
    }
    std::istringstream in(test::runChecked({"pdftotext", "-q", pdf.string(), "-"}).out);
    std::vector<std::string> words;
    for (std::string w; in >> w;) {
        if (auto it = drop.find(w); it != drop.end()) {
            // Removes one occurrence per match, so a word the page shares with the stamp is still
            // returned once the stamp's share is used up.
            drop.erase(it);
            continue;
        }
        words.push_back(w);
    }
    return words;
}

TEST_F(PadesStamp, TheUpdateCarriesTheRealPage) {
    using test::streamObject;
    // The page draws "REAL PAGE"; a copy of its dictionary drawing "LOOK-ALIKE" sits inside a later
    // content stream, or after an earlier %%EOF.
    test::Objects objects = test::textPage("REAL PAGE");
    // Object 6 is a real stream, but the page refers to object 4 or another of its own, never to
    // this one; only the copied dictionary below points to it.
    objects.push_back({6, streamObject("BT /F1 24 Tf 72 600 Td (LOOK-ALIKE) Tj ET")});
    const std::string base = test::classic(objects).build();
    const std::string copy =
        "3 0 obj\n<</Type/Page/Parent 2 0 R/MediaBox[0 0 612 792]/Resources<</Font<</F1 5 0 R>>>>/Contents 6 0 R>>"
        "\nendobj\n";
    // Here the copy is mere stream data that looks like object 3, and it stands later in the file
    // than the real one.
    const std::string inStream = test::withUpdate(base, {{7, streamObject(copy)}});
    // Here the copy stands between the first %%EOF and the update, where no cross-reference entry
    // leads to it. In both files a search for the last "3 0 obj" would find the wrong page.
    const std::string afterEOF = test::withUpdate(base + copy, {{7, "<</Later 1>>"}});
    for (const std::string& text : {inStream, afterEOF}) {
        const Bytes input = bytesOf(text);
        const Bytes out = stamped(input, topRight);
        expectValidSignatures(dir, input, out, 1);
        const fs::path in = writePDF(dir, "lookalike-in.pdf", input);
        // An empty list of stamp lines drops nothing, so this is the full text of the input.
        const std::vector<std::string> expected = wordsBesideTheStamp(in, {});
        EXPECT_EQ(wordsBesideTheStamp(writePDF(dir, "lookalike-out.pdf", out),
                                      expectedLines(PDFStampLanguage::ro, "ANA TESTOVA")),
                  expected);
        // Checks the input itself: if a reader already showed the copy there, the equality above
        // would prove nothing.
        EXPECT_EQ(std::find(expected.begin(), expected.end(), "LOOK-ALIKE"), expected.end());
    }
}

TEST_F(PadesStamp, RefusalsWriteNothingAndSignNothing) {
    const Bytes pdf = ghostscriptPages(dir, 612, 792, 2);
    TempDir folders;
    // Holds the metrics but not the font, so the refusal has to come from the font alone.
    const auto noFont = test::stampFolder(folders, "no-font", {test::kStampMetrics});
    struct Case {
        const char* name;
        Bytes pdf;
        PDFStampPlacement placement;
        std::string certificate;  // empty: the holder's own
        bool withoutFont;
        std::string message;
    };
    // The placement off the page crosses both edges: 0.7 + 0.4 is 1.1 and 0.9 + 0.14 is 1.04. Page
    // indices start at 0, so index 2 is the first one outside this document of two pages.
    const Case cases[] = {
        {"an emoji in the holder name", pdf, topRight, "emoji", false,
         "The signature font cannot display a character in the signer name"},
        {"a placement off the page", pdf, PDFStampPlacement(0, false, 0.7, 0.9, 0.4, 0.14, PDFStampLanguage::ro), "",
         false, "The signature stamp must fit inside the page"},
        {"a page index at the count", pdf, PDFStampPlacement(2, false, 0.1, 0.1, 0.4, 0.14, PDFStampLanguage::ro), "",
         false, unsupported},
        {"/Perms", bytesOf(test::certified(3)), topRight, "", false,
         "A certified PDF cannot receive additional stamps"},
        {"encrypted", qpdf(dir, pdf, {"--encrypt", "", "owner", "256", "--"}), topRight, "", false,
         "This PDF is encrypted; it cannot be signed"},
        {"object streams", qpdf(dir, pdf, {"--object-streams=generate"}), topRight, "", false,
         "Catalog object not found"},
        {"no font", pdf, topRight, "", true, "The signature font is missing"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Lives for a single round of the loop, so the missing font cannot affect a case that
        // follows.
        std::optional<test::ScopedStampFolders> only;
        if (c.withoutFont) only.emplace(std::vector<fs::path>{noFont});
        const Outcome outcome =
            c.certificate.empty() ? stamp(c.pdf, c.placement) : stamp(c.pdf, c.placement, holder(c.certificate));
        expectRefused(outcome, c.message);
    }
}

// The whole corpus of the invisible signatures, stamped on every page: each document the signer
// accepts without a stamp gets one that validators accept, unless the stamp reader refuses its
// page structure.
TEST_F(PadesStamp, TheCorpusStamped) {
    std::vector<std::pair<std::string, Bytes>> corpus;
    const Bytes gs = ghostscriptPDF(dir);
    corpus.emplace_back("ghostscript", gs);
    for (const char* option : {"--linearize", "--qdf", "--newline-before-endstream"})
        corpus.emplace_back(option, qpdf(dir, gs, {option, "--object-streams=disable"}));
    for (const test::CraftedPDF& c : test::craftedPDFs()) {
        // Documents refused even without a stamp are left out, so each refusal counted below is
        // due to the stamp.
        if (!c.refusal) corpus.emplace_back(c.name, bytesOf(c.pdf));
    }
    // Collects names in corpus order. The exact comparison at the end fails when a further
    // document is refused and also when one of those listed starts to be accepted.
    std::vector<std::string> refused;
    for (const auto& [name, pdf] : corpus) {
        SCOPED_TRACE(name);
        const Outcome outcome = stamp(pdf, PDFStampPlacement(0, true, 0.5, 0.5, 0.4, 0.2, PDFStampLanguage::ro));
        if (!outcome.signedPDF) {
            // Only these two reasons are allowed; any other text means the signer failed on a
            // document it signs without a stamp.
            EXPECT_TRUE(outcome.refusal == unsupported ||
                        outcome.refusal == "A certified PDF cannot receive additional stamps")
                << outcome.refusal;
            EXPECT_FALSE(outcome.signBlockCalled);
            refused.push_back(name);
            continue;
        }
        expectValidSignatures(dir, pdf, *outcome.signedPDF, 1);
    }
    // A page packed in an object stream, a key written with a #xx escape, and certification
    // signatures that allow form filling only.
    EXPECT_EQ(refused, (std::vector<std::string>{"object streams and a reference that leads nowhere",
                                                 "escaped /AcroForm key and a hexadecimal field name",
                                                 "certified, form filling and signing allowed",
                                                 "certified, annotations allowed"}));
}

}  // namespace
}  // namespace velmora::pades
