// The bridge in a real browser: Debian's Chromium, driven by the test kit's driver (written apart
// from the server, used through its README only), loads pages from public-looking HTTPS origins
// that call orlenda server across origins, with the software card in a reader of the pcscd bench.
#include "Bench.hpp"
#include "BridgeBench.hpp"
#include "Integration/pades/PadesBench.hpp"
#include "VelmoraKit/signing/XAdESPeers.hpp"

#include <nlohmann/json.hpp>

#include <signal.h>
#include <unistd.h>

#include <regex>
#include <sstream>

using namespace velmora;
using namespace velmora::bridgebench;

namespace {

const std::string kPageOrigin = "https://portal.gov.example";  // in the compiled-in origin list
const std::string kStranger = "https://stranger.invalid";

std::filesystem::path kit(const std::string& file) { return test::fixture("bridgeclient/" + file); }

// Why the browser cannot run here, or nothing.
std::optional<std::string> browserMissing() {
    const char* modules = std::getenv("BRIDGEKIT_NODE_MODULES");
    if (!modules || !std::filesystem::exists(std::filesystem::path(modules) / "playwright-core" / "package.json"))
        return "playwright-core is not installed (bridgeclient.npm)";
    if (test::run({"sh", "-c", "command -v chromium && command -v node"}).exitCode != 0)
        return "chromium or node is missing";
    return std::nullopt;
}

struct DriverRun {
    int exitCode = -1;
    std::map<std::string, nlohmann::json> scenarios;
    std::string output;
};

class BrowserBridge : public bench::PcscTest {
protected:
    void SetUp() override {
        bench::PcscTest::SetUp();
        if (const auto missing = browserMissing()) GTEST_SKIP() << *missing;
    }

    // orlenda server on free ports with the test identity and the portal host name.
    std::unique_ptr<Background> startServer(std::map<std::string, std::optional<std::string>> env = {}) {
        http_ = freePort();
        https_ = freePort();
        env.emplace("KAVRO_TLS_P12", identity("localhost.p12").string());
        env.emplace("KAVRO_TLS_P12_PASSWORD", kPassword);
        env.emplace("KAVRO_BRIDGE_HOST", kPortalHost);
        env.emplace("KAVRO_TSA_URL", tsaURL());
        auto server = std::make_unique<Background>(
            std::vector<std::string>{ORLENDA_PATH, "server", std::to_string(http_), std::to_string(https_)}, env);
        EXPECT_TRUE(server->waitForLine("Ctrl+C")) << server->errors();
        return server;
    }

    // The driver's scenarios; its outputs go to `into` (the test's folder by default).
    DriverRun drive(const std::vector<std::string>& scenarios, const std::map<std::string, std::string>& env = {},
                    const std::optional<std::filesystem::path>& into = std::nullopt) {
        std::vector<std::string> argv = {"node",
                                         kit("driver.js").string(),
                                         "--http-port",
                                         std::to_string(http_),
                                         "--https-port",
                                         std::to_string(https_),
                                         "--portal-host",
                                         kPortalHost,
                                         "--page-origin",
                                         kPageOrigin,
                                         "--stranger-origin",
                                         kStranger,
                                         "--out",
                                         into.value_or(out.path()).string()};
        argv.insert(argv.end(), scenarios.begin(), scenarios.end());
        test::ProcessOptions options;
        options.env["BRIDGE_PIN"] = std::nullopt;
        for (const auto& [name, value] : env) options.env[name] = value;
        const auto r = test::run(argv, options);
        DriverRun run;
        run.exitCode = r.exitCode;
        run.output = r.out + r.err;
        std::istringstream lines(r.out);
        std::string line;
        while (std::getline(lines, line)) {
            const auto verdict = nlohmann::json::parse(line, nullptr, false);
            if (verdict.is_object() && verdict.contains("scenario")) run.scenarios[verdict["scenario"]] = verdict;
        }
        return run;
    }

    // Why the driver could not serve its pages, when that is what stopped it.
    static std::optional<std::string> pagesNotServed(const DriverRun& run) {
        const auto setup = run.scenarios.find("setup");
        if (setup == run.scenarios.end()) return std::nullopt;
        const std::string error = setup->second.value("error", "");
        const auto at = error.find("could not listen on");
        if (at == std::string::npos) return std::nullopt;
        return error.substr(at, error.find('\n', at) - at);
    }

