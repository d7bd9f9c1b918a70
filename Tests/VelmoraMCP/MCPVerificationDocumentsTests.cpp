// Verdicts on documents signed by `openssl cms -sign`, agreeing with pdfsig and `openssl cms -verify`:
// valid, unconfirmed (a signer outside the built-in chain), invalid (a flipped byte; an update after
// signing), no recognised signature, and the 64-signature limit.
#include "MCPTestSupport.hpp"
#include "Support/TestSupport.hpp"
#include "VelmoraMCP/MCPServer.hpp"

#include <gtest/gtest.h>

#include <filesystem>

namespace velmora::mcp {
namespace {

namespace fs = std::filesystem;
using test::frame;
using test::request;
using velmora::test::run;

struct Documents {
    velmora::test::TempDir dir;
    Documents() {
        velmora::test::runChecked({"python3", velmora::test::fixture("mcp/make_documents.py").string(),
                                   VELMORA_TEST_PKI_DIR, dir.path().string()});
    }
    fs::path operator/(const std::string& name) const { return dir / name; }
};

// The structured content of verify_document on the named file.
JSON verify(const Documents& documents, const std::string& name) {
    MCPServer::Roots roots;
    roots["docs"] = std::make_shared<const TrustedRoot>(documents.dir.path().string(), false);
    const MCPServer server(roots, nullptr, nullptr);
    const auto reply = server.handle(frame(
        request(1, "tools/call",
                {{"name", "verify_document"}, {"arguments", {{"input", {{"rootId", "docs"}, {"relativePath", name}}}}}})
            .dump()));
    return JSON::parse(reply->begin(), reply->end())["result"]["structuredContent"];
}

// pdfsig's lines for the first signature: its validation and whether the whole document is signed.
std::string pdfsig(const fs::path& file) { return run({"pdfsig", file.string()}).out; }

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// `openssl cms -verify` over the first signature's byte ranges: against the test PKI's root, or
// (chain false) checking the signature alone.
bool opensslVerifies(const fs::path& file, bool chain) {
    const Bytes pdf = velmora::test::readFile(file);
    const std::string text(pdf.begin(), pdf.end());
    const std::size_t range = text.find("/ByteRange [") + 12;
    std::size_t values[4];
    std::size_t at = range;
    for (std::size_t& v : values) {
        std::size_t used = 0;
        v = std::stoul(text.substr(at, 32), &used);
        at += used;
    }
    const std::size_t lt = text.find("/Contents <", range) + 11;
    const velmora::test::TempDir work;
    Bytes content(pdf.begin() + static_cast<long>(values[0]), pdf.begin() + static_cast<long>(values[0] + values[1]));
    content.insert(content.end(), pdf.begin() + static_cast<long>(values[2]),
                   pdf.begin() + static_cast<long>(values[2] + values[3]));
    velmora::test::writeFile(work / "content", content);
    velmora::test::writeFile(work / "cms", velmora::test::unhex(text.substr(lt, text.find('>', lt) - lt)));
    std::vector<std::string> command = {"openssl",  "cms",
                                        "-verify",  "-binary",
                                        "-inform",  "DER",
                                        "-in",      (work / "cms").string(),
                                        "-content", (work / "content").string(),
                                        "-out",     "/dev/null",
                                        "-purpose", "any"};
    if (chain) {
        command.insert(command.end(), {"-CAfile", std::string(VELMORA_TEST_PKI_DIR) + "/root-ca.pem"});
    } else {
        command.push_back("-noverify");
    }
    return run(command).exitCode == 0;
}

TEST(MCPVerificationDocuments, VerdictsAgreeWithPdfsigAndOpenSSL) {
    const Documents documents;

    const JSON signedData = verify(documents, "signed.pdf")["data"];
    EXPECT_EQ(signedData["status"], "valid") << signedData.dump();
    EXPECT_TRUE(contains(pdfsig(documents / "signed.pdf"), "Signature is Valid."));
    EXPECT_TRUE(contains(pdfsig(documents / "signed.pdf"), "Total document signed"));
    EXPECT_TRUE(opensslVerifies(documents / "signed.pdf", true));

    const JSON unknown = verify(documents, "unknown-signer.pdf")["data"];
    EXPECT_EQ(unknown["status"], "unconfirmed") << unknown.dump();
    EXPECT_EQ(unknown["signatures"][0]["signatureValid"], true);
    EXPECT_EQ(unknown["signatures"][0]["chainTrusted"], false);
    EXPECT_TRUE(contains(pdfsig(documents / "unknown-signer.pdf"), "Signature is Valid."));
    EXPECT_TRUE(opensslVerifies(documents / "unknown-signer.pdf", false));
    EXPECT_FALSE(opensslVerifies(documents / "unknown-signer.pdf", true));

    const JSON flipped = verify(documents, "flipped.pdf")["data"];
    EXPECT_EQ(flipped["status"], "invalid") << flipped.dump();
    EXPECT_EQ(flipped["signatures"][0]["contentIntact"], false);
    EXPECT_TRUE(contains(pdfsig(documents / "flipped.pdf"), "Digest Mismatch."));
    EXPECT_FALSE(opensslVerifies(documents / "flipped.pdf", false));

    // Signed bytes intact, but the file as it is now was not signed.
    const JSON appended = verify(documents, "appended.pdf")["data"];
    EXPECT_EQ(appended["status"], "invalid") << appended.dump();
    EXPECT_EQ(appended["signatures"][0]["contentIntact"], true);
    EXPECT_EQ(appended["signatures"][0]["signatureValid"], true);
    EXPECT_TRUE(contains(pdfsig(documents / "appended.pdf"), "Not total document signed"));
    EXPECT_TRUE(opensslVerifies(documents / "appended.pdf", true));

    const JSON unsigned_ = verify(documents, "unsigned.pdf")["data"];
    EXPECT_EQ(unsigned_["status"], "no_recognized_signature");
    EXPECT_EQ(unsigned_["signatureCount"], 0);
    EXPECT_TRUE(contains(pdfsig(documents / "unsigned.pdf"), "does not contain any signatures"));

    EXPECT_EQ(verify(documents, "signatures-64.pdf")["data"]["signatureCount"], 64);
    EXPECT_EQ(verify(documents, "signatures-65.pdf")["error"]["code"], "LIMIT_EXCEEDED");
}

}  // namespace
}  // namespace velmora::mcp
