// The stamp's font resources and layout: the generated metrics against python3-fonttools' reading of
// the shipped font, the resource search, metrics lines, line sizes, the annotation rectangle and the
// form matrix, and numbers that no locale changes.
#include "core/CardError.hpp"
#include "core/Error.hpp"
#include "signing/StampPDF.hpp"

#include "StampResources.hpp"
#include "Support/Errors.hpp"
#include "Support/TestSupport.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <clocale>
#include <cstdio>

namespace velmora {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

const std::string missing = "The signature font is missing";
const std::string cannotShow = "The signature font cannot display a character in the signer name";

// Every stamp line of every language, with a holder and a date, and the digits a date can show.
std::vector<std::string> allStampLines(std::string_view holder) {
    std::vector<std::string> lines;
    for (auto language : PDFStampLanguage::allCases()) {
        for (std::string& line : PDFStampLanguage(language).lines(holder, std::chrono::system_clock::now()))
            lines.push_back(std::move(line));
    }
    lines.emplace_back("0123456789");
    return lines;
}

// fontTools reads the shipped font: every metrics line is its cmap and hmtx (width in thousandths of
// an em, halves rounded up), nothing is left out, and the examples and descriptor values hold.
TEST(StampFont, MetricsAreTheShippedFontsOwn) {
    static const char* script = R"PY(
import json, sys
from fontTools.ttLib import TTFont
folder, lines = sys.argv[1], json.loads(sys.argv[2])
font = TTFont(folder + '/LiberationSerif-Regular.ttf')
cmap = font.getBestCmap()
hmtx = font['hmtx']
upem = font['head'].unitsPerEm
expected = {c: (font.getGlyphID(n), (hmtx[n][0] * 2000 + upem) // (2 * upem)) for c, n in cmap.items()}
table, other = {}, []
for line in open(folder + '/metrics.txt', encoding='utf-8').read().split('\n'):
    fields = line.split(' ')
    if len(fields) == 3 and all(f.lstrip('-').isdigit() for f in fields):
        table[int(fields[0])] = (int(fields[1]), int(fields[2]))
    elif line:
        other.append(line)
missing = sorted({c for line in lines for c in line if ord(c) not in cmap})
print(json.dumps({
    'same': table == expected, 'lines': len(table), 'cmap': len(cmap), 'other': other,
    'missing': missing, 'A': expected[ord('A')], 'space': expected[ord(' ')], 't_comma': expected[0x21B],
    'unitsPerEm': upem, 'ascent': round(font['hhea'].ascent * 1000 / upem),
    'descent': round(font['hhea'].descent * 1000 / upem),
    'capHeight': round(font['OS/2'].sCapHeight * 1000 / upem),
}))
)PY";
    const nlohmann::json lines = allStampLines("ăâîșțȘȚ ĂÂÎ Анна");
    const auto r =
        test::runChecked({"/usr/bin/python3", "-c", script, test::shippedStampFolder().string(), lines.dump()});
    const nlohmann::json facts = nlohmann::json::parse(r.out);
    EXPECT_TRUE(facts["same"].get<bool>());
    EXPECT_EQ(facts["lines"], facts["cmap"]);
    EXPECT_EQ(facts["other"].size(), 1u) << facts["other"];  // the header line, which holds no numbers
    EXPECT_TRUE(facts["missing"].empty()) << facts["missing"];
    EXPECT_EQ(facts["A"], nlohmann::json::array({36, 722}));
    EXPECT_EQ(facts["space"], nlohmann::json::array({3, 250}));
    EXPECT_EQ(facts["t_comma"], nlohmann::json::array({477, 278}));  // ț: glyph numbers are this version's
    EXPECT_EQ(facts["unitsPerEm"], 2048);
    EXPECT_EQ(facts["ascent"], 891);
    EXPECT_EQ(facts["descent"], -216);
    EXPECT_EQ(facts["capHeight"], 655);

    // The library reads the same table.
    const StampPDF::Metrics table = StampPDF::loadMetrics();
    EXPECT_EQ(table.size(), facts["cmap"].get<std::size_t>());
    EXPECT_EQ(table.at('A'), (StampPDF::GlyphMetrics{36, 722}));
    EXPECT_EQ(table.at(0x21B), (StampPDF::GlyphMetrics{477, 278}));
}

TEST(StampFont, ResourceFilesAreSearchedInOrder) {
    TempDir dir;
    const fs::path empty = test::stampFolder(dir, "empty", {});
    const fs::path fontOnly = test::stampFolder(dir, "font", {test::kStampFont});
    const fs::path both = test::stampFolder(dir, "both", {test::kStampFont, test::kStampMetrics});
    test::writeText(fontOnly / "metrics.txt.unused", "");

    // The default list starts beside the program and ends in the library's resource folder.
    const std::vector<fs::path> defaults = StampPDF::resourceDirectories();
    ASSERT_EQ(defaults.size(), 5u);
    EXPECT_EQ(defaults[0], test::shippedStampFolder());
    EXPECT_EQ(defaults[1], test::shippedStampFolder().parent_path().parent_path() / "share/velmora/PDFStamp");
    EXPECT_EQ(defaults[2], "/usr/share/velmora/PDFStamp");
    EXPECT_EQ(defaults[3], "/app/share/velmora/PDFStamp");
    EXPECT_EQ(defaults[4], test::shippedStampFolder().parent_path() / "Velmora_VelmoraKit.resources/PDFStamp");

    {
        // Each file from the first folder that holds it.
        test::ScopedStampFolders folders({empty, fontOnly, both});
        EXPECT_EQ(StampPDF::resourceDirectories(), (std::vector<fs::path>{empty, fontOnly, both}));
        EXPECT_EQ(StampPDF::resourceFile("LiberationSerif-Regular", "ttf"),
                  test::readFile(fontOnly / test::kStampFont));
        EXPECT_EQ(StampPDF::resourceFile("metrics", "txt"), test::readFile(both / test::kStampMetrics));
    }
    {
        // Even with the font installed, a list without it finds nothing.
        test::ScopedStampFolders folders({empty});
        EXPECT_EQ(test::signFailedText([] { StampPDF::resourceFile("LiberationSerif-Regular", "ttf"); }), missing);
        EXPECT_EQ(test::signFailedText([] { StampPDF::loadMetrics(); }), missing);
    }
    {
        // A file that is there but cannot be read is no missing font.
        const fs::path broken = test::stampFolder(dir, "broken", {});
        fs::create_directory(broken / "metrics.txt");
        test::ScopedStampFolders folders({broken, both});
        EXPECT_THROW(StampPDF::loadMetrics(), Error);
    }
    EXPECT_EQ(StampPDF::resourceDirectories(), defaults);
}

TEST(StampFont, MetricsLines) {
    struct Case {
        const char* line;
        std::optional<StampPDF::GlyphMetrics> entry;  // for code point 65, when the line sets it
    };
    const Case cases[] = {
        {"65 36 722", StampPDF::GlyphMetrics{36, 722}},
        {"+65 +36 -5", StampPDF::GlyphMetrics{36, -5}},
        {"A 65 x 36 y 722 z", StampPDF::GlyphMetrics{36, 722}},  // words around the numbers
        {"65  36   722", StampPDF::GlyphMetrics{36, 722}},
        {"65 36 722 1", std::nullopt},
        {"65 36", std::nullopt},
        {"65\t36 722", std::nullopt},  // only a space separates
        {"65 36 722\r", std::nullopt},
        {"65 65536 722", std::nullopt},  // not a 16-bit glyph index
        {"65 36 2147483648", std::nullopt},
        {"65 36 99999999999999999999", std::nullopt},
        {"code point glyph width", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        StampPDF::Metrics table;
        StampPDF::parseMetricsLine(c.line, table);
        if (c.entry) {
            EXPECT_EQ(table, (StampPDF::Metrics{{65, *c.entry}}));
        } else {
            EXPECT_TRUE(table.empty());
        }
    }
    // Code points that do not fit in 32 bits are skipped; the largest one that does is kept.
    StampPDF::Metrics table;
    for (const char* line : {"4294967296 1 1", "-1 1 1", "99999999999999999999 1 1", "4294967295 2 2"})
        StampPDF::parseMetricsLine(line, table);
    EXPECT_EQ(table, (StampPDF::Metrics{{4294967295u, {2, 2}}}));

    // Later lines win, in a file read from the resource folder.
    TempDir dir;
    const fs::path folder = test::stampFolder(dir, "PDFStamp", {});
    test::writeText(folder / "metrics.txt", "three header words\n65 36 722\n\n65 40 700\n66 37 667\n");
    test::ScopedStampFolders folders({folder});
    EXPECT_EQ(StampPDF::loadMetrics(), (StampPDF::Metrics{{65, {40, 700}}, {66, {37, 667}}}));
}

// Metrics where every character of the lines has width 0 and glyph 1, except the ones given.
StampPDF::Metrics zeroWidths(const std::vector<std::string>& lines, const StampPDF::Metrics& extra) {
    StampPDF::Metrics table = extra;
    for (const std::string& line : lines) {
        for (std::size_t i = 0; i < line.size();) {
            const auto lead = static_cast<unsigned char>(line[i]);
            const std::size_t n = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
            char32_t c = n == 1 ? lead : lead & (0x3F >> (n - 1));
            for (std::size_t k = 1; k < n; ++k) c = c << 6 | (static_cast<unsigned char>(line[i + k]) & 0x3F);
            table.emplace(static_cast<std::uint32_t>(c), StampPDF::GlyphMetrics{1, 0});
            i += n;
        }
    }
    return table;
}

// The "BT /F <size> Tf" size of each line.
std::vector<std::string> sizes(const std::string& content) {
    std::vector<std::string> out;
    for (std::size_t at = 0; (at = content.find("BT /F ", at)) != std::string::npos; at += 6)
        out.push_back(content.substr(at + 6, content.find(' ', at + 6) - at - 6));
    return out;
}

TEST(StampLayout, LinesAreSizedToFitTheirRoom) {
    const auto date = std::chrono::system_clock::time_point{};
    struct Case {
        const char* name;
        std::string holder;
        StampPDF::Metrics widths;
        std::vector<std::string> sizes;
    };
    std::vector<std::string> lines = PDFStampLanguage(PDFStampLanguage::en).lines("W", date);
    const Case cases[] = {
        {"short", "W", {{'W', {9, 500}}}, {"13.00000", "13.00000", "13.00000", "13.00000", "13.00000", "7.00000"}},
        // 228000 / 40000
        {"long holder",
         "W",
         {{'W', {9, 40000}}},
         {"5.70000", "13.00000", "13.00000", "13.00000", "13.00000", "7.00000"}},
        // the framed line: 164000 / 20000 (at 13 it would be 260 points wide)
        {"framed line",
         "W",
         {{'N', {9, 20000}}},
         {"13.00000", "13.00000", "13.00000", "13.00000", "8.20000", "7.00000"}},
        // the small print under its own cap: 228000 / 57000
        {"small print",
         "W",
         {{'w', {9, 57000}}},
         {"13.00000", "13.00000", "13.00000", "13.00000", "13.00000", "4.00000"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        lines = PDFStampLanguage(PDFStampLanguage::en).lines(c.holder, date);
        const StampPDF::Layout drawn = StampPDF::layout(lines, zeroWidths(lines, c.widths));
        EXPECT_EQ(sizes(drawn.content), c.sizes);
    }

    // With the real font: the frame first, one text object per line at its place, the restore last.
    lines = PDFStampLanguage(PDFStampLanguage::en).lines("", date);
    const StampPDF::Layout drawn = StampPDF::layout(lines, StampPDF::loadMetrics());
    EXPECT_TRUE(drawn.content.starts_with("q 0.65 G 0.5 w 0.5 10 174 21 re S 0 g\nBT /F 13.00000 Tf 1 0 0 1 0 82 Tm <"))
        << drawn.content;
    EXPECT_TRUE(drawn.content.ends_with("> Tj ET\nQ"));
    for (const char* place : {" Tf 1 0 0 1 0 82 Tm <", " Tf 1 0 0 1 0 67 Tm <", " Tf 1 0 0 1 0 52 Tm <",
                              " Tf 1 0 0 1 0 37 Tm <", " Tf 1 0 0 1 5 16 Tm <", " Tf 1 0 0 1 0 2 Tm <"})
        EXPECT_NE(drawn.content.find(place), std::string::npos) << place;
    // "Digitally signed by " alone: D is glyph 39, i 76, the space 3.
    EXPECT_NE(drawn.content.find("Tm <0027004C004A004C00570044"), std::string::npos);
    EXPECT_EQ(drawn.used.at(36), (StampPDF::UsedGlyph{U'A', 722}));
    EXPECT_EQ(drawn.used.at(3), (StampPDF::UsedGlyph{U' ', 250}));

    // Two code points drawn with one glyph: the one laid out last names it.
    const StampPDF::Layout shared =
        StampPDF::layout({"ab", "", "", "", "", "ba"}, StampPDF::Metrics{{'a', {7, 100}}, {'b', {7, 100}}});
    EXPECT_EQ(shared.used, (std::map<std::uint16_t, StampPDF::UsedGlyph>{{7, {U'a', 100}}}));
}

TEST(StampLayout, ACharacterWithoutMetricsFailsTheStamp) {
    const StampPDF::Metrics metrics = StampPDF::loadMetrics();
    const auto date = std::chrono::system_clock::time_point{};
    for (const char* holder : {"Ana \xF0\x9F\x98\x80", "\xE4\xB8\xAD", "A\x01"}) {
        SCOPED_TRACE(holder);
        EXPECT_EQ(test::signFailedText(
                      [&] { StampPDF::layout(PDFStampLanguage(PDFStampLanguage::ro).lines(holder, date), metrics); }),
                  cannotShow);
    }
    // Romanian, Cyrillic and a long name are all there.
    for (const char* holder : {"Ștefan Bălănescu-Țîrdea Îonuț Âș", "Анна Сергеевна Тестова", "Ana Ana Ana"}) {
        SCOPED_TRACE(holder);
        EXPECT_NO_THROW(StampPDF::layout(PDFStampLanguage(PDFStampLanguage::ru).lines(holder, date), metrics));
    }
}

TEST(StampLayout, RectangleAndMatrixFollowTheRotation) {
    const PDFStampPlacement placement(0, false, 0.5, 0, 0.25, 0.1, PDFStampLanguage::en);
    struct Case {
        int rotation;
        std::array<double, 4> box;
        std::string rect;
        std::string matrix;
    };
    const Case cases[] = {
        {0, {0, 0, 612, 792}, "306.00000 712.80000 459.00000 792.00000", "1 0 0 1 0 0"},
        {90, {0, 0, 612, 792}, "0.00000 396.00000 61.20000 594.00000", "0 1 -1 0 96 0"},
        {180, {0, 0, 612, 792}, "153.00000 0.00000 306.00000 79.20000", "-1 0 0 -1 240 96"},
        {270, {0, 0, 612, 792}, "550.80000 198.00000 612.00000 396.00000", "0 -1 1 0 0 240"},
        // The box's origin moves the rectangle with it.
        {0, {100, 200, 712, 992}, "406.00000 912.80000 559.00000 992.00000", "1 0 0 1 0 0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rotation);
        const StampPDF::Page page{3, "<<>>", c.box, c.rotation};
        const auto r = StampPDF::annotationRect(placement, page);
        EXPECT_EQ(StampPDF::decimal(r[0]) + " " + StampPDF::decimal(r[1]) + " " + StampPDF::decimal(r[2]) + " " +
                      StampPDF::decimal(r[3]),
                  c.rect);
        EXPECT_EQ(StampPDF::formMatrix(c.rotation), c.matrix);
    }
}

TEST(StampLayout, NumbersIgnoreTheLocale) {
    const std::string before = std::setlocale(LC_ALL, nullptr);
    ASSERT_NE(std::setlocale(LC_ALL, "de_DE.UTF-8"), nullptr) << "locales-all provides de_DE.UTF-8";
    char printed[32];
    std::snprintf(printed, sizeof printed, "%.5f", 1.5);
    const std::string german = printed;
    const std::string written = StampPDF::decimal(1.5);
    const std::string negative = StampPDF::decimal(-0.125);
    const std::string large = StampPDF::decimal(1e20);
    std::setlocale(LC_ALL, before.c_str());
    EXPECT_EQ(german, "1,50000");  // the locale is in force
    EXPECT_EQ(written, "1.50000");
    EXPECT_EQ(negative, "-0.12500");
    EXPECT_EQ(large, "100000000000000000000.00000");
    EXPECT_EQ(StampPDF::decimal(13), "13.00000");
    EXPECT_EQ(StampPDF::decimal(0.000004), "0.00000");
}

}  // namespace
}  // namespace velmora