    static void expectPassed(const DriverRun& run, const std::vector<std::string>& scenarios) {
        for (const auto& name : scenarios) {
            const auto it = run.scenarios.find(name);
            ASSERT_NE(it, run.scenarios.end()) << name << " did not run\n" << run.output;
            EXPECT_TRUE(it->second.value("pass", false)) << it->second.dump(1);
        }
        EXPECT_EQ(run.exitCode, 0) << run.output;
    }

    static std::string tsaURL() {
        std::string url = test::readText(pades::stateDir() / "tsa.url");
        while (!url.empty() && (url.back() == '\n' || url.back() == '\r')) url.pop_back();
        return url;
    }
    // VERIFY commands the card received since its log was cleared.
    int verifyCommands() const {
        int n = 0;
        for (const auto& c : card0.plainCommands())
            if (c.rfind("0020", 0) == 0) ++n;
        return n;
    }

    test::TempDir out;
    std::uint16_t http_ = 0, https_ = 0;
};

}  // namespace

// An allowed page greets the bridge and lists the card; a stranger's page is refused without CORS
// lines; the page can neither send the desktop client's marker nor, from a rebound name, pass the
// Host check.
TEST_F(BrowserBridge, AllowedPageListsTheCardAndStrangersStopAtTheGate) {
    auto server = startServer();
    const std::vector<std::string> scenarios = {"hello", "certificates", "marker", "refused", "lna-denied", "rebind"};
    const DriverRun run = drive(scenarios);
    expectPassed(run, scenarios);

    // The certificate the page received, read by openssl.
    const auto subject = test::runChecked({"openssl", "x509", "-inform", "DER", "-in", (out / "cert-0.der").string(),
                                           "-noout", "-subject", "-nameopt", "RFC2253"});
    EXPECT_NE(subject.out.find("ANA TESTOVA"), std::string::npos) << subject.out;
    EXPECT_EQ(test::readFile(out / "cert-0.der"),
              test::readFile(std::filesystem::path(VELMORA_TEST_PKI_DIR) / "holder.der"));
    const std::string log = server->output();
    EXPECT_NE(log.find("[DENY] origin " + kStranger), std::string::npos) << log;
    EXPECT_NE(log.find("[DENY] host rebind.test:" + std::to_string(http_)), std::string::npos) << log;
}

// The page sends a PDF with the card's PIN and gets it back signed: the bytes sent, then an
// incremental update that pdfsig, qpdf and openssl accept. A job without a PIN fails before the card
// with its text readable in the error header; two pages share one session's answer; a PIN session
// kept by the first signature signs the second without a PIN.
TEST_F(BrowserBridge, APageHasAPDFSignedWithTheCardsPIN) {
    auto server = startServer();
    const Bytes input = pades::ghostscriptPDF(out);
    test::writeFile(out / "input.pdf", input);
    const std::vector<std::string> scenarios = {"sign-data", "headers", "two-pages", "pin-session"};
    const DriverRun run =
        drive(scenarios, {{"BRIDGE_PIN", VELMORA_TEST_CARD_PIN}, {"BRIDGE_DATA", (out / "input.pdf").string()}});
    expectPassed(run, scenarios);
    const Bytes output = test::readFile(out / "sign-data.pdf");
    pades::expectAccepted(out, input, output, 1);
}

// orlenda server sets no consent callback, so it never signs with the environment's PIN: it says
// so at start, and a page without a PIN fails at the PIN's length check with nothing sent to the card.
TEST_F(BrowserBridge, TheEnvironmentsPINIsNeverUsedForAPage) {
    auto server = startServer({{"KAVRO_PIN", VELMORA_TEST_CARD_PIN}});
    EXPECT_NE(server->errors().find("KAVRO_PIN is set but the bridge does not use it"), std::string::npos)
        << server->errors();
    card0.clearLog();
    const DriverRun run =
        drive({"sign-data"}, {{"BRIDGE_EXPECT_SIGN_ERROR", "Signing failed: PIN must be 4-8 characters"}});
    expectPassed(run, {"sign-data"});
    EXPECT_EQ(verifyCommands(), 0);
}

namespace {

// The URIs of the signature's references that point outside the document.
std::vector<std::string> outsideReferences(const std::string& xml) {
    static const std::regex reference(R"(<(?:ds:)?Reference\b[^>]*\bURI="([^"#][^"]*)\")");
    std::vector<std::string> uris;
    for (auto it = std::sregex_iterator(xml.begin(), xml.end(), reference); it != std::sregex_iterator(); ++it)
        uris.push_back((*it)[1]);
    return uris;
}

}  // namespace

