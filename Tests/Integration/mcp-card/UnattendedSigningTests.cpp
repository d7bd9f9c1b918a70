// Unattended signing end to end: orlenda-mcp as a process (and through the SDK) on real pcscd, the
// software card and the bench's time-stamping authority. The card is pinned by its certificate, the
// PIN comes from the environment, the real secret-tool or a fake tool that holds the worker; the
// output, the marker and the card's own log show what happened.
#include "CardBench.hpp"
#include "McpChild.hpp"
#include "McpRequests.hpp"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <regex>
#include <thread>

namespace velmora::mcp {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using orlenda_mcp::test::McpChild;
using velmora::test::ScopedEnv;
using velmora::test::TempDir;

const std::string program = ORLENDA_MCP_PATH;
constexpr const char* markerName = ".unattended-signing-lock";

std::string lowerHex(const Bytes& bytes) {
    std::string text = hexString(bytes);
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

std::string line(const json& id, const std::string& method) { return orlenda_mcp::test::request(id, method) + "\n"; }

std::string signCall(const json& id) {
    const json arguments = {{"input", {{"rootId", "docs"}, {"relativePath", "contract.pdf"}}}, {"format", "PAdES-T"}};
    return orlenda_mcp::test::call(id, "sign_document", arguments) + "\n";
}

std::string cancelNotice(const json& id) {
    return json{{"jsonrpc", "2.0"}, {"method", "notifications/cancelled"}, {"params", {{"requestId", id}}}}.dump() +
           "\n";
}

// The failure code of a tool reply, or "completed" with the data kept.
std::string outcome(const std::string& reply, json* data = nullptr) {
    const json parsed = json::parse(reply);
    const json& content = parsed.at("result").at("structuredContent");
    if (content.at("ok") == true) {
        if (data != nullptr) *data = content.at("data");
        return content.at("data").at("state");
    }
    return content.at("error").at("code");
}

// A PIN tool that waits for the test: it says it started, then waits for the release file (never
// longer than the server's own deadline for it) and prints the PIN.
struct HeldPINTool {
    fs::path path, started, release;
    explicit HeldPINTool(const fs::path& folder)
        : path(folder / "held-secret-tool"), started(folder / "tool-started"), release(folder / "tool-release") {
        fs::create_directories(folder);
        test::writeText(path, "#!/bin/sh\n: > '" + started.string() + "'\ni=0\nwhile [ ! -e '" + release.string() +
                                  "' ] && [ $i -lt 1250 ]; do sleep 0.02; i=$((i + 1)); done\nprintf '" +
                                  cardbench::kPIN + "\\n'\n");
        ::chmod(path.c_str(), 0755);
    }
    ~HeldPINTool() { letGo(); }
    ::testing::AssertionResult waitUntilStarted() const {
        if (bench::waitUntil([&] { return fs::exists(started); })) return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << "the PIN tool never started";
    }
    void letGo() const { test::writeText(release, ""); }
};

class UnattendedSigning : public cardbench::CardSigningTest {
protected:
    TempDir dir;
    fs::path docs = dir / "docs", out = dir / "out";
    Bytes input;
    std::string pinned = lowerHex(sha256(test::readFile(cardbench::pki("holder.der"))));

    void SetUp() override {
        CardSigningTest::SetUp();
        fs::create_directories(docs);
        fs::create_directory(out);
        ::chmod(out.c_str(), 0700);
        input = pades::ghostscriptPDF(dir);
        test::writeFile(docs / "contract.pdf", input);
    }

    std::vector<std::string> arguments(const std::string& source, const std::string& certificate = {}) const {
        return {program,
                "--root",
                "docs=" + docs.string(),
                "--allow-unattended-signing",
                "--signing-certificate-sha256",
                certificate.empty() ? pinned : certificate,
                "--signing-output-directory",
                out.string(),
                "--pin-source",
                source};
    }
    std::vector<std::string> outputNames() const {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(out)) names.push_back(e.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }
    bool marker() const { return fs::exists(out / markerName); }
    // The server with its PIN from a tool that waits for the test.
    std::vector<std::string> heldArguments(const HeldPINTool& tool) const {
        std::vector<std::string> argv = arguments("secret-service:orlenda:holder");
        argv.insert(argv.end(), {"--secret-tool-executable", tool.path.string()});
        return argv;
    }
    // VERIFY and INTERNAL AUTHENTICATE commands the card has received since the test began.
    int verifies() const { return plainCount("00200003"); }
    int signatures() const { return plainCount("00880000"); }

    // One sign_document call in a fresh process with the PIN in its environment.
    std::string signOnce(const char* pin, const std::string& certificate = {}) {
        ScopedEnv env("ORLENDA_PIN", pin);
        McpChild child(arguments("env:ORLENDA_PIN", certificate));
        child.send(signCall(1));
        const std::string result = outcome(child.line());
        child.closeInput();
        EXPECT_EQ(child.wait(), 0);
        return result;
    }
};

TEST_F(UnattendedSigning, EndToEndThroughTheSDKWithThePINInItsEnvironment) {
    const fs::path status = dir / "status";
    test::ProcessOptions options;
    options.env = {{"UNATTENDED_OUTPUT", out.string()},         {"UNATTENDED_FINGERPRINT", pinned},
                   {"UNATTENDED_PIN", cardbench::kPIN},         {"KAVRO_TSA_URL", cardbench::tsaURL()},
                   {"KAVRO_SM_MASTER", VELMORA_TEST_SM_MASTER}, {"KAVRO_SM_HOST_SERIAL", VELMORA_TEST_SM_HOST_SERIAL}};
    const auto sdk = test::run(
        {"node", std::string(MCP_PEERS_DIR) + "/unattended.mjs", program, docs.string(), status.string()}, options);
    ASSERT_EQ(sdk.exitCode, 0) << sdk.out << sdk.err;
    std::string last = sdk.out.substr(0, sdk.out.size() - 1);
    last = last.substr(last.rfind('\n') == std::string::npos ? 0 : last.rfind('\n') + 1);
    const json result = json::parse(last);

    const std::vector<std::string> names = outputNames();
    ASSERT_EQ(names.size(), 1u) << "one new file, no marker";
    EXPECT_TRUE(
        std::regex_match(names[0], std::regex("[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}\\.pdf")))
        << names[0];
    EXPECT_EQ(result, (json{{"state", "completed"},
                            {"inputSHA256", hexString(sha256(input))},
                            {"outputSHA256", result["outputSHA256"]},
                            {"output", {{"rootId", "unattended-output"}, {"relativePath", names[0]}}}}));
    const fs::path signedFile = out / names[0];
    struct stat st {};
    ASSERT_EQ(::stat(signedFile.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u) << "under umask 0277 too";
    const auto sum = test::runChecked({"sha256sum", signedFile.string()});
    EXPECT_EQ(sum.out.substr(0, 64), lowerHex(bytesFromHex(result["outputSHA256"].get<std::string>())));

    const Bytes output = test::readFile(signedFile);
    pades::expectAccepted(dir, input, output, 1);  // pdfsig, openssl cms -verify and ts -verify
    const auto qpdf = test::run({"qpdf", "--check", signedFile.string()});
    EXPECT_EQ(qpdf.exitCode, 0) << qpdf.out << qpdf.err;
    EXPECT_EQ(verifies(), 1);
    EXPECT_EQ(signatures(), 1);
}

TEST_F(UnattendedSigning, AWrongPINStopsSigningHereAndInEveryLaterProcess) {
    {
        ScopedEnv env("ORLENDA_PIN", "000000");
        McpChild child(arguments("env:ORLENDA_PIN"));
        child.send(signCall(1));
        EXPECT_EQ(outcome(child.line()), "PIN_INCORRECT");
        child.send(signCall(2));
        EXPECT_EQ(outcome(child.line()), "SIGNING_DISABLED");
        child.closeInput();
        EXPECT_EQ(child.wait(), 0);
    }
    EXPECT_EQ(outputNames(), std::vector<std::string>{markerName});
    EXPECT_EQ(card0.secureStatus().at("pin").at("remaining"), 2);
    EXPECT_EQ(verifies(), 1) << "the latch sends nothing more";

    EXPECT_EQ(signOnce(cardbench::kPIN.c_str()), "SIGNING_DISABLED") << "a new process meets the marker";
    EXPECT_EQ(verifies(), 1);
    EXPECT_EQ(outputNames(), std::vector<std::string>{markerName});

    // The operator's way back: remove the marker.
    fs::remove(out / markerName);
    EXPECT_EQ(signOnce(cardbench::kPIN.c_str()), "completed");
    EXPECT_EQ(outputNames().size(), 1u);
    EXPECT_FALSE(marker());
}

TEST_F(UnattendedSigning, ABlockedPIN) {
    card0.setPINRemaining(0);
    EXPECT_EQ(signOnce(cardbench::kPIN.c_str()), "PIN_BLOCKED");
    EXPECT_EQ(outputNames(), std::vector<std::string>{markerName});
    EXPECT_EQ(signatures(), 0);
}

TEST_F(UnattendedSigning, OnlyTheOnePinnedCardIsAskedForItsPIN) {
    const std::string other = lowerHex(sha256(test::readFile(cardbench::pki("holder-enc.der"))));
    EXPECT_EQ(signOnce(cardbench::kPIN.c_str(), other), "NO_CARD");
    // Two cards holding the pinned certificate: which one is meant is not known.
    card1.insert();
    ASSERT_TRUE(bench::waitForCard(bench::kReader1));
    EXPECT_EQ(signOnce(cardbench::kPIN.c_str()), "NO_CARD");
    // No VERIFY reached either card.
    for (const auto* card : {&card0, &card1})
        for (const std::string& command : card->plainCommands()) EXPECT_NE(command.rfind("00200003", 0), 0u);
    EXPECT_EQ(card1.secureStatus().at("pin").at("remaining"), 3);
    EXPECT_TRUE(outputNames().empty());
}

TEST_F(UnattendedSigning, AnUnsetPINVariableLatchesNothing) {
    ScopedEnv env("ORLENDA_PIN", nullptr);
    McpChild child(arguments("env:ORLENDA_PIN"));
    for (int id = 1; id <= 2; ++id) {
        child.send(signCall(id));
        EXPECT_EQ(outcome(child.line()), "CREDENTIAL_UNAVAILABLE");
    }
    child.closeInput();
    EXPECT_EQ(child.wait(), 0);
    EXPECT_TRUE(outputNames().empty());
    EXPECT_EQ(verifies(), 0);
}

TEST_F(UnattendedSigning, TheRealSecretToolYieldsThePIN) {
    for (const char* tool : {"/usr/bin/secret-tool", "/usr/bin/gnome-keyring-daemon", "/usr/bin/dbus-run-session"})
        if (::access(tool, X_OK) != 0) GTEST_SKIP() << tool << " is not installed";
    // A session bus of its own, a keyring in a home of its own, unlocked; the secret stored, then the
    // server started in that session.
    ScopedEnv home("HOME", dir.path().c_str());
    ScopedEnv dataHome("XDG_DATA_HOME", (dir / "data").c_str());
    ScopedEnv secret("STORED_PIN", cardbench::kPIN.c_str());
    std::vector<std::string> argv = {
        "dbus-run-session",
        "--",
        "/bin/sh",
        "-c",
        "eval \"$(printf unlock | gnome-keyring-daemon --unlock --components=secrets)\" >/dev/null 2>&1; "
        "printf %s \"$STORED_PIN\" | secret-tool store --label=orlenda service orlenda account holder || exit 9; "
        "unset STORED_PIN; exec \"$@\"",
        "sh"};
    for (const std::string& a : arguments("secret-service:orlenda:holder")) argv.push_back(a);
    McpChild child(argv);
    child.send(signCall(1));
    json data;
    EXPECT_EQ(outcome(child.line(), &data), "completed") << child.errors();
    child.closeInput();
    EXPECT_EQ(child.wait(), 0);
    EXPECT_EQ(outputNames(), std::vector<std::string>{data["output"]["relativePath"].get<std::string>()});
    EXPECT_EQ(verifies(), 1);
}

TEST_F(UnattendedSigning, NoOtherProgramReachesTheCardDuringASigning) {
    // The VERIFY waits on the card: the signing holds its connection meanwhile.
    card0.addFault("delay:4@0C20");
    ScopedEnv env("ORLENDA_PIN", cardbench::kPIN.c_str());
    McpChild child(arguments("env:ORLENDA_PIN"));
    child.send(signCall(1));
    // The second mutual authentication is the signing's own (the first was the card listing's).
    ASSERT_TRUE(bench::waitUntil([&] {
        int n = 0;
        for (const Bytes& apdu : card0.receivedAPDUs())
            if (apdu.size() > 2 && apdu[0] == 0x00 && apdu[1] == 0x82) ++n;
        return n >= 2;
    }));
    test::ProcessOptions script;
    script.input = "00 A4 00 0C 02 3F 00\n";
    const auto scriptor = test::run({"scriptor", "-r", bench::kReader0}, script);
    EXPECT_NE(scriptor.exitCode, 0) << scriptor.out << scriptor.err;
    EXPECT_NE((scriptor.out + scriptor.err).find("Sharing violation"), std::string::npos)
        << scriptor.out << scriptor.err;
    EXPECT_EQ(outcome(child.line()), "completed");
    child.closeInput();
    EXPECT_EQ(child.wait(), 0);
    EXPECT_EQ(signatures(), 1);
}

TEST_F(UnattendedSigning, ACardChangedAfterTheListingLeavesTheMarker) {
    HeldPINTool tool(dir.path());
    McpChild child(heldArguments(tool));
    child.send(signCall(1));
    ASSERT_TRUE(tool.waitUntilStarted());
    card0.setFile("GENERIC/0001", test::readFile(cardbench::pki("holder-enc.der")));
    tool.letGo();
    EXPECT_EQ(outcome(child.line()), "CARD_CHANGED");
    child.send(signCall(2));
    EXPECT_EQ(outcome(child.line()), "SIGNING_DISABLED");
    child.closeInput();
    EXPECT_EQ(child.wait(), 0);
    EXPECT_EQ(outputNames(), std::vector<std::string>{markerName});
    EXPECT_EQ(verifies(), 0);
}

// The request loop while a signing holds the worker in its PIN tool: the ids "1" and 1 side by side,
// a cancelled queued request, a cancelled running one, a notice for an id not in flight.
TEST_F(UnattendedSigning, TheRequestQueueWhileTheWorkerIsHeld) {
    HeldPINTool tool(dir.path());
    McpChild child(heldArguments(tool));
    child.send(signCall(1));
    ASSERT_TRUE(tool.waitUntilStarted());
    child.send(line("1", "ping"));
    child.send(line(2, "ping"));
    child.send(cancelNotice(2));
    child.send(cancelNotice(99));
    child.send(cancelNotice(1));
    tool.letGo();
    EXPECT_EQ(json::parse(child.line())["id"], "1") << "the signing's reply is never written";
    child.send(line(3, "ping"));
    EXPECT_EQ(json::parse(child.line())["id"], 3) << "the cancelled queued ping was skipped";
    child.closeInput();
    EXPECT_EQ(child.wait(), 0);
    EXPECT_EQ(child.restOfOutput(), "");
    // The running signing was not interrupted.
    EXPECT_EQ(outputNames().size(), 1u);
    EXPECT_FALSE(marker());
    EXPECT_EQ(signatures(), 1);
}

TEST_F(UnattendedSigning, NineInFlightOrARepeatedIdEndTheProcess) {
    for (const bool repeated : {false, true}) {
        HeldPINTool tool(dir / (repeated ? "repeated" : "nine"));
        McpChild child(heldArguments(tool));
        child.send(signCall(1));
        ASSERT_TRUE(tool.waitUntilStarted());
        if (repeated) {
            child.send(line(1, "ping"));
        } else {
            for (int id = 2; id <= 9; ++id) child.send(line(id, "ping"));
        }
        EXPECT_EQ(child.wait(), 1);
        EXPECT_EQ(child.errors(), "error: MCP request queue limit reached.\n");
        EXPECT_EQ(child.restOfOutput(), "");
        tool.letGo();
    }
    EXPECT_TRUE(outputNames().empty()) << "the signing never began: no marker";
}

TEST_F(UnattendedSigning, TheWatchdogEndsASigningHeldPastItsTime) {
    // The card takes longer over the signature than the 120 seconds a signing request may run.
    card0.addFault("delay:150@0C88");
    ScopedEnv env("ORLENDA_PIN", cardbench::kPIN.c_str());
    const auto start = std::chrono::steady_clock::now();
    McpChild child(arguments("env:ORLENDA_PIN"));
    child.send(signCall(1));
    EXPECT_EQ(child.wait(), 128 + SIGALRM);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, std::chrono::seconds(119));
    EXPECT_LT(took, std::chrono::seconds(140));
    EXPECT_EQ(child.restOfOutput(), "") << "no reply";
    EXPECT_EQ(outputNames(), std::vector<std::string>{markerName});
    // Taking the card out ends its wait.
    card0.remove();
    EXPECT_TRUE(bench::waitForNoCard(bench::kReader0));
}

}  // namespace
}  // namespace velmora::mcp
