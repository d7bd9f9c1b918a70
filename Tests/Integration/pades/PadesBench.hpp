// The PAdES bench: PDFs from independent writers, a software signer with the test holder's key, the
// loopback time-stamping authority of the CTest fixture, and the verdicts of qpdf, pdfsig, pdfinfo
// and openssl on what the signer writes.
#pragma once

#include "Support/TestSupport.hpp"
#include "VelmoraKit/signing/CMSPeers.hpp"
#include "core/Bytes.hpp"
#include "core/CardError.hpp"
#include "core/DER.hpp"
#include "signing/PAdESSigner.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace velmora::pades {

namespace fs = std::filesystem;
using test::ProcessResult;
using test::TempDir;

inline fs::path stateDir() { return VELMORA_PADES_STATE_DIR; }

// Points the library at the fixture's time-stamping authority.
inline void useFixtureTSA() {
    const fs::path url = stateDir() / "tsa.url";
    ASSERT_TRUE(fs::exists(url)) << "the pades TSA fixture is not running (" << url << ")";
    std::string text = test::readText(url);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    ::setenv("KAVRO_TSA_URL", text.c_str(), 1);
}

struct Outcome {
    std::optional<Bytes> signedPDF;
    std::string refusal;  // CardError::signFailed text when refused
    bool signBlockCalled = false;
};

// Signs with the holder's key through openssl pkeyutl (PKCS#1 v1.5 over the DigestInfo as given).
inline Outcome sign(const TempDir& dir, const Bytes& pdf, const std::optional<Bytes>& tsaUnsignedAttr = std::nullopt) {
    Outcome outcome;
    try {
        outcome.signedPDF = PAdESSigner().signPDF(pdf, test::readFile(test::cms::pki("holder.der")), tsaUnsignedAttr,
                                                  std::nullopt, [&](ByteView digestInfo) {
                                                      outcome.signBlockCalled = true;
                                                      return test::cms::softwareSign(dir, digestInfo);
                                                  });
    } catch (const CardError& e) {
        outcome.refusal = e.text();
    }
    return outcome;
}

inline fs::path writePDF(const TempDir& dir, const std::string& name, const Bytes& bytes) {
    test::writeFile(dir / name, bytes);
    return dir / name;
}

// Title, Author, Producer, the page count and every page's size and rotation as pdfinfo shows them.
inline std::map<std::string, std::string> documentInfo(const fs::path& pdf) {
    const ProcessResult r = test::runChecked({"pdfinfo", "-f", "1", "-l", "100000", pdf.string()});
    std::map<std::string, std::string> info;
    std::istringstream lines(r.out);
    std::string line;
    while (std::getline(lines, line)) {
        const std::size_t colon = line.find(':');
        if (colon == std::string::npos) continue;
        const std::string key = line.substr(0, colon);
        const bool pageFact = key.starts_with("Page ") && (key.ends_with(" size") || key.ends_with(" rot"));
        if (key == "Title" || key == "Author" || key == "Producer" || key == "Pages" || pageFact) {
            const std::size_t v = line.find_first_not_of(' ', colon + 1);
            info[key] = v == std::string::npos ? "" : line.substr(v);
        }
    }
    return info;
}

struct SignatureReport {
    std::size_t count = 0;            // "Signature #N:" blocks
    std::size_t valid = 0;            // "Signature is Valid."
    std::string last;                 // the last block
    std::vector<std::size_t> ranges;  // the last block's signed ranges: a0 a1 b0 b1
};

inline SignatureReport pdfsig(const fs::path& pdf) {
    // -nocert: the chain of the test PKI is not in pdfsig's trust store, and certificate checks
    // would look up the holder's OCSP address.
    const ProcessResult r = test::run({"pdfsig", "-nocert", pdf.string()});
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    SignatureReport report;
    std::size_t pos = 0;
    while ((pos = r.out.find("Signature #", pos)) != std::string::npos) {
        ++report.count;
        report.last = r.out.substr(pos);
        ++pos;
    }
    for (pos = 0; (pos = r.out.find("Signature is Valid.", pos)) != std::string::npos; ++pos) ++report.valid;
    const std::size_t ranges = report.last.find("Signed Ranges: ");
    if (ranges != std::string::npos) {
        std::size_t a0 = 0, a1 = 0, b0 = 0, b1 = 0;
        if (std::sscanf(report.last.c_str() + ranges, "Signed Ranges: [%zu - %zu], [%zu - %zu]", &a0, &a1, &b0, &b1) ==
            4)
            report.ranges = {a0, a1, b0, b1};
    }
    return report;
}