// The page sends XML data with the data route's XAdES members and the card's PIN; the signature it
// gets back verifies with xmlsec1: the default (XAdES-T, enveloping, SHA-256), a detached BES whose
// reference xmlsec1 is given the data for (and a changed copy fails), and an enveloping BES over SHA-1.
TEST_F(BrowserBridge, APageHasXMLDataSignedAsXAdES) {
    const std::string kSHA256 = "http://www.w3.org/2001/04/xmlenc#sha256";
    const std::string kSHA1 = "http://www.w3.org/2000/09/xmldsig#sha1";
    const std::string kRSASHA256 = "http://www.w3.org/2001/04/xmldsig-more#rsa-sha256";
    const std::string kRSASHA1 = "http://www.w3.org/2000/09/xmldsig#rsa-sha1";
    auto server = startServer();
    const std::string act =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<act nr=\"7\"><party>Ana Testova</party></act>\n";
    test::writeText(out / "act.xml", act);
    const std::string actBase64 = test::runChecked({"base64", "-w0", (out / "act.xml").string()}).out;
    test::writeText(out / "changed.xml", std::regex_replace(act, std::regex("7"), "8"));

    struct Case {
        std::string name;
        std::map<std::string, std::string> members;  // driver settings beyond the data and the PIN
        bool detached, timestamp;
        std::string digest, signatureMethod;
    } cases[] = {
        {"default", {{"BRIDGE_CONTENT_TYPE", "xml"}}, false, true, kSHA256, kRSASHA256},
        {"BES detached",
         {{"BRIDGE_CONTENT_TYPE", "application/xml"},
          {"BRIDGE_SIGN_FORMAT", "XAdES-BES"},
          {"BRIDGE_SIGNATURE_TYPE", "Detached"}},
         true,
         false,
         kSHA256,
         kRSASHA256},
        {"BES SHA-1",
         {{"BRIDGE_CONTENT_TYPE", "xml"}, {"BRIDGE_SIGN_FORMAT", "XAdES-BES"}, {"BRIDGE_ALGORITHM", "SHA-1"}},
         false,
         false,
         kSHA1,
         kRSASHA1},
    };
    int index = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::filesystem::path into = out / ("case-" + std::to_string(index++));
        auto env = c.members;
        env["BRIDGE_PIN"] = VELMORA_TEST_CARD_PIN;
        env["BRIDGE_DATA"] = (out / "act.xml").string();
        const DriverRun run = drive({"sign-data"}, env, into);
        expectPassed(run, {"sign-data"});
        const std::filesystem::path signature = into / "sign-data.xml";
        ASSERT_TRUE(std::filesystem::exists(signature)) << run.output;
        const std::string xml = test::readText(signature);

        EXPECT_NE(xml.find("<ds:DigestMethod Algorithm=\"" + c.digest + "\""), std::string::npos) << xml;
        EXPECT_NE(xml.find("<ds:SignatureMethod Algorithm=\"" + c.signatureMethod + "\""), std::string::npos) << xml;
        EXPECT_EQ(xml.find("EncapsulatedTimeStamp") != std::string::npos, c.timestamp);
        // The data travels inside an enveloping signature only (as XML or in base64).
        std::string compact;
        for (const char ch : xml)
            if (ch != '\n' && ch != '\r') compact += ch;
        const bool carried =
            xml.find("<party>Ana Testova</party>") != std::string::npos || compact.find(actBase64) != std::string::npos;
        EXPECT_EQ(carried, !c.detached) << xml;
        const auto uris = outsideReferences(xml);
        if (!c.detached) {
            EXPECT_EQ(uris, std::vector<std::string>{});
            const auto verdict = test::xades::xmlsec1Verify(out, test::readFile(signature));
            EXPECT_TRUE(verdict.verified) << verdict.output;
            continue;
        }
        ASSERT_EQ(uris.size(), 1u) << xml;
        // The job signs the bytes it wrote to its temporary file, and the reference names that file.
        EXPECT_TRUE(
            std::regex_match(uris[0], std::regex(R"(file:/vma-xades-[0-9A-F]{8}(-[0-9A-F]{4}){3}-[0-9A-F]{12}\.xml)")))
            << uris[0];
        const std::string name = uris[0].substr(std::string("file:/").size());
        const auto verdict = test::xades::xmlsec1Verify(out, test::readFile(signature), {{name, out / "act.xml"}});
        EXPECT_TRUE(verdict.verified) << uris[0] << "\n" << verdict.output;
        const auto changed = test::xades::xmlsec1Verify(out, test::readFile(signature), {{name, out / "changed.xml"}});
        EXPECT_FALSE(changed.verified) << "a changed copy of the data verified";
    }
}

