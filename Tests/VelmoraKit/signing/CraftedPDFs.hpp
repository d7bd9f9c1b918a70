// Crafted documents for the PDF signer: one or more per way a document could turn the signer against
// its user (what it signs differs from what readers showed), and the everyday layouts it must sign.
// Each holds visible text, so that readers' views before and after signing can be compared. The
// unit tests check the signer's answer on each; the pades bench has readers compare the views.
#pragma once

#include "MiniPDF.hpp"
#include "core/CompilerQuirks.hpp"

#include <zlib.h>

#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace velmora::test {

using Objects = std::vector<std::pair<int, std::string>>;

inline std::string streamObject(const std::string& data, const std::string& extra = "") {
    return "<</Length " + std::to_string(data.size()) + extra + ">>\nstream\n" + data + "\nendstream";
}

inline std::string deflated(const std::string& data) {
    uLongf size = compressBound(static_cast<uLong>(data.size()));
    std::string out(size, '\0');
    if (compress2(reinterpret_cast<Bytef*>(out.data()), &size, reinterpret_cast<const Bytef*>(data.data()),
                  static_cast<uLong>(data.size()), 9) != Z_OK)
        throw std::runtime_error("compress");
    out.resize(size);
    return out;
}

// A page tree of one page showing `shown` (object numbers 1 to 5: catalog, pages, page, content,
// font); `catalogExtra` and `pageExtra` go into those dictionaries.
inline Objects textPage(const std::string& shown = "ORIGINAL TEXT", const std::string& catalogExtra = "",
                        const std::string& pageExtra = "", const std::string& contentExtra = "") {
    return {{1, "<</Type/Catalog/Pages 2 0 R" + catalogExtra + ">>"},
            {2, "<</Type/Pages/Kids[3 0 R]/Count 1>>"},
            {3, "<</Type/Page/Parent 2 0 R/MediaBox[0 0 612 792]/Resources<</Font<</F1 5 0 R>>>>/Contents 4 0 R" +
                    pageExtra + ">>"},
            {4, streamObject("BT /F1 24 Tf 72 700 Td (" + shown + ") Tj ET" + contentExtra)},
            {5, "<</Type/Font/Subtype/Type1/BaseFont/Helvetica>>"}};
}

// A second page tree (6 to 8) showing other text, reached only through a look-alike catalog.
inline Objects withSwappedTree(Objects objects) {
    objects.push_back({6, "<</Type/Pages/Kids[7 0 R]/Count 1>>"});
    objects.push_back({7,
                       "<</Type/Page/Parent 6 0 R/MediaBox[0 0 612 792]/Resources<</Font<</F1 5 0 R>>>>"
                       "/Contents 8 0 R>>"});
    objects.push_back({8, streamObject("BT /F1 24 Tf 72 700 Td (SWAPPED TEXT) Tj ET")});
    return objects;
}

inline MiniPDF classic(const Objects& objects, const std::string& trailerExtra = "") {
    return MiniPDF{objects, trailerExtra, std::nullopt, 1};
}

// A document whose only section is a cross-reference stream (W [1 4 2]); `packed` objects sit in an
// object stream (uncompressed, so that a text search could see them), listed as compressed entries.
struct StreamPDF {
    Objects objects;
    Objects packed;
    int objectStream = 20;
    bool objectStreamTyped = true;  // /Type/ObjStm is optional for readers
    bool flate = true;
    int predictor = 12;  // PNG Up; 0: none
    std::string trailerExtra;
    std::string root = "1 0 R";
    std::string between;         // text written before the cross-reference stream, outside any object
    std::vector<int> typeThree;  // numbers listed with the entry type 3 (a null reference)