// qpdf's warnings on a file, without the file's name.
inline std::vector<std::string> qpdfWarnings(const fs::path& pdf) {
    const ProcessResult r = test::run({"qpdf", "--check", pdf.string()});
    EXPECT_TRUE(r.exitCode == 0 || r.exitCode == 3) << r.out << r.err;
    std::vector<std::string> warnings;
    std::istringstream lines(r.out + r.err);
    std::string line;
    while (std::getline(lines, line)) {
        const std::size_t at = line.find(pdf.string());
        if (line.starts_with("WARNING") && at != std::string::npos) line.erase(at, pdf.string().size());
        if (line.starts_with("WARNING")) warnings.push_back(line);
    }
    return warnings;
}

// What readers show of a document: poppler's and mupdf's text, and poppler's rendering of every page.
struct ReaderView {
    std::string popplerText;
    std::string mupdfText;
    std::string render;
};

inline ReaderView readerView(const TempDir& dir, const fs::path& pdf) {
    ReaderView view;
    view.popplerText = test::runChecked({"pdftotext", "-q", pdf.string(), "-"}).out;
    view.mupdfText = test::run({"mutool", "draw", "-q", "-F", "txt", "-o", "-", pdf.string()}).out;
    const fs::path prefix = dir / "render";
    test::runChecked({"pdftoppm", "-q", "-r", "24", pdf.string(), prefix.string()});
    std::vector<fs::path> pages;
    for (const auto& e : fs::directory_iterator(dir.path())) {
        if (e.path().filename().string().starts_with("render")) pages.push_back(e.path());
    }
    std::sort(pages.begin(), pages.end());
    for (const fs::path& page : pages) {
        const Bytes bytes = test::readFile(page);
        view.render.append(bytes.begin(), bytes.end());
        fs::remove(page);
    }
    return view;
}

// The signed file shows what the input showed.
inline void expectSameView(const TempDir& dir, const fs::path& in, const fs::path& out) {
    const ReaderView before = readerView(dir, in);
    const ReaderView after = readerView(dir, out);
    EXPECT_EQ(after.popplerText, before.popplerText);
    EXPECT_EQ(after.mupdfText, before.mupdfText);
    EXPECT_TRUE(after.render == before.render) << "poppler renders the signed file differently";
}

