// GET /certificates with the card in a reader of the pcscd bench: the certificateModel entries, read
// back by openssl, in process and through orlenda server; and the desktop client's PDF route with
// curl against orlenda server.
#include "Bench.hpp"
#include "BridgeBench.hpp"

#include "../../VelmoraKit/bridge/BridgeTestSupport.hpp"
#include "Integration/pades/PadesBench.hpp"
#include "core/Base64.hpp"

#include <nlohmann/json.hpp>

using namespace velmora;
using namespace velmora::bridgebench;

namespace {

const std::filesystem::path kHolder = std::filesystem::path(VELMORA_TEST_PKI_DIR) / "holder.der";

// Lowercased so that the exact comparison with certificateId does not depend on the case test::hex
// writes. The cast to unsigned char matters because tolower is undefined for negative char values.
std::string sha1Hex(const Bytes& der) {
    std::string hex = test::hex(sha1(der));
    for (auto& c : hex) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return hex;
}

// The subject openssl reads from the entry's base64.
std::string opensslSubject(const std::string& base64) {
    test::TempDir dir;
    // Text that is not base64 records a failure here and goes on with an empty file, so the empty
    // optional is never dereferenced.
    const auto der = base64Decode(base64);
    EXPECT_TRUE(der.has_value());
    test::writeFile(dir / "c.der", der.value_or(Bytes{}));
    return test::runChecked({"openssl", "x509", "-inform", "DER", "-in", (dir / "c.der").string(), "-noout", "-subject",
                             "-nameopt", "RFC2253"})
        .out;
}

class BridgeCard : public bench::PcscTest {
protected:
    // The origin written here must equal the Origin header the test sends. The file lies in the
    // fixture's folder, so it outlives a host started inside the test body.
    std::string policyFile() {
        test::writeText(dir / "origins.properties", "origin=https://portal.test\n");
        return (dir / "origins.properties").string();
    }
    test::TempDir dir;
};

}  // namespace

