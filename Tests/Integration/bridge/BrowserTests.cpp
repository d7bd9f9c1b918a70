// The bridge in a real browser: Debian's Chromium, driven by the test kit's driver (written apart
// from the server, used through its README only), loads pages from public-looking HTTPS origins
// that call orlenda server across origins, with the software card in a reader of the pcscd bench.
#include "Bench.hpp"
#include "BridgeBench.hpp"
#include "Integration/pades/PadesBench.hpp"

#include <nlohmann/json.hpp>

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

    DriverRun drive(const std::vector<std::string>& scenarios, const std::map<std::string, std::string>& env = {}) {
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
                                         out.path().string()};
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