// Every verdict on the signatures of a signed file: qpdf finds nothing in it that it did not find in
// the input, pdfsig finds `signatures` valid ones and the last covers the whole file, openssl
// verifies the last one's CMS over the ranges pdfsig names and its time-stamp, and pdfinfo shows
// the input's information. When the time-stamp came from the caller, tokenData is what that token
// was made over; otherwise the token must be over the signature value.
inline void expectValidSignatures(const TempDir& dir, const Bytes& input, const Bytes& output, std::size_t signatures,
                                  const std::optional<Bytes>& tokenData = std::nullopt) {
    ASSERT_GT(output.size(), input.size());
    EXPECT_TRUE(std::equal(input.begin(), input.end(), output.begin())) << "the input bytes changed";
    const fs::path in = writePDF(dir, "accept-in.pdf", input);
    const fs::path out = writePDF(dir, "accept-out.pdf", output);

    const std::vector<std::string> was = qpdfWarnings(in);
    for (const std::string& warning : qpdfWarnings(out)) {
        EXPECT_NE(std::find(was.begin(), was.end(), warning), was.end()) << "new qpdf warning: " << warning;
    }

    const SignatureReport report = pdfsig(out);
    EXPECT_EQ(report.count, signatures) << report.last;
    EXPECT_EQ(report.valid, signatures) << report.last;
    EXPECT_NE(report.last.find("Total document signed"), std::string::npos) << report.last;
    EXPECT_NE(report.last.find("Signature Type: ETSI.CAdES.detached"), std::string::npos) << report.last;
    ASSERT_EQ(report.ranges.size(), 4u) << report.last;
    const std::size_t a = report.ranges[1], b = report.ranges[2];
    EXPECT_EQ(report.ranges[0], 0u);
    EXPECT_EQ(report.ranges[3], output.size());

    // The byte ranges as pdfsig reports them, and the CMS between them.
    Bytes content(output.begin(), output.begin() + static_cast<std::ptrdiff_t>(a));
    content.insert(content.end(), output.begin() + static_cast<std::ptrdiff_t>(b), output.end());
    test::writeFile(dir / "ranges.bin", content);
    ASSERT_EQ(output[a], '<');
    Bytes cms = test::unhex(std::string(output.begin() + static_cast<std::ptrdiff_t>(a) + 1,
                                        output.begin() + static_cast<std::ptrdiff_t>(b) - 1));
    cms.resize(static_cast<std::size_t>(DER::parseElement(cms, 0).range.upperBound));
    const ProcessResult verified = test::cms::verifyCMS(dir, cms, dir / "ranges.bin");
    EXPECT_EQ(verified.exitCode, 0) << verified.out << verified.err;

    const nlohmann::json facts = test::cms::asn1cryptoFacts(dir, cms, "token.der");
    ASSERT_TRUE(facts.is_object());
    const Bytes token = test::readFile(dir / "token.der");
    const Bytes signatureValue = test::unhex(facts["signature"].get<std::string>());
    const ProcessResult stamped = test::cms::verifyToken(dir, token, tokenData ? *tokenData : signatureValue);
    EXPECT_EQ(stamped.exitCode, 0) << stamped.out << stamped.err;

    EXPECT_EQ(documentInfo(out), documentInfo(in));
}

// An invisible signature: every verdict above, and readers show what they showed before.
inline void expectAccepted(const TempDir& dir, const Bytes& input, const Bytes& output, std::size_t signatures,
                           const std::optional<Bytes>& tokenData = std::nullopt) {
    ASSERT_GT(output.size(), input.size());
    expectSameView(dir, writePDF(dir, "view-in.pdf", input), writePDF(dir, "view-out.pdf", output));
    expectValidSignatures(dir, input, output, signatures, tokenData);
}

inline void expectRefused(const Outcome& outcome, const std::string& message) {
    EXPECT_FALSE(outcome.signedPDF);
    EXPECT_EQ(outcome.refusal, message);
    EXPECT_FALSE(outcome.signBlockCalled) << "a refused document reached the signing closure";
}

// Ghostscript's pdfwrite from a two-page PostScript program with document information.
inline Bytes ghostscriptPDF(const TempDir& dir) {
    test::writeText(dir / "doc.ps",
                    "%!PS\n"
                    "/Times-Roman findfont 24 scalefont setfont\n"
                    "72 700 moveto (Velmora corpus, page one) show\n"
                    "[ /Title (Corpus from Ghostscript) /Author (Ana Testova) /DOCINFO pdfmark\n"
                    "showpage\n"
                    "72 700 moveto (Page two) show\n"
                    "showpage\n");
    test::runChecked({"ps2pdf", (dir / "doc.ps").string(), (dir / "gs.pdf").string()});
    return test::readFile(dir / "gs.pdf");
}

inline Bytes qpdf(const TempDir& dir, const Bytes& input, const std::vector<std::string>& options) {
    test::writeFile(dir / "qpdf-in.pdf", input);
    std::vector<std::string> argv = {"qpdf"};
    argv.insert(argv.end(), options.begin(), options.end());
    argv.push_back((dir / "qpdf-in.pdf").string());
    argv.push_back((dir / "qpdf-out.pdf").string());
    test::runChecked(argv);
    return test::readFile(dir / "qpdf-out.pdf");
}

}  // namespace velmora::pades
