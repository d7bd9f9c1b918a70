// The hand-written scanners that stand for the signer's fixed text patterns. Besides hand-picked
// cases, random texts are run through Python's regular-expression engine with the patterns as
// written (look-behind, \s, \d, \b on bytes) and both answers must agree.
#include "Support/TestSupport.hpp"
#include "signing/PDFScan.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <random>
#include <string>
#include <vector>

namespace velmora {
namespace {

using test::TempDir;

TEST(PDFScanNumbers, ReadIntegerAndNumber) {
    EXPECT_EQ(PDFScan::readInteger("42"), 42);
    EXPECT_EQ(PDFScan::readInteger("+7"), 7);
    EXPECT_EQ(PDFScan::readInteger("-0"), 0);
    EXPECT_EQ(PDFScan::readInteger("9223372036854775807"), INT64_MAX);
    EXPECT_EQ(PDFScan::readInteger("-9223372036854775808"), INT64_MIN);
    for (const char* text : {"", "+", "-", "1.0", " 1", "1 ", "9223372036854775808", "99999999999999999999", "0x1"}) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(PDFScan::readInteger(text));
    }
    EXPECT_EQ(PDFScan::readNumber("1.0"), 1.0);
    EXPECT_EQ(PDFScan::readNumber("-.5"), -0.5);
    EXPECT_EQ(PDFScan::readNumber("+3."), 3.0);
    EXPECT_EQ(PDFScan::readNumber("2e3"), 2000.0);
    for (const char* text : {"", ".", "-", "inf", "nan", "1e", "0x10", "1,5", "1.2.3", "--1"}) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(PDFScan::readNumber(text));
    }
}

TEST(PDFScanFind, ForwardAndBackward) {
    const std::string_view text = "abcabcab";
    EXPECT_EQ(PDFScan::find(text, "abc"), 0u);
    EXPECT_EQ(PDFScan::find(text, "abc", 1), 3u);
    EXPECT_EQ(PDFScan::find(text, "abc", 4), std::string_view::npos);
    EXPECT_EQ(PDFScan::find(text, "abc", 100), std::string_view::npos);
    EXPECT_EQ(PDFScan::rfind(text, "abc"), 3u);
    EXPECT_EQ(PDFScan::rfind(text, "abc", 2), 0u);
    EXPECT_EQ(PDFScan::rfind(text, "ab"), 6u);
    EXPECT_EQ(PDFScan::rfind(text, "x"), std::string_view::npos);
    EXPECT_EQ(PDFScan::rfind("", "x"), std::string_view::npos);
}

TEST(PDFScanPatterns, HandPickedCases) {
    EXPECT_EQ(PDFScan::largestObjectNumber("1 0 obj 17 0 obj x170 0 obj"), 170);
    EXPECT_EQ(PDFScan::largestObjectNumber("17  0 obj 18 0  obj 3 1 obj"), 0);
    EXPECT_EQ(PDFScan::largestObjectNumber("4611686018427387905 0 obj 2 0 obj"), 2);  // above 2^62: skipped
    EXPECT_EQ(PDFScan::largestSize("/Size 18 /Size\n30\r/Size 99a /Size12"), 30);
    EXPECT_EQ(PDFScan::largestSize("no size here"), 1);
    EXPECT_EQ(PDFScan::largestSize("/Size 0"), 0);
    EXPECT_EQ(PDFScan::nextSignatureFieldNumber("/T (Signature1) /T(Signature3)/T ( Signature2x"), 4);
    EXPECT_EQ(PDFScan::nextSignatureFieldNumber("/T(Sig1) /TU(Signature9) /T<5369676E6174757265>"), 1);
    EXPECT_EQ(PDFScan::acroFormReference("<</Type/Catalog/AcroForm 12 0 R/Pages 2 0 R>>"), 12);
    EXPECT_EQ(PDFScan::acroFormReference("<</AcroForm<</Fields[]>>/X 5 0 R>>"), std::nullopt);
    EXPECT_EQ(PDFScan::acroFormReference("<</AcroForm 12 0 RX/AcroForm\n7\t0\nR>>"), 7);
    EXPECT_EQ(PDFScan::lastRootReference("/Root 1 0 R /Root 2 0 R /Root 3 1 R"), 2);
    EXPECT_TRUE(PDFScan::containsName("<</Extensions<<>>>>", "/Extensions"));
    EXPECT_TRUE(PDFScan::containsName("/Extensions", "/Extensions"));
    EXPECT_FALSE(PDFScan::containsName("<</ExtensionsX 1>>", "/Extensions"));
}

