// The object syntax (decoded names and strings, value spans) and the cross-reference reader on its
// own: stream encodings (every PNG row filter, the TIFF predictor, /Index ranges, default fields),
// what lookups answer, and what it refuses.
#include "signing/PDFXref.hpp"

#include "CraftedPDFs.hpp"
#include "core/CardError.hpp"
#include "core/CompilerQuirks.hpp"
#include "signing/PDFSyntax.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace velmora {
namespace {

using test::Objects;

// Builds PDFs as text in memory and checks what PDFSyntax decodes and what PDFXref reads, answers
// or refuses. Because byte offsets are part of the format, the builders record text.size() just
// before they append an object. encodedStream writes one small document under a chosen predictor;
// the predictor test reads it back, and the refusal test damages copies of it. PDFXref reads the
// file in its constructor, so refusalOf needs no more than to construct one: it returns the
// CardError's text, or "(read)" on success, while other exceptions escape and fail the test.
std::string refusalOf(const std::string& pdf) {
    try {
        PDFXref xref(pdf);
        return "(read)";
    } catch (const CardError& e) {
        return e.text();
    }
}

TEST(PDFSyntaxValues, NamesAndStringsDecoded) {
    // #46 is the hex code of "F", so two spellings of a name compare equal once decoded.
    EXPECT_EQ(PDFSyntax::name("/Acro#46orm"), "/AcroForm");
    EXPECT_EQ(PDFSyntax::name("/A#20B"), "/A B");
    EXPECT_EQ(PDFSyntax::name("/"), "/");
    // Refused are a cut-off escape, non-hex digits, an escaped NUL and text that does not start
    // with a slash.
    for (const char* bad : {"/A#2", "/A#zz", "/A#00", "A", "(x)"}) EXPECT_FALSE(PDFSyntax::name(bad)) << bad;

    EXPECT_EQ(PDFSyntax::string("(a\\(b\\)c\\\\d)"), "a(b)c\\d");
    // Octal escapes take up to three digits: \101 is "A", \60 ends at the next backslash, and
    // \0607 is "0" followed by a plain 7.
    EXPECT_EQ(PDFSyntax::string("(\\101\\60\\0607)"), "A007");
    // A backslash before a line end removes both, while a bare CR LF becomes one newline.
    EXPECT_EQ(PDFSyntax::string("(line\\\ncontinued\r\nnext)"), "linecontinued\nnext");
    EXPECT_EQ(PDFSyntax::string("(nested (parens) kept)"), "nested (parens) kept");
    // White space between hex digits is skipped, and a missing last digit counts as 0: the final 4
    // becomes 0x40, "@".
    EXPECT_EQ(PDFSyntax::string("<53 69 67\n6E 4>"), "Sign@");
    EXPECT_FALSE(PDFSyntax::string("<5G>"));
    EXPECT_FALSE(PDFSyntax::string("(open"));
    // The FEFF mark selects UTF-16BE; the pair D83D DE00 joins to U+1F600, which takes four bytes
    // in UTF-8.
    EXPECT_EQ(PDFSyntax::textString("<FEFF0053D83DDE00>"), "S\xF0\x9F\x98\x80");
    EXPECT_EQ(PDFSyntax::textString("<EFBBBF53>"), "S");
    // Without a byte order mark the byte is a single character: 0xE9 is U+00E9, written as C3 A9.
    EXPECT_EQ(PDFSyntax::textString("(\xE9)"), "\xC3\xA9");

    EXPECT_EQ(PDFSyntax::reference("12 3 R"), (PDFSyntax::Ref{12, 3}));
    // A reference needs an object number of at least 1, a generation of at most 65535 and nothing
    // after the R.
    for (const char* bad : {"0 0 R", "1 65536 R", "1 0 R 2", "-1 0 R", "1 0 obj"})
        EXPECT_FALSE(PDFSyntax::reference(bad)) << bad;
}

TEST(PDFSyntaxValues, SpansOfValues) {
    // The bracket inside the string "(])" must not close the array.
    EXPECT_EQ(PDFSyntax::valueAt("  [1 <</A [2]>> (]) 3 0 R] x", 0), "[1 <</A [2]>> (]) 3 0 R]");
    EXPECT_EQ(PDFSyntax::valueAt("12 0 R /X", 0), "12 0 R");
    // The three tokens form one value when the third is R; otherwise the number stands alone.
    EXPECT_EQ(PDFSyntax::valueAt("12 0 obj", 0), "12");
    EXPECT_FALSE(PDFSyntax::valueAt("[<<]>>", 0));  // brackets close in order
    EXPECT_FALSE(PDFSyntax::valueAt("[1 2", 0));
    EXPECT_FALSE(PDFSyntax::valueAt("(unclosed", 0));
    EXPECT_FALSE(PDFSyntax::valueAt(">>", 0));

    // The ">>" in the comment must not end the dictionary; the comment runs to the line end.
    auto d = PDFSyntax::dictionary("<</Type/Catalog % comment >>\n/Pag#65s 2 0 R/Kids[1 0 R]>>");
    ASSERT_TRUE(d);
    ASSERT_EQ(d->entries.size(), 3u);
    EXPECT_EQ(d->entries[1].key, "/Pages");
    // Lookups use the decoded key, while rawKey keeps the spelling in the file.
    EXPECT_EQ(d->entries[1].rawKey, "/Pag#65s");
    EXPECT_EQ(d->get("/Pages"), "2 0 R");
    EXPECT_EQ(PDFSyntax::array(*d->get("/Kids"))->size(), 1u);
    // The first case has two keys that become equal once decoded, which is refused as a duplicate.
    for (const char* bad : {"<</Pages 1/Pag#65s 2>>", "<</A>>", "<</A 1>> x", "<<1 2>>", "<</A 1"})
        EXPECT_FALSE(PDFSyntax::dictionary(bad)) << bad;
}

// Cross-reference streams with the rows of objects 0 to 5 encoded in several ways; each must lead to
// the same objects.
std::string encodedStream(const std::string& predictorName, int predictor) {
    std::string text = "%PDF-1.5\n";
    // Index n must hold object n's offset, so slot 0 is filled for object 0 and textPage has to
    // yield 1 to 5 in order.
    std::vector<std::size_t> offsets = {0};
    for (const auto& [n, body] : test::textPage()) {
        offsets.push_back(text.size());
        text += std::to_string(n) + " 0 obj\n" + body + "\nendobj\n";
    }
    // Taken before the stream is appended, since its own row and startxref both point here.
    offsets.push_back(text.size());  // the stream itself, object 6
    std::vector<std::string> rows;
    for (std::size_t n = 0; n < offsets.size(); ++n) {
        // A row is 7 bytes to match /W[1 4 2]: type, big-endian offset, generation. Object 0 is
        // free (type 0) with generation 65535.
        std::string row(1, n == 0 ? '\0' : '\x01');
        for (int shift = 24; shift >= 0; shift -= 8) row += static_cast<char>((offsets[n] >> shift) & 0xFF);
        row += n == 0 ? std::string("\xFF\xFF", 2) : std::string(2, '\0');
        rows.push_back(row);
    }
    std::string data;
    const std::size_t w = 7;
    for (std::size_t r = 0; r < rows.size(); ++r) {
        std::string line = rows[r];
        if (predictor == 2) {
            // Bytes after the first are stored as the difference from their left neighbour, modulo
            // 256: 01 00 becomes 01 FF. These rows have no filter byte.
            for (std::size_t i = w - 1; i > 0; --i)
                line[i] = static_cast<char>(static_cast<unsigned char>(rows[r][i]) -
                                            static_cast<unsigned char>(rows[r][i - 1]));
        } else if (predictor >= 10) {
            // The filter byte at the start of a row decides how it is undone, so predictors 10 to
            // 15 get the same mix; seven rows use 0 1 2 3 4 0 1.
            const int filter = static_cast<int>(r % 5);  // None, Sub, Up, Average, Paeth in turn
            // Neighbours come from the raw rows, because a decoder predicts from bytes it has
            // already restored; the unsigned cast keeps them in 0 to 255.
            auto at = [&](std::size_t row, std::size_t i) -> int { return static_cast<unsigned char>(rows[row][i]); };
            std::string encoded(1, static_cast<char>(filter));
            for (std::size_t i = 0; i < w; ++i) {
                const int a = i > 0 ? at(r, i - 1) : 0;
                const int b = r > 0 ? at(r - 1, i) : 0;
                const int c = (r > 0 && i > 0) ? at(r - 1, i - 1) : 0;
                int p = 0;
                if (filter == 1) p = a;
                if (filter == 2) p = b;
                if (filter == 3) p = (a + b) / 2;
                if (filter == 4) {
                    // Paeth picks the neighbour nearest to a + b - c, with ties going to a, then
                    // b. For a=1, b=2, c=1 the estimate is 2, so b is taken.
                    const int e = a + b - c;
                    const int pa = std::abs(e - a), pb = std::abs(e - b), pc = std::abs(e - c);
                    p = (pa <= pb && pa <= pc) ? a : (pb <= pc ? b : c);
                }
                encoded += static_cast<char>(at(r, i) - p);
            }
            line = encoded;
        }
        data += line;
    }
    // Compression comes after prediction, as the reader inflates first and then undoes the
    // predictor.
    data = test::deflated(data);
    text += "6 0 obj\n" +
            test::streamObject(data, "/Type/XRef/Size 7/W[1 4 2]/Root 1 0 R/Filter[/FlateDecode]/DecodeParms[<<" +
                                         predictorName + "/Columns 7>>]") +
            "\nendobj\nstartxref\n" + std::to_string(offsets.back()) + "\n%%EOF\n";
    return text;
}

TEST(PDFXrefStreams, EveryPredictorLeadsToTheSameObjects) {
    for (int predictor : {1, 2, 10, 11, 12, 13, 14, 15}) {
        SCOPED_TRACE(predictor);
        const std::string pdf = encodedStream("/Predictor " + std::to_string(predictor), predictor);
        const PDFXref xref(pdf);
        EXPECT_TRUE(xref.newestIsStream());
        // Objects 0 to 6 exist, so the next unused number equals /Size.
        EXPECT_EQ(xref.firstFreeNumber(), 7);
        for (int n = 1; n <= 5; ++n) {
            const auto found = xref.object({n, 0});
            ASSERT_TRUE(found) << n;
            VELMORA_GCC12_BOGUS_RESTRICT_BEGIN
            EXPECT_EQ(found.object.offset, pdf.find("\n" + std::to_string(n) + " 0 obj\n") + 1);
            VELMORA_GCC12_BOGUS_RESTRICT_END
        }
        EXPECT_EQ(xref.dictionary({1, 0})->get("/Pages"), "2 0 R");
    }
}

TEST(PDFXrefStreams, IndexRangesAndDefaultFields) {
    // W [0 4 0]: every row is in use, generation 0; /Index skips numbers 3 and 4.
    std::string text = "%PDF-1.5\n";
    std::vector<std::pair<int, std::size_t>> offsets;
    for (const auto& [n, body] : test::textPage()) {
        if (n == 3 || n == 4) continue;
        offsets.emplace_back(n, text.size());
        text += std::to_string(n) + " 0 obj\n" + body + "\nendobj\n";
    }
    offsets.emplace_back(9, text.size());
    // Four bytes a row, in the order of offsets, which must follow the ranges in /Index: 1 and 2,
    // then 5, then 9.
    std::string rows;
    for (const auto& [n, o] : offsets) {
        for (int shift = 24; shift >= 0; shift -= 8) rows += static_cast<char>((o >> shift) & 0xFF);
    }
    text += "9 0 obj\n" + test::streamObject(rows, "/Type/XRef/Size 10/Index[1 2 5 1 9 1]/W[0 4 0]/Root 1 0 R") +
            "\nendobj\nstartxref\n" + std::to_string(offsets.back().second) + "\n%%EOF\n";
    const PDFXref xref(text);
    EXPECT_TRUE(xref.object({5, 0}));
    EXPECT_FALSE(xref.entry(3));
    // The gaps at 3 and 4 are not offered; the number comes after the highest one.
    EXPECT_EQ(xref.firstFreeNumber(), 10);
}

TEST(PDFXrefLookups, WhatEachEntryAnswers) {
    test::StreamPDF s;
    s.objects = test::textPage("TEXT", "/AcroForm 10 0 R");
    // Object 10 goes into an object stream, so its entry names a container instead of a file
    // offset.
    s.packed = {{10, "<</Fields[]>>"}};
    const std::string base = s.build();
    // A later table frees object 5 and rewrites 2 with generation 1.
    const std::string pdf = test::withUpdate(base, {{4, "<</Length 0>>\nstream\n\nendstream"}}, {5});
    const PDFXref xref(pdf);
    EXPECT_FALSE(xref.newestIsStream());
    EXPECT_EQ(xref.trailers().size(), 2u);
    EXPECT_EQ(xref.object({10, 0}).status, PDFXref::Status::compressed);
    EXPECT_EQ(xref.object({5, 0}).status, PDFXref::Status::missing);  // freed by the newer section
    EXPECT_EQ(xref.object({1, 1}).status, PDFXref::Status::missing);  // another generation
    EXPECT_EQ(xref.object({4, 0}).object.value, "<</Length 0>>");     // the newer copy
    EXPECT_EQ(xref.resolve("[1 2]"), "[1 2]");
    EXPECT_EQ(xref.resolveDictionary("1 0 R")->get("/AcroForm"), "10 0 R");
    // A compressed object is reported as such but not unpacked, so resolving a reference to it
    // gives nothing.
    EXPECT_FALSE(xref.resolve("10 0 R"));
    EXPECT_EQ(xref.entry(10)->kind, PDFXref::Kind::compressed);
    // rfind picks the update's startxref, not the base's; the 10 skips the nine letters and the
    // line end.
    EXPECT_EQ(xref.startxref(), std::stoul(pdf.substr(pdf.rfind("startxref") + 10)));
}

TEST(PDFXrefRefusals, BrokenStreamsAndChains) {
    const std::string good = encodedStream("/Predictor 12", 12);
    struct Case {
        const char* name;
        std::string pdf;
        std::string message;
    };
    // The edits to good fall after the start of object 6, so startxref still points at it and the
    // refusal comes from the stream's content. With /Size 9 the reader needs 9 rows of 8 bytes,
    // 72, but the data holds 56.
    const Case cases[] = {
        {"unknown filter", test::replaced(good, "/Filter[/FlateDecode]", "/Filter[/LZWDecode]   "), "Bad startxref"},
        {"three-byte field", test::replaced(good, "/W[1 4 2]", "/W[9 4 2]"), "Bad startxref"},
        {"length beyond the file",
         [&] {
             std::string t = good;
             // The 9 lands in front of the existing digits, so a length of 60 would become 960.
             // rfind picks the stream's own /Length, not an earlier object's.
             return t.replace(t.rfind("/Length "), 8, "/Length 9");
         }(),
         "Bad startxref"},
        {"not a cross-reference stream", test::replaced(good, "/Type/XRef", "/Type/Xref"), "Bad startxref"},
        {"more rows than the data holds", test::replaced(good, "/Size 7", "/Size 9"), "Bad startxref"},
        {"a later section with a broken stream",
         test::withUpdate(test::replaced(good, "/Filter[/FlateDecode]", "/Filter[/LZWDecode]   "), {{4, "<<>>"}}),
         test::damaged},
    };
    // Failure in the section startxref names gives "Bad startxref"; in the last case that section
    // is readable and an older one fails, hence the other message.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(refusalOf(c.pdf), c.message);
    }
    // A chain longer than the file can hold sections for is refused by the overlap rule long before.
    EXPECT_EQ(refusalOf(test::craftedPDFs()[0].pdf), "(read)");
}

}  // namespace
}  // namespace velmora