// The whole road as a portal's user takes it: orlenda server with its compiled-in example origin
// list, the software card, a test folder and the right PIN in KAVRO_PIN; the pages served at the
// exact origin on 127.0.0.1 port 443, public to the browser, calling the HTTPS listener by the
// portal name. The page lists the card and has a PDF signed with its own PIN; without a PIN the
// environment's is not used; a page outside the list and a rebound Host are refused; the server
// ends on SIGTERM to its process id.
TEST_F(BrowserBridge, EndToEndFromAPageOnPort443) {
    if (::geteuid() != 0) GTEST_SKIP() << "port 443 needs root";
    // Bound as the page server binds it: connections of an earlier run in TIME_WAIT do not count.
    if (portTaken(443, true)) GTEST_SKIP() << "port 443 is in use on 127.0.0.1";
    test::TempDir folder;
    auto server = startServer({{"KAVRO_PIN", VELMORA_TEST_CARD_PIN}, {"KAVRO_BRIDGE_FOLDER", folder.path().string()}});
    EXPECT_NE(server->errors().find("KAVRO_PIN is set but the bridge does not use it"), std::string::npos)
        << server->errors();
    const Bytes input = pades::ghostscriptPDF(out);
    test::writeFile(out / "input.pdf", input);

    const std::vector<std::string> scenarios = {"certificates", "sign-data", "refused", "lna-denied", "rebind"};
    const DriverRun run = drive(scenarios, {{"BRIDGE_PIN", VELMORA_TEST_CARD_PIN},
                                            {"BRIDGE_DATA", (out / "input.pdf").string()},
                                            {"BRIDGE_PAGE_PORT", "443"}});
    if (const auto reason = pagesNotServed(run)) GTEST_SKIP() << *reason;
    expectPassed(run, scenarios);
    // The browser itself fetched the pages of the allowed and the refused origin from port 443.
    for (const std::string name : {"certificates", "sign-data", "refused"})
        EXPECT_EQ(run.scenarios.at(name).value("servedFrom", nlohmann::json()),
                  nlohmann::json::array({"127.0.0.1:443"}))
            << name;
    EXPECT_EQ(test::readFile(out / "cert-0.der"),
              test::readFile(std::filesystem::path(VELMORA_TEST_PKI_DIR) / "holder.der"));
    const std::string location = run.scenarios.at("sign-data").value("location", "");
    EXPECT_EQ(location.rfind("https://" + kPortalHost + ":" + std::to_string(https_) + "/sign/data/PKCS11/", 0), 0u)
        << location;
    pades::expectAccepted(out, input, test::readFile(out / "sign-data.pdf"), 1);

    card0.clearLog();
    const auto without =
        drive({"sign-data"},
              {{"BRIDGE_EXPECT_SIGN_ERROR", "Signing failed: PIN must be 4-8 characters"}, {"BRIDGE_PAGE_PORT", "443"}},
              out / "without-pin");
    expectPassed(without, {"sign-data"});
    EXPECT_EQ(verifyCommands(), 0);

    const std::string log = server->output();
    EXPECT_NE(log.find("[DENY] origin " + kStranger), std::string::npos) << log;
    EXPECT_NE(log.find("[DENY] host rebind.test:" + std::to_string(http_)), std::string::npos) << log;
    EXPECT_TRUE(std::filesystem::is_empty(folder.path())) << "the data route wrote into the folder";
    // The HTTPS listener too refuses a rebound name, even with an allowed Origin.
    const std::string rebound = "rebind.test:" + std::to_string(https_);
    const auto answer = curl({"-k", "--resolve", rebound + ":127.0.0.1", "-H", "Origin: " + kPageOrigin,
                              "https://" + rebound + "/certificates"});
    EXPECT_EQ(statusOf(answer.out), 403) << answer.out << answer.err;
    EXPECT_EQ(bodyOf(answer.out), "{\"error\":\"host not allowed\"}");

    ASSERT_EQ(::kill(server->pid(), SIGTERM), 0);
    const auto ended = server->wait();
    ASSERT_TRUE(ended) << "orlenda server did not end on SIGTERM";
    std::cout << "orlenda server ended with status " << *ended << "\n";
    EXPECT_FALSE(portTaken(https_, true)) << "the HTTPS port is still held";
    EXPECT_FALSE(portTaken(http_, true)) << "the HTTP port is still held";
}