    std::string build() const {
        std::string text = "%PDF-1.5\n%\xE2\xE3\xCF\xD3\n";
        struct Row {
            int type;
            std::size_t field2;
            int field3;
        };
        std::map<int, Row> rows;
        for (const auto& [n, body] : objects) {
            rows[n] = {1, text.size(), 0};
            text += std::to_string(n) + " 0 obj\n" + body + "\nendobj\n";
        }
        if (!packed.empty()) {
            std::string header, bodies;
            for (std::size_t i = 0; i < packed.size(); ++i) {
                header += std::to_string(packed[i].first) + " " + std::to_string(bodies.size()) + " ";
                bodies += packed[i].second + "\n";
                rows[packed[i].first] = {2, static_cast<std::size_t>(objectStream), static_cast<int>(i)};
            }
            rows[objectStream] = {1, text.size(), 0};
            text += std::to_string(objectStream) + " 0 obj\n" +
                    streamObject(header + bodies, std::string(objectStreamTyped ? "/Type/ObjStm" : "") + "/N " +
                                                      std::to_string(packed.size()) + "/First " +
                                                      std::to_string(header.size())) +
                    "\nendobj\n";
        }
        text += between;
        const int self = std::max(rows.empty() ? 0 : rows.rbegin()->first, objectStream) + 1;
        rows[self] = {1, text.size(), 0};
        const std::size_t xrefAt = text.size();
        std::string data;
        std::string previous(7, '\0');
        for (int n : typeThree) rows[n] = {3, 0, 0};
        for (int n = 0; n <= self; ++n) {
            const auto it = rows.find(n);
            const Row r = it == rows.end() ? Row{0, 0, n == 0 ? 0xFFFF : 0} : it->second;
            std::string row;
            row += static_cast<char>(r.type);
            for (int shift = 24; shift >= 0; shift -= 8) row += static_cast<char>((r.field2 >> shift) & 0xFF);
            row += static_cast<char>((r.field3 >> 8) & 0xFF);
            row += static_cast<char>(r.field3 & 0xFF);
            if (predictor == 12) {
                std::string up(1, '\x02');
                for (std::size_t i = 0; i < row.size(); ++i)
                    up +=
                        static_cast<char>(static_cast<unsigned char>(row[i]) - static_cast<unsigned char>(previous[i]));
                previous = row;
                row = up;
            }
            data += row;
        }
        std::string extra = "/Type/XRef/Size " + std::to_string(self + 1) + "/W[1 4 2]/Root " + root;
        if (!trailerExtra.empty()) extra += trailerExtra;
        if (flate) {
            data = deflated(data);
            extra += "/Filter/FlateDecode";
            if (predictor == 12) extra += "/DecodeParms<</Predictor 12/Columns 7>>";
        }
        text += std::to_string(self) + " 0 obj\n" + streamObject(data, extra) + "\nendobj\nstartxref\n" +
                std::to_string(xrefAt) + "\n%%EOF\n";
        return text;
    }
};

// The document followed by a classic incremental update with these objects and these freed numbers.
inline std::string withUpdate(const std::string& pdf, const Objects& objects, const std::vector<int>& freed = {},
                              const std::string& trailerExtra = "") {
    const std::size_t prev = std::stoul(pdf.substr(pdf.rfind("startxref") + 10));
    std::size_t size = std::stoul(pdf.substr(pdf.rfind("/Size ") + 6));
    std::string out = pdf;
    std::map<int, std::string> entries;
    for (const auto& [n, body] : objects) {
        size = std::max(size, static_cast<std::size_t>(n) + 1);
        char entry[32];
        std::snprintf(entry, sizeof entry, "%010zu 00000 n \n", out.size());
        entries[n] = entry;
        out += std::to_string(n) + " 0 obj\n" + body + "\nendobj\n";
    }
    for (int n : freed) entries[n] = "0000000000 00001 f \n";
    const std::size_t xref = out.size();
    out += "xref\n";
    for (const auto& [n, entry] : entries) out += std::to_string(n) + " 1\n" + entry;
    out += "trailer\n<</Size " + std::to_string(size) + " /Root 1 0 R /Prev " + std::to_string(prev) + trailerExtra +
           ">>\nstartxref\n" + std::to_string(xref) + "\n%%EOF\n";
    return out;
}

inline std::string replaced(std::string text, const std::string& from, const std::string& to) {
    const std::size_t at = text.find(from);
    if (at == std::string::npos) throw std::runtime_error("fixture text not found: " + from);
    return text.replace(at, from.size(), to);
}

// A certification signature's dictionary with DocMDP /P level, as object 9, and the catalog's /Perms.
inline std::string certified(int level) {
    Objects objects = textPage("CERTIFIED TEXT", "/Perms<</DocMDP 9 0 R>>");
    objects.push_back({9,
                       "<</Type/Sig/Filter/Adobe.PPKLite/SubFilter/adbe.pkcs7.detached/Reference[<</Type/SigRef"
                       "/TransformMethod/DocMDP/TransformParams<</Type/TransformParams/P " +
                           std::to_string(level) + "/V/1.2>>>>]/Contents<00>/ByteRange[0 0 0 0]>>"});
    return classic(objects).build();
}

