// The bridge's verification routes in process. PDFs of its folder signed by poppler's signer (an NSS
// database with the test holder's key, or with a self-signed certificate), unsigned, changed after
// signing, or refused by the folder: every answer is pdfsig's verdict on the same file. XAdES from
// xmlsec1, detached and enveloping: every answer is xmlsec1's.
#include "VerifyBench.hpp"

#include "Integration/bridge/VerificationClient.hpp"
#include "VelmoraKit/signing/XAdESPeers.hpp"
#include "bridge/VelmoraServer.hpp"

#include <sys/stat.h>

using namespace velmora;
using namespace velmora::verifybench;

namespace {

class BridgeVerificationRoutes : public ::testing::Test {
protected:
    void SetUp() override {
        folder = dir / "folder";
        fs::create_directory(folder);
        server = VelmoraServer::create(BridgeOriginPolicy::fromPropertiesText("origin=https://portal.test\n"),
                                       std::nullopt, VelmoraServer::defaultHTTPPort, VelmoraServer::defaultHTTPSPort,
                                       true, false, std::nullopt);
        server->fileFolder = folder;
    }
    void TearDown() override { server->stop(); }

    fs::path place(const std::string& name, const Bytes& bytes) {
        test::writeFile(folder / name, bytes);
        return folder / name;
    }

    // The route's answer on the file, which must be pdfsig's and the expected one.
    void expectVerdict(const std::string& name, bool expected) {
        SCOPED_TRACE(name);
        const bridgetest::Verdict verdict = bridgetest::verify(*server, bridgetest::pdfRequest(name));
        EXPECT_EQ(verdict.status, 200);
        EXPECT_EQ(verdict.contentType, "application/xml");
        EXPECT_EQ(verdict.body, bridgetest::pdfAnswer(expected));
        EXPECT_EQ(bridgetest::pdfsigAccepts(folder / name), expected);
    }