TEST(PDFScanPatterns, FirstPageStaysInsideItsObject) {
    // The catalog is small and directly followed by the page: the page, not the catalog, is found.
    const std::string text =
        "1 0 obj\n<</Type/Catalog/Pages 2 0 R>>\nendobj\n2 0 obj\n<</Type/Pages/Kids[3 0 R]>>\n"
        "endobj\n3 0 obj\n<</Type/Page/Parent 2 0 R>>\nendobj\n";
    EXPECT_EQ(PDFScan::firstPageObject(text), 3);
    // Only the spelling without a space is recognised, and only within 300 characters.
    EXPECT_EQ(PDFScan::firstPageObject("3 0 obj <</Type /Page>> endobj"), std::nullopt);
    EXPECT_EQ(PDFScan::firstPageObject("3 0 obj <<" + std::string(300, ' ') + "/Type/Page>> endobj"), std::nullopt);
    EXPECT_EQ(PDFScan::firstPageObject("3 0 obj <<" + std::string(280, ' ') + "/Type/Page>> endobj"), 3);
}

TEST(PDFScanDictionaries, BalancesTokensNotCharacters) {
    const std::string text =
        "1 0 obj\n<</Type/Catalog/Lang(>>)/X<>/Y <</Z 1>> % >>\n/Pages 2 0 R>>\nendobj\n"
        "11 0 obj <</Wrong 1>> endobj";
    auto catalog = PDFScan::objectDictionary(text, 1);
    ASSERT_TRUE(catalog);
    EXPECT_EQ(*catalog, "<</Type/Catalog/Lang(>>)/X<>/Y <</Z 1>> % >>\n/Pages 2 0 R>>");
    EXPECT_EQ(PDFScan::objectDictionary("1 0 obj <</A <</B 1>> endobj", 1), std::nullopt);
    EXPECT_EQ(PDFScan::objectDictionary("1 0 obj 5 endobj", 1), std::nullopt);
    EXPECT_EQ(PDFScan::objectDictionary("1  0 obj <<>> endobj", 1), std::nullopt);  // exactly one space
    EXPECT_EQ(PDFScan::objectDictionary("21 0 obj <<>> endobj", 1), std::nullopt);
}

TEST(PDFScanTrailer, FindsThePreviousSection) {
    const std::string table =
        "%PDF-1.4\nxref\n0 2\n0000000000 65535 f \n0000000009 00000 n \n"
        "trailer\n<</Size 2/Root 1 0 R/ID[<AB><CD>]>>\nstartxref\n9\n%%EOF\n";
    auto section = PDFScan::previousSection(table, 9);
    ASSERT_TRUE(section);
    EXPECT_FALSE(section->stream);
    EXPECT_EQ(section->dictionary, "<</Size 2/Root 1 0 R/ID[<AB><CD>]>>");
    EXPECT_TRUE(PDFScan::previousSection(table, 8));  // white space before the keyword
    EXPECT_FALSE(PDFScan::previousSection(table, 10));
    EXPECT_FALSE(PDFScan::previousSection(table, 0));
    EXPECT_FALSE(PDFScan::previousSection(table, table.size()));
    EXPECT_FALSE(PDFScan::previousSection("xref\n0 1\n0000000000 65535 f \nQ trailer <<>>", 0));

    const std::string stream = "7 0 obj\n<</Type/XRef/Size 8/W[1 2 1]/Root 1 0 R>>\nstream\n...";
    section = PDFScan::previousSection(stream, 0);
    ASSERT_TRUE(section);
    EXPECT_TRUE(section->stream);
    EXPECT_EQ(section->dictionary, "<</Type/XRef/Size 8/W[1 2 1]/Root 1 0 R>>");
    EXPECT_FALSE(PDFScan::previousSection("7 0 obj [1 2]", 0));
}

TEST(PDFScanDate, PDFDateForms) {
    std::tm local{};
    local.tm_year = 2026 - 1900;
    local.tm_mon = 2;
    local.tm_mday = 15;
    local.tm_hour = 14;
    local.tm_min = 25;
    local.tm_sec = 1;
    EXPECT_EQ(PDFScan::pdfDate(local, 7200), "D:20260315142501+02'00'");
    EXPECT_EQ(PDFScan::pdfDate(local, 0), "D:20260315142501Z");
    EXPECT_EQ(PDFScan::pdfDate(local, 19800), "D:20260315142501+05'30'");
    EXPECT_EQ(PDFScan::pdfDate(local, -12600), "D:20260315142501-03'30'");
    EXPECT_EQ(PDFScan::pdfDate(local, -18000), "D:20260315142501-05'00'");

    ::setenv("TZ", "UTC", 1);
    ::tzset();
    EXPECT_EQ(PDFScan::pdfDate(std::chrono::system_clock::from_time_t(1773577501)), "D:20260315122501Z");
    ::setenv("TZ", "EET-2EEST,M3.5.0/3,M10.5.0/4", 1);
    ::tzset();
    EXPECT_EQ(PDFScan::pdfDate(std::chrono::system_clock::from_time_t(1773577501)), "D:20260315142501+02'00'");
}

