// A PDF signed by this library's PAdES signer (the test holder's software key, time-stamped by the
// loopback TSA) reads as "valid" through verify_document, as pdfsig reads it; an update appended after
// signing makes it "invalid".
#include "Integration/pades/PadesBench.hpp"
#include "Support/TestSupport.hpp"
#include "VelmoraKit/signing/MiniPDF.hpp"
#include "VelmoraMCP/MCPServer.hpp"

#include <gtest/gtest.h>

#include <filesystem>

namespace velmora::mcp {
namespace {

namespace fs = std::filesystem;

// These three objects are a complete document: catalog, page tree and one page of 200 by 200
// points with no /Contents, so nothing but the signature is under test.
Bytes onePage() {
    velmora::test::MiniPDF pdf;
    pdf.objects = {{1, "<</Type/Catalog/Pages 2 0 R>>"},
                   {2, "<</Type/Pages/Kids[3 0 R]/Count 1>>"},
                   {3, "<</Type/Page/Parent 2 0 R/MediaBox[0 0 200 200]>>"}};
    return bytesOf(pdf.build());
}

// Each call builds its own server with `folder` as the single root, so nothing carries over
// between the two files checked. The rootId in the request must equal the key used in `roots`.
JSON verify(const fs::path& folder, const std::string& name) {
    MCPServer::Roots roots;
    roots["docs"] = std::make_shared<const TrustedRoot>(folder.string(), false);
    const MCPServer server(roots, nullptr, nullptr);
    const JSON call = {
        {"jsonrpc", "2.0"},
        {"id", 1},
        {"method", "tools/call"},
        {"params",
         {{"name", "verify_document"},
          {"arguments", {{"input", {{"rootId", "docs"}, {"relativePath", name}}}}},
          {"_meta",
           {{metadataKey("protocolVersion"), "2026-07-28"}, {metadataKey("clientCapabilities"), JSON::object()}}}}}};
    const std::string line = call.dump();
    const auto reply = server.handle(Bytes(line.begin(), line.end()));
    return JSON::parse(reply->begin(), reply->end())["result"]["structuredContent"]["data"];
}

TEST(MCPLibrarySigned, OwnSignaturesReadAsValid) {
    // Has to run before pades::sign, because it puts the loopback authority's address into the
    // KAVRO_TSA_URL environment variable.
    pades::useFixtureTSA();
    const velmora::test::TempDir dir;
    const auto outcome = pades::sign(dir, onePage());
    ASSERT_TRUE(outcome.signedPDF) << outcome.refusal;
    const Bytes& signedPDF = *outcome.signedPDF;
    velmora::test::writeFile(dir / "signed.pdf", signedPDF);
    Bytes changed = signedPDF;
    // The 26 appended bytes lie after the last signed range and change no signed byte, so the
    // signed digest still matches. The "invalid" expected below therefore rests on the signature
    // no longer reaching the end of the file.
    append(changed, bytesOf("\n% appended after signing\n"));
    velmora::test::writeFile(dir / "changed.pdf", changed);

    EXPECT_EQ(verify(dir.path(), "signed.pdf")["status"], "valid");
    const std::string pdfsig = velmora::test::run({"pdfsig", (dir / "signed.pdf").string()}).out;
    EXPECT_NE(pdfsig.find("Signature is Valid."), std::string::npos) << pdfsig;
    // For a partly covered file pdfsig prints "Not total document signed"; its lower-case t keeps
    // this search from matching it.
    EXPECT_NE(pdfsig.find("Total document signed"), std::string::npos) << pdfsig;
    EXPECT_EQ(verify(dir.path(), "changed.pdf")["status"], "invalid");
}

}  // namespace
}  // namespace velmora::mcp