    TempDir dir;
    fs::path folder;
    std::shared_ptr<VelmoraServer> server;
};

Signer selfSigned(const TempDir& dir) {
    const Signer signer{dir / "self.pem", dir / "self.key.pem", {}};
    test::runChecked({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", signer.key.string(),
                      "-out", signer.cert.string(), "-subj", "/CN=Self Signed Holder", "-days", "30"});
    return signer;
}

TEST_F(BridgeVerificationRoutes, AgreesWithPdfsig) {
    const Bytes holder = popplerSigned(dir, nssDatabase(dir, testHolder(), "holder-db"), "holder");
    const Bytes self = popplerSigned(dir, nssDatabase(dir, selfSigned(dir), "self-db"), "self");
    place("holder.pdf", holder);
    place("self.pdf", self);
    place("tampered.pdf", bridgetest::tampered(holder));
    place("unsigned.pdf", test::readFile(dir / "holder-plain.pdf"));
    Bytes appended = holder;
    const std::string update = "\n1 0 obj\n<< /Changed true >>\nendobj\n%%EOF\n";
    appended.insert(appended.end(), update.begin(), update.end());
    place("appended.pdf", appended);

    // The build does not trust the self-signed signer's chain; the answer is still true.
    EXPECT_FALSE(Validator::validatePDF(self).front().chainTrusted);
    const struct {
        const char* name;
        bool valid;
    } cases[] = {
        {"holder.pdf", true},    {"self.pdf", true},      {"tampered.pdf", false},
        {"unsigned.pdf", false}, {"appended.pdf", false},
    };
    for (const auto& c : cases) expectVerdict(c.name, c.valid);
}

TEST_F(BridgeVerificationRoutes, BothPathsAnswerUnderOnePollPrefixAndReadTheirElements) {
    place("a.pdf", popplerSigned(dir, nssDatabase(dir, testHolder(), "db"), "a"));
    for (const char* target : {"/sign/pdf/verify", "/verify/pdf"}) {
        SCOPED_TRACE(target);
        const auto verdict = bridgetest::verify(*server, bridgetest::pdfRequest("a.pdf"), target);
        EXPECT_EQ(verdict.location.rfind("http://127.0.0.1:18480/sign/pdf/verify/", 0), 0u) << verdict.location;
        EXPECT_EQ(verdict.body, bridgetest::pdfAnswer(true));
    }
    // Without signedFile the originalFile element names the PDF; signedFile wins when both are there.
    EXPECT_EQ(bridgetest::verify(*server, "<m><originalFile>a.pdf</originalFile></m>").body,
              bridgetest::pdfAnswer(true));
    EXPECT_EQ(
        bridgetest::verify(*server, "<m><originalFile>a.pdf</originalFile><signedFile>none.pdf</signedFile></m>").body,
        bridgetest::pdfAnswer(false));
    // An absolute path beneath the folder is read like a relative one.
    EXPECT_EQ(bridgetest::verify(*server, bridgetest::pdfRequest((folder / "a.pdf").string())).body,
              bridgetest::pdfAnswer(true));
}

// Whatever the folder refuses, or cannot be read, is answered false and never as a failed session;
// a device or a FIFO is not read at all, so the answer comes at once.
TEST_F(BridgeVerificationRoutes, RefusedPathsAreFalseNeverAnError) {
    const Bytes signedPDF = popplerSigned(dir, nssDatabase(dir, testHolder(), "db"), "outside");
    ASSERT_TRUE(bridgetest::pdfsigAccepts(dir / "outside.pdf"));
    place("a.pdf", signedPDF);
    fs::create_symlink(folder / "a.pdf", folder / "link.pdf");
    fs::create_directory(folder / "sub");
    fs::create_directory_symlink(folder / "sub", folder / "linked-sub");
    place("sub/b.pdf", signedPDF);
    ASSERT_EQ(::mkfifo((folder / "pipe.pdf").c_str(), 0600), 0);
    for (const std::string& body : {
             std::string(""),
             bridgetest::pdfRequest(""),
             bridgetest::pdfRequest("/dev/zero"),
             bridgetest::pdfRequest((dir / "outside.pdf").string()),
             bridgetest::pdfRequest("../outside.pdf"),
             bridgetest::pdfRequest("sub/../../outside.pdf"),
             bridgetest::pdfRequest("link.pdf"),
             bridgetest::pdfRequest("linked-sub/b.pdf"),
             bridgetest::pdfRequest("pipe.pdf"),
             bridgetest::pdfRequest("sub"),
             bridgetest::pdfRequest("missing.pdf"),
         }) {
        SCOPED_TRACE(body);
        const auto verdict = bridgetest::verify(*server, body);
        EXPECT_EQ(verdict.status, 200);
        EXPECT_EQ(verdict.body, bridgetest::pdfAnswer(false));
    }
    // The same file beneath the folder, not through a link, verifies.
    EXPECT_EQ(bridgetest::verify(*server, bridgetest::pdfRequest("sub/b.pdf")).body, bridgetest::pdfAnswer(true));
}

// Without a folder every path is refused, and so answered false.
TEST_F(BridgeVerificationRoutes, NoFolderIsFalse) {
    place("a.pdf", popplerSigned(dir, nssDatabase(dir, testHolder(), "db"), "a"));
    server->fileFolder.reset();
    EXPECT_EQ(bridgetest::verify(*server, bridgetest::pdfRequest((folder / "a.pdf").string())).body,
              bridgetest::pdfAnswer(false));
}

std::string fileRequest(const std::string& signature, const std::vector<std::string>& files) {
    std::string body = "<verifySignedFileRequestModel>";
    for (const auto& file : files) body += "<signedFiles>" + xmlEscaped(file) + "</signedFiles>";
    return body + "<signature>" + xmlEscaped(signature) + "</signature></verifySignedFileRequestModel>";
}

std::string fileAnswer(bool valid) {
    return std::string("<verifySignedFileResponseModel><valid>") + (valid ? "true" : "false") +
           "</valid></verifySignedFileResponseModel>";
}

// XAdES from xmlsec1 with the test holder's key, detached over files of the folder and enveloping:
// the file route answers as xmlsec1 --verify does on the same files, and by the last file of a name.
TEST_F(BridgeVerificationRoutes, XAdESAgreesWithXmlsec1) {
    bridgetest::LogCapture log;
    fs::create_directory(folder / "other");
    test::writeText(folder / "a.txt", "first");
    test::writeText(folder / "other" / "a.txt", "not the signed one");
    test::writeText(folder / "b.txt", "second");
    const std::string a = (folder / "a.txt").string(), b = (folder / "b.txt").string();
    test::writeFile(folder / "detached.xml",
                    test::xades::xmlsecSigned(dir, {"--file", "a.txt=" + a, "--file", "b.txt=" + b}, "d.xml"));
    test::writeFile(folder / "enveloping.xml", test::xades::xmlsecSigned(dir, {"--enveloped", a}, "e.xml"));
    ASSERT_TRUE(test::xades::xmlsec1Verify(dir, test::readFile(folder / "detached.xml"), {{"a.txt", a}, {"b.txt", b}})
                    .verified);
    ASSERT_TRUE(test::xades::xmlsec1Verify(dir, test::readFile(folder / "enveloping.xml")).verified);
    // One base64 character of the enveloped content changed.
    std::string changed = test::readText(folder / "enveloping.xml");
    const std::size_t content = changed.find('>', changed.find("Id=\"FileObject-")) + 1;
    changed[content] = changed[content] == 'A' ? 'B' : 'A';
    test::writeText(folder / "tampered.xml", changed);
    const auto tamperedVerdict = test::xades::xmlsec1Verify(dir, test::readFile(folder / "tampered.xml"));
    EXPECT_FALSE(tamperedVerdict.verified);

    const struct {
        std::string body;
        bool valid;
    } cases[] = {
        {fileRequest("detached.xml", {"a.txt", "b.txt"}), true},
        {fileRequest("enveloping.xml", {}), true},
        {fileRequest("tampered.xml", {}), false},
        {fileRequest("detached.xml", {"a.txt"}), false},                          // a detached file left out
        {fileRequest("detached.xml", {"a.txt", "b.txt", "other/a.txt"}), false},  // the later a.txt counts
        {fileRequest("detached.xml", {"other/a.txt", "a.txt", "b.txt"}), true},
        {fileRequest("detached.xml", {"a.txt", "b.txt", "other/missing/a.txt"}), false},  // unreadable: none
        {fileRequest("/dev/zero", {}), false},
        {"", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        const auto verdict = bridgetest::verify(*server, c.body, "/sign/file/verify");
        EXPECT_EQ(verdict.location.rfind("http://127.0.0.1:18480/sign/file/verify/", 0), 0u) << verdict.location;
        EXPECT_EQ(verdict.status, 200);
        EXPECT_EQ(verdict.contentType, "application/xml");
        EXPECT_EQ(verdict.body, fileAnswer(c.valid));
    }
    EXPECT_TRUE(log.contains("[VFY-REQ] signedFiles=[\"a.txt\",\"b.txt\"] sig=detached.xml"));
    EXPECT_TRUE(log.contains("[VFY] cannot read sig at /dev/zero"));
}

}  // namespace
