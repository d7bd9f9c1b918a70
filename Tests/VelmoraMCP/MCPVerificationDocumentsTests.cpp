// Verdicts on documents signed by `openssl cms -sign`, agreeing with pdfsig and `openssl cms -verify`:
// valid, unconfirmed (a signer outside the built-in chain), invalid (a flipped byte; an update after
// signing), no recognised signature, and the 64-signature limit. XAdES documents signed by xmlsec1
// and by the library's signer, agreeing with xmlsec1 --verify.
#include "MCPTestSupport.hpp"
#include "Support/TestSupport.hpp"
#include "VelmoraKit/signing/XAdESPeers.hpp"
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

// The structured content of verify_document on the named file of the folder, with the folder as
// detached root when asked.
JSON verify(const fs::path& folder, const std::string& name, bool detached = false) {
    MCPServer::Roots roots;
    roots["docs"] = std::make_shared<const TrustedRoot>(folder.string(), false);
    const MCPServer server(roots, nullptr, nullptr);
    JSON arguments = {{"input", {{"rootId", "docs"}, {"relativePath", name}}}};
    if (detached) arguments["detachedRootId"] = "docs";
    const auto reply =
        server.handle(frame(request(1, "tools/call", {{"name", "verify_document"}, {"arguments", arguments}}).dump()));
    return JSON::parse(reply->begin(), reply->end())["result"]["structuredContent"];
}
JSON verify(const Documents& documents, const std::string& name, bool detached = false) {
    return verify(documents.dir.path(), name, detached);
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

// xmlsec1 --verify of a document of the folder: up to the test root, or (chain false) the signature
// and references alone; detached files mapped by name.
bool xmlsecVerifies(const fs::path& file, const std::map<std::string, fs::path>& detached, bool chain) {
    std::vector<std::string> argv = {"xmlsec1", "--verify", "--id-attr:Id",
                                     "http://uri.etsi.org/01903/v1.3.2#:SignedProperties"};
    if (chain) {
        argv.insert(argv.end(), {"--trusted-pem", std::string(VELMORA_TEST_PKI_DIR) + "/root-ca.pem", "--untrusted-pem",
                                 std::string(VELMORA_TEST_PKI_DIR) + "/signing-ca.pem"});
    } else {
        argv.push_back("--insecure");
    }
    for (const auto& [name, path] : detached) argv.insert(argv.end(), {"--url-map:file:/" + name, path.string()});
    argv.push_back(file.string());
    return run(argv).exitCode == 0;
}

TEST(MCPVerificationDocuments, XAdESVerdictsAgreeWithXmlsec1) {
    const Documents documents;
    const fs::path act = documents / "act.txt";
    const fs::path absent = documents / "absent/missing-act.txt";
    struct Case {
        std::string file;
        std::string status;
        std::map<std::string, fs::path> xmlsecFiles;  // what xmlsec1 is given
        bool xmlsecChain, xmlsecSignature;            // its verdict up to the root, and on the signature alone
        std::vector<std::size_t> missing;             // missingDocumentCount per signature
    };
    const Case cases[] = {
        {"xades-enveloping.xml", "valid", {}, true, true, {0}},
        {"xades-detached.xml", "valid", {{"act.txt", act}}, true, true, {0}},
        // A signer outside the built-in chain: the signature holds, the chain does not.
        {"xades-enveloping-unknown.xml", "unconfirmed", {}, false, true, {0}},
        {"xades-enveloping-tampered.xml", "invalid", {}, false, false, {0}},
        {"xades-detached-altered.xml",
         "invalid",
         {{"altered-act.txt", documents / "altered-act.txt"}},
         false,
         false,
         {0}},
        // Not in the root: xmlsec1 cannot decide without the file and accepts the original.
        {"xades-detached-missing.xml", "incomplete", {}, false, false, {1}},
        {"xades-detached-missing.xml", "incomplete", {{"missing-act.txt", absent}}, true, true, {1}},
        {"xades-detached-one-missing.xml",
         "incomplete",
         {{"act.txt", act}, {"missing-act.txt", absent}},
         true,
         true,
         {1}},
        // A missing file does not hide what was supplied and changed: xmlsec1, given every original
        // it can have, rejects both.
        {"xades-detached-missing-changed.xml",
         "invalid",
         {{"changed-act.txt", documents / "changed-act.txt"}, {"missing-act.txt", absent}},
         false,
         false,
         {1}},
        {"xades-detached-missing-time.xml", "invalid", {{"missing-act.txt", absent}}, false, false, {1}},
        // Names a trusted root refuses to open stay missing, whatever they resolve to.
        {"xades-detached-dotdot.xml", "incomplete", {{"absent/../act.txt", act}}, true, true, {1}},
        {"xades-detached-link.xml", "incomplete", {{"linked-act.txt", act}}, true, true, {1}},
        {"no-signature.xml", "no_recognized_signature", {}, false, false, {}},
    };
    for (const Case& c : cases) {
        const JSON data = verify(documents, c.file, true)["data"];
        EXPECT_EQ(data["status"], c.status) << c.file << data.dump();
        ASSERT_EQ(data["signatures"].size(), c.missing.size()) << c.file << data.dump();
        for (std::size_t i = 0; i < c.missing.size(); ++i) {
            EXPECT_EQ(data["signatures"][i]["kind"], "XAdES") << c.file;
            EXPECT_EQ(data["signatures"][i]["missingDocumentCount"], c.missing[i]) << c.file;
        }
        EXPECT_EQ(xmlsecVerifies(documents / c.file, c.xmlsecFiles, true), c.xmlsecChain) << c.file;
        EXPECT_EQ(xmlsecVerifies(documents / c.file, c.xmlsecFiles, false), c.xmlsecSignature) << c.file;
    }
    // Without a detached root nothing is read: present files count as missing too.
    EXPECT_EQ(verify(documents, "xades-detached.xml")["data"]["status"], "incomplete");
    EXPECT_EQ(verify(documents, "xades-enveloping.xml")["data"]["status"], "valid");
    EXPECT_EQ(verify(documents, "xades-33-missing.xml", true)["error"]["code"], "LIMIT_EXCEEDED");
}

// The library's own XAdES signer (the holder's software key, as `orlenda xades` signs with the card):
// detached with its file present, absent or altered, and enveloping.
TEST(MCPVerificationDocuments, OwnXAdESSignaturesAgreeWithXmlsec1) {
    using velmora::test::xades::softwareXAdES;
    using velmora::test::xades::xmlsec1Verify;
    const velmora::test::TempDir dir;
    const fs::path docs = dir / "docs";
    fs::create_directories(docs);
    velmora::test::writeText(docs / "act.txt", "the signed act\n");
    velmora::test::writeFile(docs / "detached.xml", softwareXAdES(dir, {docs / "act.txt"}, XAdESSigner::Format::bes,
                                                                  XAdESSigner::SigType::detached));
    velmora::test::writeFile(docs / "enveloping.xml", softwareXAdES(dir, {docs / "act.txt"}, XAdESSigner::Format::t,
                                                                    XAdESSigner::SigType::enveloping));
    const Bytes detached = velmora::test::readFile(docs / "detached.xml");

    EXPECT_EQ(verify(docs, "detached.xml", true)["data"]["status"], "valid");
    EXPECT_TRUE(xmlsec1Verify(dir, detached, {{"act.txt", docs / "act.txt"}}).verified);
    const JSON enveloping = verify(docs, "enveloping.xml")["data"];
    EXPECT_EQ(enveloping["status"], "valid") << enveloping.dump();
    EXPECT_EQ(enveloping["signatures"][0]["level"], "XAdES-T");
    EXPECT_TRUE(xmlsec1Verify(dir, velmora::test::readFile(docs / "enveloping.xml")).verified);

    velmora::test::writeText(docs / "act.txt", "the signed act, changed\n");
    EXPECT_EQ(verify(docs, "detached.xml", true)["data"]["status"], "invalid");
    EXPECT_FALSE(xmlsec1Verify(dir, detached, {{"act.txt", docs / "act.txt"}}).verified);

    fs::remove(docs / "act.txt");
    const JSON missing = verify(docs, "detached.xml", true)["data"];
    EXPECT_EQ(missing["status"], "incomplete");
    EXPECT_EQ(missing["signatures"][0]["missingDocumentCount"], 1);
    EXPECT_FALSE(xmlsec1Verify(dir, detached).verified);
}

}  // namespace
}  // namespace velmora::mcp
