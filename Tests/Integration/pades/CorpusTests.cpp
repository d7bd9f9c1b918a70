// Invisible PAdES signatures on documents from independent writers, verified by qpdf, pdfsig,
// pdfinfo and openssl. Each test builds its documents at run time in a temporary folder.
#include "PadesBench.hpp"
#include "VelmoraKit/signing/CraftedPDFs.hpp"
#include "VelmoraKit/signing/MiniPDF.hpp"
#include "core/VmLog.hpp"

#include <algorithm>
#include <random>

namespace velmora::pades {
namespace {

const std::string encryptedRefusal = "This PDF is encrypted; it cannot be signed";

class PadesCorpus : public ::testing::Test {
protected:
    void SetUp() override {
        useFixtureTSA();
        VmLog::setSink({});  // the step lines are not what these tests look at
    }
    TempDir dir;
};

TEST_F(PadesCorpus, GhostscriptDocument) {
    const Bytes input = ghostscriptPDF(dir);
    const Outcome outcome = sign(dir, input);
    ASSERT_TRUE(outcome.signedPDF) << outcome.refusal;
    expectAccepted(dir, input, *outcome.signedPDF, 1);
}

TEST_F(PadesCorpus, QpdfRewrites) {
    const Bytes original = ghostscriptPDF(dir);
    const std::vector<std::vector<std::string>> accepted = {
        {"--object-streams=disable"},
        {"--linearize"},
        {"--rotate=+90"},
        {"--qdf", "--object-streams=disable"},
        {"--newline-before-endstream", "--object-streams=disable"},
    };
    for (const auto& options : accepted) {
        SCOPED_TRACE(options[0]);
        const Bytes input = qpdf(dir, original, options);
        const Outcome outcome = sign(dir, input);
        ASSERT_TRUE(outcome.signedPDF) << outcome.refusal;
        expectAccepted(dir, input, *outcome.signedPDF, 1);
    }

    struct Refused {
        std::vector<std::string> options;
        std::string message;
    };
    const Refused refused[] = {
        // The catalog then lives inside a compressed object stream.
        {{"--object-streams=generate"}, "Catalog object not found"},
        {{"--encrypt", "user", "owner", "256", "--"}, encryptedRefusal},
        {{"--encrypt", "", "owner", "128", "--use-aes=y", "--"}, encryptedRefusal},
        {{"--allow-weak-crypto", "--encrypt", "", "owner", "40", "--"}, encryptedRefusal},
    };
    for (const Refused& r : refused) {
        SCOPED_TRACE(r.options[r.options.size() > 3 ? r.options.size() - 2 : 0]);
        expectRefused(sign(dir, qpdf(dir, original, r.options)), r.message);
    }
}

// The PDFs Debian ships under /usr/share/doc (scripts/setup installs bzip2-doc for at least one). As
// shipped, most use object streams: they are refused exactly when qpdf says the catalog is
// compressed; rewritten without object streams they are all accepted.
TEST_F(PadesCorpus, DebianDocuments) {
    std::vector<fs::path> found;
    for (auto it = fs::recursive_directory_iterator("/usr/share/doc", fs::directory_options::skip_permission_denied);
         it != fs::recursive_directory_iterator(); ++it) {
        const std::string name = it->path().filename().string();
        if (!it->is_regular_file() || it->is_symlink()) continue;
        if ((name.ends_with(".pdf") || name.ends_with(".pdf.gz")) && it->file_size() < 2 * 1024 * 1024)
            found.push_back(it->path());
    }
    std::sort(found.begin(), found.end());
    if (found.empty()) GTEST_SKIP() << "no PDF under /usr/share/doc (scripts/setup installs bzip2-doc)";

    for (const fs::path& path : found) {
        SCOPED_TRACE(path.string());
        Bytes shipped;
        if (path.extension() == ".gz") {
            const ProcessResult r = test::runChecked({"gzip", "-dc", path.string()});
            shipped.assign(r.out.begin(), r.out.end());
        } else {
            shipped = test::readFile(path);
        }
        const fs::path file = writePDF(dir, "shipped.pdf", shipped);
        const ProcessResult trailer = test::runChecked({"qpdf", "--show-object=trailer", file.string()});
        const std::size_t rootAt = trailer.out.find("/Root ");
        ASSERT_NE(rootAt, std::string::npos) << trailer.out;
        const std::string root = trailer.out.substr(rootAt + 6, trailer.out.find(' ', rootAt + 6) - rootAt - 6);
        const ProcessResult xref = test::runChecked({"qpdf", "--show-xref", file.string()});
        const bool catalogCompressed = xref.out.find("\n" + root + "/0: compressed") != std::string::npos ||
                                       xref.out.starts_with(root + "/0: compressed");

        const Outcome asShipped = sign(dir, shipped);
        if (catalogCompressed) {
            expectRefused(asShipped, "Catalog object not found");
        } else {
            ASSERT_TRUE(asShipped.signedPDF) << asShipped.refusal;
            expectAccepted(dir, shipped, *asShipped.signedPDF, 1);
        }

        const Bytes flat = qpdf(dir, shipped, {"--object-streams=disable"});
        const Outcome rewritten = sign(dir, flat);
        ASSERT_TRUE(rewritten.signedPDF) << rewritten.refusal;
        expectAccepted(dir, flat, *rewritten.signedPDF, 1);
    }
}

// A document signed first by poppler's pdfsig (an independent signer, adbe.pkcs7.detached, with the
// holder's key in a private NSS database), then by this signer: both signatures stay valid.
// poppler's signer with the holder's key in a private NSS database.
std::string nssDatabase(const TempDir& dir) {
    const fs::path nss = dir / "nss";
    fs::create_directory(nss);
    const std::string db = "sql:" + nss.string();
    std::random_device random;
    const std::string password = std::to_string(random()) + std::to_string(random());
    test::runChecked({"certutil", "-N", "-d", db, "--empty-password"});
    test::runChecked({"openssl", "pkcs12", "-export", "-inkey", test::cms::pki("holder.key.pem").string(), "-in",
                      test::cms::pki("holder.pem").string(), "-certfile", test::cms::pki("chain.pem").string(), "-name",
                      "holder", "-passout", "pass:" + password, "-out", (dir / "holder.p12").string()});
    test::runChecked({"pk12util", "-i", (dir / "holder.p12").string(), "-d", db, "-W", password});
    return db;
}

TEST_F(PadesCorpus, SignedByAnotherTool) {
    const std::string db = nssDatabase(dir);
    const fs::path plain = writePDF(dir, "plain.pdf", ghostscriptPDF(dir));
    const fs::path bySigner = dir / "poppler.pdf";
    test::runChecked({"pdfsig", "-nssdir", db, "-add-signature", "-nick", "holder", "-new-signature-field-name",
                      "Signature1", plain.string(), bySigner.string()});
    const Bytes input = test::readFile(bySigner);
    ASSERT_EQ(pdfsig(bySigner).valid, 1u);

    const Outcome outcome = sign(dir, input);
    ASSERT_TRUE(outcome.signedPDF) << outcome.refusal;
    expectAccepted(dir, input, *outcome.signedPDF, 2);
    // The new field does not take the name poppler gave its own.
    const SignatureReport report = pdfsig(writePDF(dir, "both.pdf", *outcome.signedPDF));
    EXPECT_NE(report.last.find("Signature Field Name: Signature2"), std::string::npos) << report.last;
}

TEST_F(PadesCorpus, SignedTwice) {
    const Bytes input = qpdf(dir, ghostscriptPDF(dir), {"--linearize"});
    const Outcome first = sign(dir, input);
    ASSERT_TRUE(first.signedPDF) << first.refusal;
    const Outcome second = sign(dir, *first.signedPDF);
    ASSERT_TRUE(second.signedPDF) << second.refusal;
    expectAccepted(dir, *first.signedPDF, *second.signedPDF, 2);
    const SignatureReport report = pdfsig(writePDF(dir, "twice.pdf", *second.signedPDF));
    EXPECT_NE(report.last.find("Signature Field Name: Signature2"), std::string::npos) << report.last;
}

// The caller's own time-stamp attribute (openssl ts -query/-reply over a chosen message) is embedded
// as given, and nothing is fetched.
TEST_F(PadesCorpus, CallersTimeStampToken) {
    ::setenv("KAVRO_TSA_URL", "http://127.0.0.1:9/", 1);  // would fail if it were contacted
    const Bytes input = ghostscriptPDF(dir);
    const Bytes message = bytesOf("time-stamped by the caller");
    const Bytes token = test::cms::opensslToken(dir, message);
    const Outcome outcome = sign(dir, input, test::cms::timeStampAttribute(token));
    ASSERT_TRUE(outcome.signedPDF) << outcome.refusal;
    expectAccepted(dir, input, *outcome.signedPDF, 1, message);
}

// Hand-made documents for the form-field update and unusual layouts.
TEST_F(PadesCorpus, HandMadeDocuments) {
    using test::MiniPDF;
    const std::string page = "<</Type/Page/Parent 2 0 R/MediaBox[0 0 612 792]/Contents 4 0 R>>";
    const std::string drawing = "72 72 m 540 720 l S\n";
    const std::string content = "<</Length " + std::to_string(drawing.size()) + ">>\nstream\n" + drawing + "endstream";
    const std::string info = "<</Title(Hand made)/Author(Velmora tests)/Producer(MiniPDF)>>";
    struct Case {
        const char* name;
        MiniPDF pdf;
    };
    const Case cases[] = {
        {"text field in an AcroForm",
         MiniPDF{{{1, "<</Type/Catalog/Pages 2 0 R/AcroForm 5 0 R>>"},
                  {2, "<</Type/Pages/Kids[3 0 R]/Count 1>>"},
                  {3, page},
                  {4, content},
                  {5, "<</Fields[6 0 R]/DA(/Helv 0 Tf 0 g)>>"},
                  {6, "<</FT/Tx/T(Name)/V(Ana)/Rect[0 0 0 0]/Type/Annot/Subtype/Widget/P 3 0 R>>"},
                  {7, info}},
                 "/Info 7 0 R",
                 std::nullopt,
                 1}},
        {"indirect /Fields and an existing signature name",
         MiniPDF{{{1, "<</Type/Catalog/Pages 2 0 R/AcroForm 5 0 R>>"},
                  {2, "<</Type/Pages/Kids[3 0 R]/Count 1>>"},
                  {3, page},
                  {4, content},
                  {5, "<</Fields 8 0 R/SigFlags 1>>"},
                  {6, "<</FT/Tx/T (Signature7)/Rect[0 0 0 0]/Type/Annot/Subtype/Widget/P 3 0 R>>"},
                  {7, info},
                  {8, "[6 0 R]"}},
                 "/Info 7 0 R /ID[<0123456789ABCDEF0123456789ABCDEF><0123456789ABCDEF0123456789ABCDEF>]",
                 20,
                 1}},
        {"strings that look like dictionary ends in the catalog",
         MiniPDF{{{1, "<</Type/Catalog/Pages 2 0 R/Lang(en>>)/PageLabels<</Nums[0<</P(>>)>>]>>>>"},
                  {2, "<</Type/Pages/Kids[3 0 R]/Count 1>>"},
                  {3, page},
                  {4, content},
                  {7, info}},
                 "/Info 7 0 R",
                 std::nullopt,
                 1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes input = bytesOf(c.pdf.build());
        const Outcome outcome = sign(dir, input);
        ASSERT_TRUE(outcome.signedPDF) << outcome.refusal;
        expectAccepted(dir, input, *outcome.signedPDF, 1);
    }
    // The earlier field named Signature7 makes this one Signature8.
    const Outcome named = sign(dir, bytesOf(cases[1].pdf.build()));
    ASSERT_TRUE(named.signedPDF);
    EXPECT_NE(pdfsig(writePDF(dir, "named.pdf", *named.signedPDF)).last.find("Signature Field Name: Signature8"),
              std::string::npos);
}

// The crafted documents of the unit tests: each is refused, or signed so that poppler, mupdf and qpdf
// see in the signed file what they saw in the input.
TEST_F(PadesCorpus, CraftedDocuments) {
    for (const test::CraftedPDF& c : test::craftedPDFs()) {
        SCOPED_TRACE(c.name);
        const Bytes input = bytesOf(c.pdf);
        const Outcome outcome = sign(dir, input);
        if (c.refusal) {
            expectRefused(outcome, *c.refusal);
            continue;
        }
        ASSERT_TRUE(outcome.signedPDF) << outcome.refusal;
        expectAccepted(dir, input, *outcome.signedPDF, 1);
    }
}

// A cross-reference-stream file signed by poppler first (its update is a cross-reference stream
// too), then by this signer.
TEST_F(PadesCorpus, StreamFileSignedByAnotherTool) {
    const std::string db = nssDatabase(dir);
    test::StreamPDF stream;
    stream.objects = test::textPage("STREAM FILE");
    const fs::path plain = writePDF(dir, "stream.pdf", bytesOf(stream.build()));
    const fs::path bySigner = dir / "stream-poppler.pdf";
    test::runChecked({"pdfsig", "-nssdir", db, "-add-signature", "-nick", "holder", "-new-signature-field-name",
                      "Signature1", plain.string(), bySigner.string()});
    const Bytes input = test::readFile(bySigner);
    const Outcome outcome = sign(dir, input);
    ASSERT_TRUE(outcome.signedPDF) << outcome.refusal;
    expectAccepted(dir, input, *outcome.signedPDF, 2);
}

}  // namespace
}  // namespace velmora::pades