// The test host embeds the server as a host application does; it lists the card in a reader.
TEST_F(BridgeCard, TheCardInAReaderIsListed) {
    Background host({BRIDGEHOST_PATH, "--policy", policyFile()});
    // The host reports its ports in this line, so the test reads the port from it and sends no
    // request before it appears.
    const auto ready = host.waitForLine("ready ");
    ASSERT_TRUE(ready);
    const std::uint16_t port = readyPorts(*ready).first;
    // Each call is a new request, which lets the test compare two listings. Parsing runs with
    // exceptions off, so a malformed body yields a discarded value instead of throwing inside the
    // lambda.
    const auto list = [&] {
        const auto r =
            curl({"-H", "Origin: https://portal.test", "http://127.0.0.1:" + std::to_string(port) + "/certificates"});
        EXPECT_EQ(statusOf(r.out), 200) << r.out << r.err;
        // The closing CRLF is part of the search, so a longer origin that merely starts with the
        // allowed one does not match.
        EXPECT_NE(r.out.find("Access-Control-Allow-Origin: https://portal.test\r\n"), std::string::npos);
        return nlohmann::json::parse(bodyOf(r.out), nullptr, false);
    };
    const auto first = list();
    ASSERT_EQ(first["certificateModel"].size(), 1u) << first.dump();
    const auto& entry = first["certificateModel"][0];
    const Bytes holder = test::readFile(kHolder);
    // Pins the entry's shape: a member added or dropped fails here even if the values checked
    // below are right.
    EXPECT_EQ(entry.size(), 12u);
    EXPECT_EQ(entry["certificateId"], sha1Hex(holder));
    EXPECT_EQ(entry["providerId"], "libbit4xpki.dylib-0");
    EXPECT_EQ(entry["policy"], "1.2.498.3.32.1.1");
    EXPECT_EQ(entry["certificateAuthority"], false);
    EXPECT_EQ(entry["trusted"], true);
    EXPECT_EQ(entry["verified"], 0);
    EXPECT_EQ(entry["privateKeyPresent"], true);
    EXPECT_EQ(base64Decode(entry["certificateBase64"].get<std::string>()), holder);
    const std::string subject = opensslSubject(entry["certificateBase64"]);
    EXPECT_NE(subject.find("ANA TESTOVA"), std::string::npos) << subject;
    // The label ends in four lowercase hex digits, and certificateName is built from what precedes
    // them. A label "ABCD0f3a" has the suffix "0f3a" and needs the name "ABCD (null)
    // (1.2.498.3.32.1.1)". The length is asserted first because size() - 4 would wrap around on a
    // shorter label and make substr throw.
    const std::string label = entry["label"];
    ASSERT_GE(label.size(), 4u);
    EXPECT_EQ(label.substr(label.size() - 4).find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(entry["certificateName"], label.substr(0, label.size() - 4) + " (null) (1.2.498.3.32.1.1)");

    // Across listings the certificateId must stay the same while the label changes, so only the id
    // can be used to recognise a certificate again.
    const auto second = list();
    EXPECT_EQ(second["certificateModel"][0]["certificateId"], entry["certificateId"]);
    EXPECT_NE(second["certificateModel"][0]["label"], entry["label"]) << "a fresh label each time (almost surely)";
}

TEST_F(BridgeCard, OrlendaServerListsTheCardToCurl) {
    const std::uint16_t port = freePort();
    Background server({ORLENDA_PATH, "server", std::to_string(port), std::to_string(freePort())},
                      {{"KAVRO_TLS_P12", std::nullopt}, {"KAVRO_BRIDGE_HOST", std::nullopt}});
    // A request sent before this line could reach a port that is not open yet.
    ASSERT_TRUE(server.waitForLine("Ctrl+C"));
    const auto r = curl(
        {"-H", "Origin: https://portal.gov.example", "http://127.0.0.1:" + std::to_string(port) + "/certificates"});
    ASSERT_EQ(statusOf(r.out), 200) << r.out;
    const auto model = nlohmann::json::parse(bodyOf(r.out))["certificateModel"];
    ASSERT_EQ(model.size(), 1u);
    EXPECT_NE(opensslSubject(model[0]["certificateBase64"]).find("ANA TESTOVA"), std::string::npos);
    // Searched in the raw body, since parsing turns "\/" into "/" and would hide the escape.
    EXPECT_EQ(bodyOf(r.out).find("\\/"), std::string::npos) << "no escaped solidus in the base64";
}

// The desktop client's way, with curl and the marker: orlenda server signs a PDF of its bridge folder
// (KAVRO_BRIDGE_FOLDER) into a new file beside it, in the JSON and the XML form of the request.
TEST_F(BridgeCard, OrlendaServerSignsAPDFOfTheBridgeFolderForCurl) {
    // Only `folder` is given to the server; the files for making and checking PDFs go to
    // `scratch`.
    test::TempDir folder, scratch;
    const Bytes pdf = pades::ghostscriptPDF(scratch);
    test::writeFile(folder / "in.pdf", pdf);
    // The file may end in a line break, which must not become part of the URL in the environment.
    std::string tsa = test::readText(pades::stateDir() / "tsa.url");
    while (!tsa.empty() && (tsa.back() == '\n' || tsa.back() == '\r')) tsa.pop_back();
    const std::uint16_t port = freePort();
    Background server({ORLENDA_PATH, "server", std::to_string(port), std::to_string(freePort())},
                      {{"KAVRO_TLS_P12", std::nullopt},
                       {"KAVRO_BRIDGE_HOST", std::nullopt},
                       {"KAVRO_PIN", std::nullopt},
                       {"KAVRO_TSA_URL", tsa},
                       {"KAVRO_BRIDGE_FOLDER", folder.path().string()}});
    ASSERT_TRUE(server.waitForLine("Ctrl+C"));
    const std::string base = "http://127.0.0.1:" + std::to_string(port);
    // Signing takes two requests: the POST answers 201 with a Location, and a GET of that address
    // returns the result. The GET is sent once, without a retry, so it has to answer 200 with the
    // finished result.
    const auto signPDF = [&](const std::string& body, const std::string& contentType) {
        const auto created = curl({"-H", "velmora: " + kMarker, "-H", "Content-Type: " + contentType, "--data-binary",
                                   body, base + "/sign/pdf"});
        EXPECT_EQ(statusOf(created.out), 201) << created.out;
        const auto at = created.out.find("Location: ");
        if (at == std::string::npos) return std::string();
        // "Location: " is 10 characters long. With the header at 100 and its CRLF at 150, the
        // address starts at 110 and is 40 characters long.
        std::string location = created.out.substr(at + 10, created.out.find("\r\n", at) - at - 10);
        const auto polled = curl({"-H", "velmora: " + kMarker, location});
        EXPECT_EQ(statusOf(polled.out), 200) << polled.out;
        return bodyOf(polled.out);
    };
    const std::string pin = VELMORA_TEST_CARD_PIN;
    // The raw string stops just after the quote that opens the PIN's value, and the last piece
    // closes the quote and the object. Without a signedFile the result's name comes from the
    // source: in.pdf gives in-signed.pdf.
    EXPECT_EQ(signPDF(R"({"originalFile":"in.pdf","pin":")" + pin + "\"}", "application/json"),
              R"({"path":"in-signed.pdf"})");
    pades::expectAccepted(scratch, pdf, test::readFile(folder / "in-signed.pdf"), 1);
    // Here the request names its output, so the second result does not meet the first one's file.
    EXPECT_EQ(signPDF("<signPdfRequest><originalFile>in.pdf</originalFile><signedFile>xml.pdf</signedFile><pin>" + pin +
                          "</pin></signPdfRequest>",
                      "application/xml"),
              R"({"path":"xml.pdf"})");
    pades::expectAccepted(scratch, pdf, test::readFile(folder / "xml.pdf"), 1);
    // The source must stay byte for byte the same through both jobs; had the first overwritten it,
    // the second would have started from an already signed file.
    EXPECT_EQ(test::readFile(folder / "in.pdf"), pdf);
}
