// The desktop client's road through the real orlenda server: the bridge test kit's native client
// (Tests/Fixtures/bridgeclient/client.py, written apart from the server) and curl, with the client
// marker, have files of the bridge folder signed on the software card in a reader of the pcscd bench,
// time-stamped by the bench's TSA and referenced to its OCSP responder. xmlsec1, xmllint, openssl ts,
// openssl ocsp and pdfsig judge every output; the bridge's verification routes must agree with them;
// a rebound Host is refused; and the server is stopped by its process id.
#include "Bench.hpp"
#include "BridgeBench.hpp"
#include "VerificationClient.hpp"

#include "Integration/pades/PadesBench.hpp"
#include "VelmoraKit/signing/XAdESPeers.hpp"
#include "core/Base64.hpp"

#include <nlohmann/json.hpp>
#include <sys/stat.h>

#include <algorithm>
#include <memory>

using namespace velmora;
using namespace velmora::bridgebench;
namespace fs = std::filesystem;

namespace {

const std::string kPIN = VELMORA_TEST_CARD_PIN;

std::string firstLine(const fs::path& file) {
    std::string text = test::readText(file);
    return text.substr(0, text.find_first_of("\r\n"));
}

// The numbered request log of a loopback peer of the card bench.
std::vector<fs::path> peerLog(const std::string& peer, const std::string& extension) {
    std::vector<fs::path> files;
    const fs::path folder = pades::stateDir() / (peer + ".requests");
    if (fs::exists(folder))
        for (const auto& e : fs::directory_iterator(folder))
            if (e.path().extension() == extension) files.push_back(e.path());
    std::sort(files.begin(), files.end());
    return files;
}

// orlenda server on a free HTTP port, the folder as its bridge folder, the bench's TSA and OCSP
// responder, no PIN in its environment and no TLS identity.
std::unique_ptr<Background> startServer(const fs::path& folder, std::uint16_t port) {
    auto server = std::make_unique<Background>(
        std::vector<std::string>{ORLENDA_PATH, "server", std::to_string(port), std::to_string(freePort())},
        std::map<std::string, std::optional<std::string>>{
            {"KAVRO_TLS_P12", std::nullopt},
            {"KAVRO_BRIDGE_HOST", std::nullopt},
            {"KAVRO_PIN", std::nullopt},
            {"KAVRO_TSA_URL", firstLine(pades::stateDir() / "tsa.url")},
            {"KAVRO_OCSP_URL", firstLine(pades::stateDir() / "bridge-ocsp.url")},
            {"KAVRO_BRIDGE_FOLDER", folder.string()},
            {"TZ", "UTC"}});
    EXPECT_TRUE(server->waitForLine("Ctrl+C")) << server->errors();
    return server;
}

struct ClientRun {
    int exitCode = -1;
    nlohmann::json out;  // the client's one JSON object
};

// The native client through its command line, the PIN (when given) in its environment.
ClientRun client(std::uint16_t port, const std::vector<std::string>& arguments,
                 const std::optional<std::string>& pin = std::nullopt) {
    std::vector<std::string> argv = {"/usr/bin/python3", test::fixture("bridgeclient/client.py").string(), "--port",
                                     std::to_string(port)};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    test::ProcessOptions options;
    options.env["BRIDGE_PIN"] = pin;
    const auto r = test::run(argv, options);
    ClientRun run{r.exitCode, nlohmann::json::parse(r.out, nullptr, false)};
    EXPECT_TRUE(run.out.is_object()) << r.out << r.err;
    return run;
}

struct Polled {
    int status = 0;
    std::string contentType;
    std::string body;
};

// curl with the marker: the POST, then a GET of its Location, both answers as they came.
Polled curlSession(std::uint16_t port, const std::string& path, const std::string& body,
                   const std::string& contentType) {
    const auto created = curl({"-H", "velmora: " + kMarker, "-H", "Content-Type: " + contentType, "--data-binary", body,
                               "http://127.0.0.1:" + std::to_string(port) + path});
    EXPECT_EQ(statusOf(created.out), 201) << created.out;
    const auto at = created.out.find("Location: ");
    if (at == std::string::npos) return {};
    const std::string location = created.out.substr(at + 10, created.out.find("\r\n", at) - at - 10);
    const auto polled = curl({"--max-time", "120", "-H", "velmora: " + kMarker, location});
    Polled answer{statusOf(polled.out), "", bodyOf(polled.out)};
    const auto type = polled.out.find("Content-Type: ");
    if (type != std::string::npos)
        answer.contentType = polled.out.substr(type + 14, polled.out.find("\r\n", type) - type - 14);
    return answer;
}

// openssl's SHA-256 of the file, in base64 (as a DigestValue writes it).
std::string sha256Base64(const fs::path& file) {
    const auto r = test::runChecked({"openssl", "dgst", "-sha256", "-binary", file.string()});
    return base64Encode(Bytes(r.out.begin(), r.out.end()));
}

bool verdictOf(const ClientRun& run) {
    EXPECT_EQ(run.exitCode, 0) << run.out.dump();
    EXPECT_TRUE(run.out.contains("valid")) << run.out.dump();
    return run.out.value("valid", false);
}

class NativeClient : public bench::PcscTest {
protected:
    int verifies() {
        int n = 0;
        for (const auto& c : card0.plainCommands())
            if (c.rfind("0020", 0) == 0) ++n;
        return n;
    }
    test::TempDir folder, scratch;
};

enum class By { client, curl };

const char* const kSHA1 = "http://www.w3.org/2000/09/xmldsig#rsa-sha1";
const char* const kSHA256 = "http://www.w3.org/2001/04/xmldsig-more#rsa-sha256";

}  // namespace