struct CraftedPDF {
    std::string name;
    std::string pdf;
    std::optional<std::string> refusal;  // the signer's message; nothing when it signs
};

inline const std::string contentAfterEOF = "This PDF has content after its last revision; save it again before signing";
inline const std::string tooManyObjects = "This PDF has more objects than readers accept; it cannot be signed";
inline const std::string damaged = "This PDF's cross-reference data is damaged; save it again before signing";

inline std::vector<CraftedPDF> craftedPDFs() {
    std::vector<CraftedPDF> out;
    const std::string decoyCatalog = "1 0 obj <</Type/Catalog/Pages 6 0 R>> endobj";

    // 1. Objects resolved from the cross-reference data, not from text.
    {
        StreamPDF s;
        s.objects = withSwappedTree(textPage());
        s.objects.erase(s.objects.begin());  // the catalog goes into an object stream without /Type
        s.packed = {{1, "<</Type/Catalog/Pages 2 0 R>>"}};
        s.objectStreamTyped = false;
        s.between = decoyCatalog + "\n";
        out.push_back({"decoy catalog beside an object stream without /Type", s.build(), "Catalog object not found"});
    }
    {
        StreamPDF s;
        s.objects = withSwappedTree(textPage("ORIGINAL TEXT", "", "", "\n%" + decoyCatalog));
        out.push_back({"decoy catalog in a comment, cross-reference stream", s.build(), std::nullopt});
    }
    {
        StreamPDF s;
        s.objects = withSwappedTree(textPage("ORIGINAL TEXT", "/AcroForm 10 0 R"));
        s.packed = {{10, "<</Fields[]>>"}};
        out.push_back({"AcroForm in an object stream", s.build(), "AcroForm object not found"});
    }
    {
        StreamPDF s;
        s.objects = textPage("ORIGINAL TEXT", "/AcroForm 10 0 R");
        s.objects.push_back({10, "<</Fields 11 0 R>>"});
        s.packed = {{11, "[]"}};
        out.push_back({"/Fields in an object stream", s.build(), "Cannot resolve AcroForm /Fields safely"});
    }
    for (int predictor : {0, 12}) {
        StreamPDF s;
        s.objects = textPage();
        s.predictor = predictor;
        out.push_back({"cross-reference stream without object streams, predictor " + std::to_string(predictor),
                       s.build(), std::nullopt});
    }
    {
        StreamPDF s;
        s.objects = textPage();
        s.flate = false;
        s.predictor = 0;
        out.push_back({"cross-reference stream without a filter", s.build(), std::nullopt});
    }
    {
        StreamPDF s;
        s.objects = textPage("OLD TEXT");
        const std::string base = s.build();
        // A later classic update rewrites the page content.
        out.push_back({"cross-reference stream, then an update of the page",
                       withUpdate(base, {{4, streamObject("BT /F1 24 Tf 72 700 Td (NEW TEXT) Tj ET")}}), std::nullopt});
        // A later classic update rewrites the catalog: the signer must take the new one.
        out.push_back({"cross-reference stream, then an update of the catalog",
                       withUpdate(base, {{1, "<</Type/Catalog/Pages 2 0 R/Lang(ro-RO)>>"}}), std::nullopt});
    }
    {
        // poppler and qpdf take an entry of type 3 for damage and rebuild the table from the text,
        // where the last copy of the catalog leads to another page tree.
        StreamPDF s;
        s.objects = withSwappedTree(textPage());
        s.between = decoyCatalog + "\ntrailer\n<</Size 9/Root 1 0 R>>\n";
        s.typeThree = {9};
        out.push_back({"cross-reference stream entry of type 3", s.build(), damaged});
    }
    // A reference that leads nowhere (/ViewerPreferences) after a cross-reference stream: once a
    // table is the newest section, poppler rebuilds the whole table from the text, where objects in
    // object streams are lost and a page look-alike that no section lists wins.
    {
        StreamPDF s;
        s.objects = textPage("ORIGINAL TEXT", "/ViewerPreferences 9 0 R");
        s.packed = {s.objects[2], s.objects[4]};  // the page and its font
        s.objects.erase(s.objects.begin() + 4);
        s.objects.erase(s.objects.begin() + 2);
        out.push_back({"object streams and a reference that leads nowhere", s.build(), std::nullopt});
    }
    {
        StreamPDF s;
        s.objects = textPage("ORIGINAL TEXT", "/ViewerPreferences 9 0 R");
        s.objects.push_back({8, streamObject("BT /F1 24 Tf 72 700 Td (SWAPPED TEXT) Tj ET")});
        s.between =
            "3 0 obj\n<</Type/Page/Parent 2 0 R/MediaBox[0 0 612 792]/Resources<</Font<</F1 5 0 R>>>>"
            "/Contents 8 0 R>>\nendobj\n";
        out.push_back({"page look-alike after a cross-reference stream, a reference that leads nowhere", s.build(),
                       std::nullopt});
    }
    // Hybrid files: a table with /XRefStm naming a stream that lists the catalog again (in use, at
    // the same offset) or, for a table that marks it free, alone: readers differ on that one, and
    // the signer takes the table's word (a free catalog).
    for (bool tableListsCatalog : {true, false}) {
        std::string head = classic(textPage()).build();
        head = head.substr(0, head.rfind("xref\n0 "));
        VELMORA_GCC12_BOGUS_RESTRICT_BEGIN
        auto offsetOf = [&](int n) { return head.find("\n" + std::to_string(n) + " 0 obj\n") + 1; };
        VELMORA_GCC12_BOGUS_RESTRICT_END
        std::string rows = "\x01";
        for (int shift = 24; shift >= 0; shift -= 8) rows += static_cast<char>((offsetOf(1) >> shift) & 0xFF);
        rows += std::string(2, '\0');
        const std::size_t streamAt = head.size();
        head += "6 0 obj\n" + streamObject(rows, "/Type/XRef/Size 7/Index[1 1]/W[1 4 2]") + "\nendobj\n";
        std::string table = "xref\n0 7\n0000000000 65535 f \n";
        for (int n = 1; n <= 6; ++n) {
            char e[32];
            std::snprintf(e, sizeof e, "%010zu 00000 n \n", offsetOf(n));
            table += n == 1 && !tableListsCatalog ? std::string("0000000000 00001 f \n") : std::string(e);
        }
        out.push_back({tableListsCatalog ? "hybrid file, catalog in the table and the stream"
                                         : "hybrid file, catalog only in the stream",
                       head + table + "trailer\n<</Size 7/Root 1 0 R/XRefStm " + std::to_string(streamAt) +
                           ">>\nstartxref\n" + std::to_string(head.size()) + "\n%%EOF\n",
                       tableListsCatalog ? std::nullopt : std::optional<std::string>("Catalog object not found")});
    }

    // 2. A last revision without its own cross-reference section.
    {
        const std::string base = classic(textPage()).build();
        out.push_back({"objects after the last %%EOF",
                       base + "4 0 obj\n" + streamObject("BT /F1 24 Tf 72 700 Td (LATER TEXT) Tj ET") + "\nendobj\n",
                       contentAfterEOF});
        out.push_back({"a trailer after the last %%EOF", base + "trailer\n<</Size 6/Root 1 0 R>>\n", contentAfterEOF});
        out.push_back({"last %%EOF farther than 1,024 bytes from the end", base + "%" + std::string(1100, 'x') + "\n",
                       contentAfterEOF});
        out.push_back({"repeated %%EOF line", base + "%%EOF\n", std::nullopt});
    }

    {
        // poppler reads a linearized file (/L equal to its length) from the section right after the
        // linearization dictionary. Here that section makes object 10 the catalog; startxref names one
        // whose catalog is 1, and the update of the signed file (its /L no longer right) leads there.
        std::string text = "%PDF-1.7\n9 0 obj\n<</Linearized 1/L 0000000000/O 3/E 0/N 1/T 0/H[0 0]>>\nendobj\n";
        std::map<int, std::size_t> offsets{{9, 9}};
        const std::size_t firstPage = text.size();
        text += std::string(400, ' ') + "\n";
        Objects objects = withSwappedTree(textPage());
        objects.push_back({10, "<</Type/Catalog/Pages 6 0 R>>"});
        for (const auto& [n, body] : objects) {
            offsets[n] = text.size();
            text += std::to_string(n) + " 0 obj\n" + body + "\nendobj\n";
        }
        auto section = [&](int root, const std::string& prev) {
            std::string t = "xref\n0 11\n0000000000 65535 f \n";
            for (int n = 1; n <= 10; ++n) {
                char e[32];
                std::snprintf(e, sizeof e, "%010zu 00000 n \n", offsets[n]);
                t += e;
            }
            return t + "trailer\n<</Size 11/Root " + std::to_string(root) + " 0 R" + prev + ">>\n";
        };
        const std::string front = section(10, "") + "startxref\n0\n%%EOF\n";
        text.replace(firstPage, front.size(), front);
        const std::size_t main = text.size();
        text += section(1, "") + "startxref\n" + std::to_string(main) + "\n%%EOF\n";
        char length[16];
        std::snprintf(length, sizeof length, "%010zu", text.size());
        text = replaced(text, "/L 0000000000", std::string("/L ") + length);
        out.push_back({"linearized, startxref away from the first-page section", text, damaged});
    }

    // 3. New objects that would reuse existing numbers: /Size behind a comment, a header with two
    // spaces before "obj". The hidden object 6 is a form XObject the page draws.
    {
        Objects objects = textPage("VISIBLE CLAUSE");
        objects[2].second =
            "<</Type/Page/Parent 2 0 R/MediaBox[0 0 612 792]/Resources<</XObject<</X1 6 0 R>>"
            "/Font<</F1 5 0 R>>>>/Contents 4 0 R>>";
        objects[3].second = streamObject("BT /F1 24 Tf 72 700 Td (VISIBLE CLAUSE) Tj ET /X1 Do");
        objects.push_back(
            {6, streamObject("BT /F1 24 Tf 72 600 Td (FORM CLAUSE) Tj ET",
                             "/Type/XObject/Subtype/Form/BBox[0 0 612 792]/Resources<</Font<</F1 5 0 R>>>>")});
        std::string text = classic(objects).build();
        text = replaced(text, "6 0 obj\n", "6 0  obj");  // same length: the offsets stay
        text = replaced(text, "trailer\n<</Size 7", "trailer\n<</Size %7\n 7");
        out.push_back({"/Size behind a comment and two spaces before obj", text, std::nullopt});
    }

    // 4. Object numbers in page text count for nothing; structural numbers above the limit refuse.
    out.push_back({"numbers in page text", classic(textPage("trailer << /Size 9000000 >> 2147483647 0 obj")).build(),
                   std::nullopt});
    {
        MiniPDF pdf = classic(textPage());
        pdf.size = 9000000;
        out.push_back({"/Size above the largest object number", pdf.build(), tooManyObjects});
    }

    // 5. Names and strings compared decoded.
    {
        Objects objects = textPage("FORM TEXT", "/Acro#46orm 9 0 R");
        objects.push_back({9, "<</Fields[10 0 R]/DA(/Helv 0 Tf 0 g)>>"});
        objects.push_back({10,
                           "<</FT/Tx/T<5369676E617475726531>/V(Ana)/Rect[0 0 0 0]/Type/Annot/Subtype/Widget"
                           "/P 3 0 R>>"});
        out.push_back({"escaped /AcroForm key and a hexadecimal field name", classic(objects).build(), std::nullopt});
    }
    {
        Objects objects = textPage("FORM TEXT", "/AcroForm 9 0 R");
        objects.push_back({9, "<</Fields[10 0 R]>>"});
        objects.push_back({10,
                           "<</FT/Tx/T(\xFE\xFF\\000S\\000i\\000g\\000n\\000a\\000t\\000u\\000r\\000e\\0003)"
                           "/Rect[0 0 0 0]/Type/Annot/Subtype/Widget/P 3 0 R>>"});
        out.push_back({"UTF-16 field name", classic(objects).build(), std::nullopt});
    }

    // 6. Names holding the UTF-8 bytes C2 A0 and E2 80 85 stay whole when the form is rewritten.
    {
        Objects objects = textPage("FORM TEXT", "/AcroForm 9 0 R");
        objects.push_back({9, "<</Fields[]/DR<</Font<</F\xC2\xA0X 5 0 R/G\xE2\x80\x85Y 5 0 R>>>>>>"});
        out.push_back({"UTF-8 names with A0 and 85", classic(objects).build(), std::nullopt});
    }

    // 7. /Prev sections nested in each other's strings; a long honest chain.
    {
        std::string text = classic(textPage()).build();
        const std::size_t firstXref = std::stoul(text.substr(text.rfind("startxref") + 10));
        text = text.substr(0, text.rfind("startxref"));
        // Each section's trailer holds a string that runs over the next one.
        std::string nested;
        std::size_t prev = firstXref;
        // Long enough that a reading which rescans the chain at every hop takes minutes.
        constexpr int hops = 40000;
        for (int i = 0; i < hops; ++i) {
            const std::size_t at = text.size() + nested.size();
            nested += "xref\n0 0\ntrailer\n<</Size 6/Root 1 0 R/Prev " + std::to_string(prev) + "/S(";
            prev = at;
        }
        for (int i = 0; i < hops; ++i) nested += ")>>";
        text += nested + "\nstartxref\n" + std::to_string(prev) + "\n%%EOF\n";
        out.push_back({"nested /Prev chain", text, damaged});
    }
    {
        std::string text = classic(textPage("REVISION 0")).build();
        for (int i = 1; i <= 300; ++i)
            text = withUpdate(text,
                              {{4, streamObject("BT /F1 24 Tf 72 700 Td (REVISION " + std::to_string(i) + ") Tj ET")}});
        out.push_back({"300 revisions", text, std::nullopt});
    }
    {
        std::string text = withUpdate(classic(textPage()).build(), {{4, streamObject("BT ET")}});
        const std::string self = text.substr(text.rfind("startxref") + 10);
        text = replaced(text, "/Prev " + std::to_string(std::stoul(text.substr(text.rfind("/Prev ") + 6))),
                        "/Prev " + self.substr(0, self.find('\n')));
        out.push_back({"/Prev naming its own section", text, damaged});
    }

    // 8. Certified documents.
    out.push_back({"certified, no changes allowed", certified(1),
                   "This document is certified against changes; it cannot be signed again"});
    out.push_back({"certified, form filling and signing allowed", certified(2), std::nullopt});
    out.push_back({"certified, annotations allowed", certified(3), std::nullopt});

    // 9. The widget's page: a page label dictionary (type /PageLabel) comes first in the file.
    {
        Objects objects = textPage("LABELLED PAGE", "/PageLabels<</Nums[0 6 0 R]>>");
        objects.insert(objects.begin(), {6, "<</Type/PageLabel/S/D>>"});
        out.push_back({"a page label before the page", classic(objects).build(), std::nullopt});
    }

    // Everyday files refused before.
    {
        std::string text = classic(textPage()).build();
        const std::size_t table = text.rfind("xref\n0 ");
        std::string head = text.substr(0, table);
        std::string rest = text.substr(table);
        std::string lf;
        for (std::size_t at = 0; at < rest.size();) {
            const std::size_t end = rest.find('\n', at);
            std::string line = rest.substr(at, end - at);
            if (line.size() == 19 && line.back() == ' ') line.pop_back();  // "... n " becomes "... n"
            lf += line + "\n";
            at = end + 1;
        }
        out.push_back({"19-byte entries ending in LF", head + lf, std::nullopt});
    }
    {
        std::string text = classic(textPage()).build();
        text = replaced(text, "1 0 obj\n", "1 2 obj\n");
        const std::size_t table = text.rfind("xref\n0 ");
        const std::size_t entry = text.find('\n', table + 5) + 1 + 20;
        text.replace(entry + 11, 5, "00002");
        text = replaced(text, "/Root 1 0 R", "/Root 1 2 R");
        out.push_back({"catalog of generation 2", text, std::nullopt});
    }
    out.push_back({"/Encrypt in page content", classic(textPage("the words /Encrypt here")).build(), std::nullopt});
    out.push_back({"NUL between trailer tokens",
                   replaced(classic(textPage()).build(), "/Root 1 0 R",
                            std::string("/Root\0"
                                        "1 0 R",
                                        11)),
                   std::nullopt});
    {
        Objects objects = textPage();
        objects.push_back({6, "<</Filter/Standard/V 2/R 3/O<00>/U<00>/P -4>>"});
        out.push_back(
            {"encrypted", classic(objects, "/Encrypt 6 0 R").build(), "This PDF is encrypted; it cannot be signed"});
    }
    return out;
}

}  // namespace velmora::test
