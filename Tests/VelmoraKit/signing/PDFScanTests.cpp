// The hand-written scanners that stand for the stamp reader's fixed text patterns. Besides
// hand-picked cases, random texts are run through Python's regular-expression engine with the
// patterns as written (look-behind, \d, \b on bytes; white space is PDF's own set) and both answers
// must agree.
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

// Checks PDFScan's scanners against fixed inputs with known answers, then against generated texts
// judged by a Python process. The generated texts travel as hex in a JSON file to the script in
// oracle, and its output is matched with them by index, so both lists must keep the same order.
// The date test sets TZ, which belongs to the whole process, and calls tzset before it converts a
// time point.
TEST(PDFScanNumbers, ReadIntegerAndNumber) {
    EXPECT_EQ(PDFScan::readInteger("42"), 42);
    EXPECT_EQ(PDFScan::readInteger("+7"), 7);
    EXPECT_EQ(PDFScan::readInteger("-0"), 0);
    EXPECT_EQ(PDFScan::readInteger("9223372036854775807"), INT64_MAX);
    EXPECT_EQ(PDFScan::readInteger("-9223372036854775808"), INT64_MIN);
    // The whole text must be the number: a space at either end is refused, and one past the int64
    // range gives no value instead of wrapping or clamping.
    for (const char* text : {"", "+", "-", "1.0", " 1", "1 ", "9223372036854775808", "99999999999999999999", "0x1"}) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(PDFScan::readInteger(text));
    }
    EXPECT_EQ(PDFScan::readNumber("1.0"), 1.0);
    EXPECT_EQ(PDFScan::readNumber("-.5"), -0.5);
    EXPECT_EQ(PDFScan::readNumber("+3."), 3.0);
    EXPECT_EQ(PDFScan::readNumber("2e3"), 2000.0);
    // strtod would accept inf, nan and 0x10, so these cases hold the scanner to plain decimal
    // syntax; a point needs a digit on at least one side.
    for (const char* text : {"", ".", "-", "inf", "nan", "1e", "0x10", "1,5", "1.2.3", "--1"}) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(PDFScan::readNumber(text));
    }
}

TEST(PDFScanFind, ForwardAndBackward) {
    const std::string_view text = "abcabcab";
    EXPECT_EQ(PDFScan::find(text, "abc"), 0u);
    EXPECT_EQ(PDFScan::find(text, "abc", 1), 3u);
    // From index 4 the rest is "bcab", which holds no full "abc".
    EXPECT_EQ(PDFScan::find(text, "abc", 4), std::string_view::npos);
    EXPECT_EQ(PDFScan::find(text, "abc", 100), std::string_view::npos);
    EXPECT_EQ(PDFScan::rfind(text, "abc"), 3u);
    // The third argument is the highest start allowed: the match at 3 lies beyond 2, so the one at
    // 0 is the answer.
    EXPECT_EQ(PDFScan::rfind(text, "abc", 2), 0u);
    EXPECT_EQ(PDFScan::rfind(text, "ab"), 6u);
    EXPECT_EQ(PDFScan::rfind(text, "x"), std::string_view::npos);
    EXPECT_EQ(PDFScan::rfind("", "x"), std::string_view::npos);
}

TEST(PDFScanPatterns, HandPickedCases) {
    // The last match wins, but the generation must be 0: "/Root 3 1 R" is passed over and 2 is
    // returned.
    EXPECT_EQ(PDFScan::lastRootReference("/Root 1 0 R /Root 2 0 R /Root 3 1 R"), 2);
    // The length 11 (6 + 2 + 3) is given because a plain C string would end at the first NUL. The
    // literal is split so that \0 does not absorb the following digit as an octal escape.
    EXPECT_EQ(PDFScan::lastRootReference(std::string_view("/Root\0"
                                                          "4\0"
                                                          "0 R",
                                                          11)),
              4);
    EXPECT_EQ(PDFScan::lastRootReference("/Root\xA0"
                                         "4 0 R"),
              std::nullopt);  // 0xA0 is no white space
    // The vertical tab counts as space for C's isspace but not for PDF, so even the loose form
    // finds no header here.
    EXPECT_EQ(PDFScan::lastObjectHeaderEnd("5\x0b"
                                           "0 obj",
                                           5, false),
              std::nullopt);
}

TEST(PDFScanDate, PDFDateForms) {
    std::tm local{};
    // tm_year counts from 1900 and tm_mon from 0, so 2 is March.
    local.tm_year = 2026 - 1900;
    local.tm_mon = 2;
    local.tm_mday = 15;
    local.tm_hour = 14;
    local.tm_min = 25;
    local.tm_sec = 1;
    EXPECT_EQ(PDFScan::pdfDate(local, 7200), "D:20260315142501+02'00'");
    EXPECT_EQ(PDFScan::pdfDate(local, 0), "D:20260315142501Z");
    // 19800 s is 5 h and 1800 s, hence +05'30'. For negative offsets the sign goes in front and
    // hours and minutes are taken from the magnitude: -12600 gives -03'30'.
    EXPECT_EQ(PDFScan::pdfDate(local, 19800), "D:20260315142501+05'30'");
    EXPECT_EQ(PDFScan::pdfDate(local, -12600), "D:20260315142501-03'30'");
    EXPECT_EQ(PDFScan::pdfDate(local, -18000), "D:20260315142501-05'00'");

    ::setenv("TZ", "UTC", 1);
    ::tzset();
    EXPECT_EQ(PDFScan::pdfDate(std::chrono::system_clock::from_time_t(1773577501)), "D:20260315122501Z");
    ::setenv("TZ", "EET-2EEST,M3.5.0/3,M10.5.0/4", 1);
    ::tzset();
    // Same instant as above, shown two hours later. The rule M3.5.0/3 starts summer time on the
    // last Sunday of March, the 29th in 2026, so the 15th still has +02'00'.
    EXPECT_EQ(PDFScan::pdfDate(std::chrono::system_clock::from_time_t(1773577501)), "D:20260315142501+02'00'");
}