// POST /sign/file over two files (detached) and one file (enveloping), BES, T and C, SHA-1 and
// SHA-256, in the JSON and the XML form, by the kit's client and by curl, all on one server. Each
// output passes xmlsec1 (detached with --url-map over both files); a T or C one carries a token that
// openssl ts verifies over the SignatureValue; a C one references the OCSP answer the responder gave,
// which openssl reads as "good" for the card holder's certificate; XML answers pass xmllint; and
// the bridge's own file verification says true.
TEST_F(NativeClient, SignsFilesOfTheBridgeFolderInEveryFormatTypeDigestAndForm) {
    const fs::path a = folder / "a.txt", b = folder / "b.txt";
    test::writeText(a, "the first file\n");
    test::writeText(b, "the second file\n");
    const std::uint16_t port = freePort();
    const auto server = startServer(folder.path(), port);
    ASSERT_TRUE(server);

    struct Case {
        std::string format;
        bool enveloping;
        bool sha1;
        std::string form;  // json or xml
        By by;
        std::string destination;  // beneath the folder; empty: derived from the first file
    };
    const Case cases[] = {
        {"XAdES-BES", false, false, "json", By::client, ""},
        {"XAdES-BES", false, true, "xml", By::curl, "bes-detached-sha1.xml"},
        {"XAdES-BES", true, false, "xml", By::client, "bes-enveloping-sha256.xml"},
        {"XAdES-BES", true, true, "json", By::curl, "bes-enveloping-sha1.xml"},
        {"XAdES-T", false, false, "xml", By::curl, "t-detached-sha256.xml"},
        {"XAdES-T", false, true, "json", By::client, "t-detached-sha1.xml"},
        {"XAdES-T", true, false, "json", By::curl, "t-enveloping-sha256.xml"},
        {"XAdES-T", true, true, "xml", By::client, "t-enveloping-sha1.xml"},
        {"XAdES-C", false, false, "xml", By::client, "c-detached-sha256.xml"},
        {"XAdES-C", false, true, "json", By::curl, "c-detached-sha1.xml"},
        {"XAdES-C", true, false, "json", By::client, "c-enveloping-sha256.xml"},
        {"XAdES-C", true, true, "xml", By::curl, "c-enveloping-sha1.xml"},
    };
    const std::string holderSerial = [] {
        const auto r =
            test::runChecked({"openssl", "x509", "-in", test::cms::pki("holder.pem").string(), "-noout", "-serial"});
        return r.out.substr(r.out.find('=') + 1, r.out.find('\n') - r.out.find('=') - 1);
    }();
    for (const Case& c : cases) {
        const std::string what = c.format + (c.enveloping ? " enveloping " : " detached ") +
                                 (c.sha1 ? "SHA-1 " : "SHA-256 ") + c.form + (c.by == By::curl ? " curl" : " client");
        const std::vector<fs::path> files = c.enveloping ? std::vector<fs::path>{a} : std::vector<fs::path>{a, b};
        const fs::path output = c.destination.empty() ? fs::path(a.string() + ".xades") : folder / c.destination;
        const std::string type = c.enveloping ? "embedded" : "Detached", digest = c.sha1 ? "SHA1" : "SHA256";
        const std::size_t stamps = peerLog("tsa", ".req").size(), answers = peerLog("bridge-ocsp", ".resp").size();

        std::string location;
        if (c.by == By::client) {
            std::vector<std::string> arguments = {"sign-file"};
            for (const auto& f : files) arguments.push_back(f.string());
            arguments.insert(arguments.end(),
                             {"--format", c.format, "--type", type, "--algorithm", digest, "--form", c.form});
            if (!c.destination.empty()) arguments.insert(arguments.end(), {"--destination", output.string()});
            const ClientRun run = client(port, arguments, kPIN);
            ASSERT_EQ(run.exitCode, 0) << what << run.out.dump();
            EXPECT_EQ(run.out["result"]["contentType"], "application/" + c.form) << what;
            EXPECT_TRUE(run.out["locationMatchesSession"].get<bool>()) << what;
            location = run.out.value("fileLocation", "");
        } else {
            std::string body;
            if (c.form == "json") {
                nlohmann::json request = {{"signFormat", c.format},
                                          {"type", type},
                                          {"signAlgorithm", digest},
                                          {"pin", kPIN},
                                          {"destinationFile", output.string()}};
                for (const auto& f : files) request["filesToSign"].push_back(f.string());
                body = request.dump();
            } else {
                body = "<signFileRequest>";
                for (const auto& f : files) body += "<filesToSign>" + f.string() + "</filesToSign>";
                body += "<signFormat>" + c.format + "</signFormat><type>" + type + "</type><signAlgorithm>" + digest +
                        "</signAlgorithm><destinationFile>" + output.string() + "</destinationFile><pin>" + kPIN +
                        "</pin></signFileRequest>";
            }
            const Polled answer = curlSession(port, "/sign/file", body, "application/" + c.form);
            ASSERT_EQ(answer.status, 200) << what << answer.body;
            EXPECT_EQ(answer.contentType, "application/" + c.form) << what;
            if (c.form == "json") {
                const auto j = nlohmann::json::parse(answer.body, nullptr, false);
                EXPECT_EQ(j,
                          (nlohmann::json{{"fileLocation", output.string()}, {"signatures", nlohmann::json::array()}}))
                    << what << answer.body;
                location = j.value("fileLocation", "");
            } else {
                EXPECT_EQ(answer.body, "<XadesSignatureModelContainer><fileLocation>" + output.string() +
                                           "</fileLocation><signatures/></XadesSignatureModelContainer>")
                    << what;
                test::writeText(scratch / "answer.xml", answer.body);
                const auto lint = test::run({"xmllint", "--noout", (scratch / "answer.xml").string()});
                EXPECT_EQ(lint.exitCode, 0) << what << lint.out << lint.err;
                location = output.string();
            }
        }
        EXPECT_EQ(location, output.string()) << what;

        ASSERT_TRUE(fs::is_regular_file(output)) << what;
        struct stat info {};
        ASSERT_EQ(::stat(output.c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 0777, 0600u) << what;
        const Bytes xml = test::readFile(output);
        std::map<std::string, fs::path> detached;
        if (!c.enveloping) detached = {{"a.txt", a}, {"b.txt", b}};
        const auto verdict = test::xades::xmlsec1Verify(scratch, xml, detached);
        EXPECT_TRUE(verdict.verified) << what << verdict.output;
        EXPECT_EQ(verdict.referencesOK, c.enveloping ? 2 : 3) << what << verdict.output;

        const auto facts = test::xades::facts(scratch, xml);
        ASSERT_TRUE(facts.is_object()) << what;
        EXPECT_EQ(facts["signatureMethod"], c.sha1 ? kSHA1 : kSHA256) << what;
        EXPECT_EQ(facts["objects"].size(), c.enveloping ? 1u : 0u) << what;
        if (c.format == "XAdES-BES") {
            EXPECT_TRUE(facts["unsigned"].is_null()) << what;
            EXPECT_EQ(peerLog("tsa", ".req").size(), stamps) << what << ": no time-stamp asked";
        } else {
            EXPECT_EQ(peerLog("tsa", ".req").size(), stamps + 1) << what;
            EXPECT_TRUE(test::xades::timeStampVerifies(scratch, facts)) << what;
        }
        const auto logged = peerLog("bridge-ocsp", ".resp");
        if (c.format != "XAdES-C") {
            EXPECT_EQ(logged.size(), answers) << what << ": no OCSP request";
        } else {
            ASSERT_EQ(logged.size(), answers + 1) << what;
            const auto& refs = facts["unsigned"]["ocspRefs"];
            ASSERT_EQ(refs.size(), 1u) << what;
            EXPECT_EQ(refs[0]["digest"], sha256Base64(logged.back())) << what;
            // openssl matches the answer's certificate id against the holder and its issuer.
            const auto read =
                test::run({"openssl", "ocsp", "-respin", logged.back().string(), "-issuer",
                           test::cms::pki("signing-ca.pem").string(), "-cert", test::cms::pki("holder.pem").string(),
                           "-CAfile", test::cms::pki("chain.pem").string(), "-resp_text"});
            EXPECT_EQ(read.exitCode, 0) << what << read.out << read.err;
            EXPECT_NE(read.out.find("holder.pem: good"), std::string::npos) << what << read.out;
            EXPECT_NE(read.out.find("Serial Number: " + holderSerial), std::string::npos) << what << read.out;
            EXPECT_NE(read.err.find("Response verify OK"), std::string::npos) << what << read.err;
        }

        std::vector<std::string> check = {"verify-file", "--signature", output.string()};
        for (const auto& [name, path] : detached) check.push_back(path.string());
        EXPECT_TRUE(verdictOf(client(port, check))) << what;
    }
    EXPECT_EQ(verifies(), static_cast<int>(std::size(cases))) << "one PIN verification per signature";
    EXPECT_EQ(test::readText(a), "the first file\n");
    EXPECT_EQ(test::readText(b), "the second file\n");
}

// A PDF (in the JSON and the XML form) and a XAdES file of the folder signed by the native client
// and verified through the same running server, as pdfsig and xmlsec1 judge them: true; copies with
// one byte changed: false. A rebound Host is refused before anything is read or signed. Then SIGTERM
// to the server's process id ends it: it has no handler and runs until it is stopped, so it dies of
// that signal.
TEST_F(NativeClient, SignsAndVerifiesThroughTheBridgeThenStopsOnSIGTERM) {
    const Bytes pdf = pades::ghostscriptPDF(scratch);
    test::writeFile(folder / "in.pdf", pdf);
    test::writeText(folder / "doc.txt", "a document to sign\n");
    const std::uint16_t port = freePort();
    const auto server = startServer(folder.path(), port);
    ASSERT_TRUE(server);

    const ClientRun signedPDF = client(port, {"sign-pdf", "--original", (folder / "in.pdf").string()}, kPIN);
    ASSERT_EQ(signedPDF.exitCode, 0) << signedPDF.out.dump();
    EXPECT_EQ(signedPDF.out["path"], (folder / "in-signed.pdf").string());
    pades::expectAccepted(scratch, pdf, test::readFile(folder / "in-signed.pdf"), 1);
    const ClientRun signedByXML = client(port,
                                         {"sign-pdf", "--original", (folder / "in.pdf").string(), "--signed",
                                          (folder / "xml.pdf").string(), "--form", "xml"},
                                         kPIN);
    ASSERT_EQ(signedByXML.exitCode, 0) << signedByXML.out.dump();
    EXPECT_EQ(signedByXML.out["path"], (folder / "xml.pdf").string());
    EXPECT_TRUE(bridgetest::pdfsigAccepts(folder / "xml.pdf"));

    const ClientRun signedFile =
        client(port, {"sign-file", (folder / "doc.txt").string(), "--format", "XAdES-T", "--form", "xml"}, kPIN);
    ASSERT_EQ(signedFile.exitCode, 0) << signedFile.out.dump();
    EXPECT_EQ(signedFile.out["fileLocation"], (folder / "doc.txt.xades").string());

    // The copies with one byte changed: inside the PDF's first signed stream, in the detached file
    // (same name, another folder: the verifier finds files by name) and in the signature's SigningTime.
    test::writeFile(folder / "tampered.pdf", bridgetest::tampered(test::readFile(folder / "in-signed.pdf")));
    fs::create_directory(folder / "changed");
    test::writeText(folder / "changed" / "doc.txt", "a document to sigN\n");
    std::string xades = test::readText(folder / "doc.txt.xades");
    const auto time = xades.find("SigningTime>");
    ASSERT_NE(time, std::string::npos);
    xades[time + 12] = xades[time + 12] == '3' ? '4' : '3';
    test::writeText(folder / "tampered.xades", xades);

    const auto xmlsec = [&](const fs::path& signature, const fs::path& detached) {
        return test::xades::xmlsec1Verify(scratch, test::readFile(signature), {{"doc.txt", detached}}).verified;
    };
    struct Check {
        std::vector<std::string> arguments;
        bool independent;  // pdfsig's or xmlsec1's verdict
        bool expected;
    };
    const std::string f = folder.path().string();
    const Check checks[] = {
        {{"verify-pdf", f + "/in-signed.pdf"}, bridgetest::pdfsigAccepts(folder / "in-signed.pdf"), true},
        {{"verify-pdf", f + "/in-signed.pdf", "--route", "/verify/pdf", "--element", "originalFile"},
         bridgetest::pdfsigAccepts(folder / "in-signed.pdf"),
         true},
        {{"verify-pdf", f + "/tampered.pdf"}, bridgetest::pdfsigAccepts(folder / "tampered.pdf"), false},
        {{"verify-file", "--signature", f + "/doc.txt.xades", f + "/doc.txt"},
         xmlsec(folder / "doc.txt.xades", folder / "doc.txt"),
         true},
        {{"verify-file", "--signature", f + "/doc.txt.xades", f + "/changed/doc.txt"},
         xmlsec(folder / "doc.txt.xades", folder / "changed" / "doc.txt"),
         false},
        {{"verify-file", "--signature", f + "/tampered.xades", f + "/doc.txt"},
         xmlsec(folder / "tampered.xades", folder / "doc.txt"),
         false},
    };
    for (const Check& c : checks) {
        std::string what;
        for (const auto& a : c.arguments) what += a + " ";
        EXPECT_EQ(c.independent, c.expected) << what;
        const ClientRun run = client(port, c.arguments);
        EXPECT_EQ(verdictOf(run), c.expected) << what << run.out.dump();
        if (c.arguments[0] == "verify-pdf") {
            const std::string location = run.out["answer"].value("location", "");
            EXPECT_EQ(location.rfind("http://127.0.0.1:" + std::to_string(port) + "/sign/pdf/verify/", 0), 0u)
                << what << location;
        }
    }

    // A page that rebinds its own name to the loopback address: refused, nothing signed or written.
    const int before = verifies();
    const std::string rebound = "rebound.test:" + std::to_string(port);
    for (const auto& arguments : {std::vector<std::string>{"--host-header", rebound, "certificates"},
                                  std::vector<std::string>{"--host-header", rebound, "sign-pdf", "--original",
                                                           f + "/in.pdf", "--signed", f + "/rebound.pdf"}}) {
        const ClientRun run = client(port, arguments, kPIN);
        EXPECT_EQ(run.exitCode, 1);
        const auto& answer = run.out.contains("result") ? run.out["result"] : run.out["answer"];
        EXPECT_EQ(answer["status"], 403) << run.out.dump();
        EXPECT_EQ(answer["body"], (nlohmann::json{{"error", "host not allowed"}})) << run.out.dump();
    }
    EXPECT_FALSE(fs::exists(folder / "rebound.pdf"));
    EXPECT_EQ(verifies(), before);
    EXPECT_EQ(test::readFile(folder / "in.pdf"), pdf);

    ASSERT_EQ(::kill(server->pid(), SIGTERM), 0);
    EXPECT_EQ(server->wait(std::chrono::seconds(10)), 128 + SIGTERM) << "ended by the signal";
    const auto after = curl({"http://127.0.0.1:" + std::to_string(port) + "/hello"});
    EXPECT_EQ(after.exitCode, 7) << "the listener is gone, connections are refused: " << after.out;
    EXPECT_EQ(server->errors().find("error: "), std::string::npos) << server->errors();
}