// Python's re module evaluates the patterns on the same texts.
constexpr const char* oracle = R"PY(
import json, re, sys
LIMIT = 1 << 62
I64 = (1 << 63) - 1
header = re.compile(rb'(?<!\d)(\d+) 0 obj')
out = []
for h in json.load(open(sys.argv[1])):
    t = bytes.fromhex(h)
    nums = [int(m.group(1)) for m in header.finditer(t)]
    sizes = [int(m.group(1)) for m in re.finditer(rb'/Size\s+(\d+)\b', t)]
    names = [int(m.group(1)) for m in re.finditer(rb'/T\s*\(\s*Signature(\d+)', t)]
    page = None
    for m in header.finditer(t):
        w = t[m.end():m.end() + 300]
        e = w.find(b'endobj')
        if e >= 0:
            w = w[:e]
        if b'/Type/Page' in w and b'/Type/Pages' not in w and int(m.group(1)) <= I64:
            page = int(m.group(1))
            break
    af = re.search(rb'/AcroForm\s+(\d+)\s+0\s+R\b', t)
    roots = list(re.finditer(rb'/Root\s+(\d+)\s+0\s+R\b', t))
    small = lambda v: v if v is not None and v <= I64 else None
    ends = {}
    for n in [0, 1, 2, 5, 12]:
        strict = list(re.finditer(rb'(?<!\d)' + str(n).encode() + rb' 0 obj', t))
        loose = list(re.finditer(rb'(?<!\d)' + str(n).encode() + rb'\s+0\s+obj\b', t))
        ends[str(n)] = [strict[-1].end() if strict else None, loose[-1].end() if loose else None]
    out.append({
        'M': max([n for n in nums if n <= LIMIT], default=0),
        'S': max([n for n in sizes if n <= LIMIT], default=1),
        'n': max([n for n in names if n <= LIMIT], default=0) + 1,
        'page': page,
        'acroForm': small(int(af.group(1)) if af else None),
        'root': small(int(roots[-1].group(1)) if roots else None),
        'ends': ends,
    })
print(json.dumps(out))
)PY";

TEST(PDFScanPatterns, AgreeWithARegularExpressionEngine) {
    const std::vector<std::string> pieces = {
        "0",      "1",         "2",          "5",      "12",   "9",         " ",          " ",          "  ",
        "\n",     "\r",        "\t",         "\x0b",   "\x0c", "obj",       " 0 obj",     "0 obj",      "objx",
        "/Size",  "/Size ",    "/T",         "(",      " (",   "Signature", "Signature1", "/Type/Page", "/Type/Pages",
        "endobj", "/AcroForm", "/AcroForm ", "/Root ", " R",   "R",         "Rx",         "x",          "_",
        "<<",     ">>",        "0 R",        "/",      "%",
    };
    std::mt19937 random(20260315);
    std::uniform_int_distribution<std::size_t> pick(0, pieces.size() - 1);
    std::uniform_int_distribution<int> count(1, 60);
    std::vector<std::string> texts;
    for (int i = 0; i < 3000; ++i) {
        std::string text;
        for (int k = count(random); k > 0; --k) text += pieces[pick(random)];
        texts.push_back(text);
    }
    // A few long windows for the first-page rule.
    texts.push_back("7 0 obj" + std::string(299, ' ') + "/Type/Page");
    texts.push_back("7 0 obj" + std::string(290, ' ') + "/Type/Page");

    TempDir dir;
    nlohmann::json input = nlohmann::json::array();
    for (const auto& t : texts) input.push_back(test::hex(Bytes(t.begin(), t.end())));
    test::writeText(dir / "texts.json", input.dump());
    const auto result = test::runChecked({"/usr/bin/python3", "-c", oracle, (dir / "texts.json").string()});
    const nlohmann::json expected = nlohmann::json::parse(result.out);
    ASSERT_EQ(expected.size(), texts.size());

    auto optional = [](const nlohmann::json& j) -> std::optional<std::int64_t> {
        if (j.is_null()) return std::nullopt;
        return j.get<std::int64_t>();
    };
    for (std::size_t i = 0; i < texts.size(); ++i) {
        const std::string& t = texts[i];
        const nlohmann::json& e = expected[i];
        SCOPED_TRACE(e.dump() + " for " + nlohmann::json(t).dump());
        EXPECT_EQ(PDFScan::largestObjectNumber(t), e["M"].get<std::int64_t>());
        EXPECT_EQ(PDFScan::largestSize(t), e["S"].get<std::int64_t>());
        EXPECT_EQ(PDFScan::nextSignatureFieldNumber(t), e["n"].get<std::int64_t>());
        EXPECT_EQ(PDFScan::firstPageObject(t), optional(e["page"]));
        EXPECT_EQ(PDFScan::acroFormReference(t), optional(e["acroForm"]));
        EXPECT_EQ(PDFScan::lastRootReference(t), optional(e["root"]));
        for (std::int64_t n : {0, 1, 2, 5, 12}) {
            const nlohmann::json& ends = e["ends"][std::to_string(n)];
            auto asSize = [](const nlohmann::json& j) -> std::optional<std::size_t> {
                if (j.is_null()) return std::nullopt;
                return j.get<std::size_t>();
            };
            EXPECT_EQ(PDFScan::lastObjectHeaderEnd(t, n, true), asSize(ends[0])) << "strict " << n;
            EXPECT_EQ(PDFScan::lastObjectHeaderEnd(t, n, false), asSize(ends[1])) << "loose " << n;
        }
    }
}

}  // namespace
}  // namespace velmora