// Python's re module evaluates the patterns on the same texts.
constexpr const char* oracle = R"PY(
import json, re, sys
I64 = (1 << 63) - 1
S = rb'[\x00\t\n\x0c\r ]'
out = []
for h in json.load(open(sys.argv[1])):
    t = bytes.fromhex(h)
    roots = list(re.finditer(rb'/Root' + S + rb'+(\d+)' + S + rb'+0' + S + rb'+R\b', t))
    small = lambda v: v if v is not None and v <= I64 else None
    ends = {}
    for n in [0, 1, 2, 5, 12]:
        strict = list(re.finditer(rb'(?<!\d)' + str(n).encode() + rb' 0 obj', t))
        loose = list(re.finditer(rb'(?<!\d)' + str(n).encode() + S + rb'+0' + S + rb'+obj\b', t))
        ends[str(n)] = [strict[-1].end() if strict else None, loose[-1].end() if loose else None]
    out.append({
        'root': small(int(roots[-1].group(1)) if roots else None),
        'ends': ends,
    })
print(json.dumps(out))
)PY";

TEST(PDFScanPatterns, AgreeWithARegularExpressionEngine) {
    // Fragments that often join into matches or near misses: a digit before the object number
    // defeats the look-behind, and "x" or "_" after "R" or "obj" defeats \b.
    const std::vector<std::string> pieces = {
        "0",
        "1",
        "2",
        "5",
        "12",
        "9",
        " ",
        " ",
        "  ",
        "\n",
        "\r",
        "\t",
        "\x0b",
        "\x0c",
        "\x85",
        "\xA0",
        std::string(1, '\0'),
        "obj",
        " 0 obj",
        "0 obj",
        "objx",
        "/Size",
        "endobj",
        "/Root ",
        " R",
        "R",
        "Rx",
        "x",
        "_",
        "<<",
        ">>",
        "0 R",
        "/",
        "%",
    };
    // The fixed seed repeats the same texts on each run with the same standard library, so a
    // failure can be reproduced.
    std::mt19937 random(20260315);
    std::uniform_int_distribution<std::size_t> pick(0, pieces.size() - 1);
    std::uniform_int_distribution<int> count(1, 60);
    std::vector<std::string> texts;
    for (int i = 0; i < 3000; ++i) {
        std::string text;
        for (int k = count(random); k > 0; --k) text += pieces[pick(random)];
        texts.push_back(text);
    }

    TempDir dir;
    nlohmann::json input = nlohmann::json::array();
    // Hex is needed because the texts hold bytes such as a lone 0xA0, which is not valid UTF-8 and
    // would make dump() throw.
    for (const auto& t : texts) input.push_back(test::hex(Bytes(t.begin(), t.end())));
    test::writeText(dir / "texts.json", input.dump());
    const auto result = test::runChecked({"/usr/bin/python3", "-c", oracle, (dir / "texts.json").string()});
    const nlohmann::json expected = nlohmann::json::parse(result.out);
    ASSERT_EQ(expected.size(), texts.size());

    // The script writes null for no match and also when the last match's number exceeds int64, so
    // the scanner must not fall back to an earlier match.
    auto optional = [](const nlohmann::json& j) -> std::optional<std::int64_t> {
        if (j.is_null()) return std::nullopt;
        return j.get<std::int64_t>();
    };
    for (std::size_t i = 0; i < texts.size(); ++i) {
        const std::string& t = texts[i];
        const nlohmann::json& e = expected[i];
        SCOPED_TRACE(e.dump() + " for " + test::hex(Bytes(t.begin(), t.end())));
        EXPECT_EQ(PDFScan::lastRootReference(t), optional(e["root"]));
        // These numbers must be the ones the script loops over, since they are the keys of "ends".
        for (std::int64_t n : {0, 1, 2, 5, 12}) {
            const nlohmann::json& ends = e["ends"][std::to_string(n)];
            auto asSize = [](const nlohmann::json& j) -> std::optional<std::size_t> {
                if (j.is_null()) return std::nullopt;
                return j.get<std::size_t>();
            };
            // Strict wants single spaces and ignores what follows "obj"; loose takes runs of white
            // space but needs a word end. "1 0 objx" gives 7 for strict and nothing for loose.
            EXPECT_EQ(PDFScan::lastObjectHeaderEnd(t, n, true), asSize(ends[0])) << "strict " << n;
            EXPECT_EQ(PDFScan::lastObjectHeaderEnd(t, n, false), asSize(ends[1])) << "loose " << n;
        }
    }
}

}  // namespace
}  // namespace velmora
