// The orlenda program run as a process: its routing and exit statuses, and the card commands through
// real pcscd, the software card and the local time-stamping authority.
#include "CardBench.hpp"

#include "VelmoraKit/signing/CraftedPDFs.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <set>

using namespace velmora;
using namespace velmora::cardbench;
using test::lastLine;
using test::ProcessOptions;
using test::ProcessResult;
using test::RefusedPort;

namespace {

ProcessResult orlenda(const std::vector<std::string>& arguments, ProcessOptions options = {}) {
    std::vector<std::string> argv = {ORLENDA_PATH};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    if (!options.env.count("KAVRO_PIN")) options.env["KAVRO_PIN"] = std::nullopt;
    return test::run(argv, options);
}

ProcessOptions withPIN(const std::string& pin) {
    ProcessOptions o;
    o.env["KAVRO_PIN"] = pin;
    return o;
}

std::vector<std::string> listing(const test::TempDir& dir) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path())) names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
}

const std::string kUsageFirstLine = "Usage: orlenda <command> [options]\n";

class Orlenda : public CardSigningTest {};

}  // namespace

// Routing that never reaches a card.
TEST_F(Orlenda, RoutesArgumentsAsDocumented) {
    struct Case {
        std::vector<std::string> arguments;
        int status;
        std::string out;  // expected prefix of standard output ("" = empty)
        std::string err;  // expected standard error ("" = empty)
    };
    const std::string invalidJSON =
        "{\"error\":{\"code\":\"INVALID_ARGUMENT\",\"message\":\"Use orlenda capabilities [--json] [--quiet].\","
        "\"retryable\":false},\"ok\":false,\"schemaVersion\":1}\n";
    const Case cases[] = {
        {{}, 1, kUsageFirstLine, ""},
        {{"--json"}, 1, invalidJSON, "error: Use orlenda capabilities [--json] [--quiet].\n"},
        {{"sign", "a.pdf", "--json"},
         1,
         "{\"error\":{\"code\":\"UNSUPPORTED\",\"message\":\"JSON output is currently supported only for capabilities "
         "and verify.\",\"retryable\":false},\"ok\":false,\"schemaVersion\":1}\n",
         "error: JSON output is currently supported only for capabilities and verify.\n"},
        {{"--reader", "R", "verify", "--json", "f.pdf"},
         1,
         invalidJSON,
         "error: Use orlenda capabilities [--json] [--quiet].\n"},
        {{"capabilities", "extra"}, 1, "", "error: Use orlenda capabilities [--json] [--quiet].\n"},
        {{"help"}, 1, kUsageFirstLine, ""},
        {{"--help"}, 1, kUsageFirstLine, ""},
        {{"version"}, 0, "orlenda (VelmoraKit) \u00B7 crypto: OpenSSL \u00B7 smart cards: PC/SC\n", ""},
        {{"a.pdf", "b.pdf"}, 1, "", "error: input PDF not found at a.pdf\n"},
        {{"sign", "missing.pdf"}, 1, "", "error: input PDF not found at missing.pdf\n"},
        {{"sign"}, 1, kUsageFirstLine, ""},
        // xades needs a format word, an input and an output.
        {{"xades", "in.xml", "out.xml"}, 1, kUsageFirstLine, ""},
        {{"verify", "a.pdf", "docs"}, 1, "", "error: file not found\n"},
        // The file-protection commands come before signing too.
        {{"decrypt", "secret.bin", "out.bin"}, 1, "", "error: Unsupported or damaged encrypted file.\n"},
        // The second --quiet stays as an ordinary word: it is taken for a document to sign.
        {{"--quiet", "--quiet", "cert"}, 1, "", "error: input PDF not found at --quiet\n"},
        {{"cms-for-hash", std::string(62, 'a')}, 1, "", "error: expected 64-char SHA-256 hex\n"},
        {{"cms-for-hash", std::string(66, 'a')}, 1, "", "error: expected 64-char SHA-256 hex\n"},
        // A DigestInfo the card cannot be sent is refused before the card is opened (and a PIN asked).
        {{"sign-hex", "zz"}, 1, "", "error: expected a DigestInfo of 1-255 bytes in hex\n"},
        {{"sign-hex", ""}, 1, "", "error: expected a DigestInfo of 1-255 bytes in hex\n"},
        {{"sign-hex", "3031300"}, 1, "", "error: expected a DigestInfo of 1-255 bytes in hex\n"},
        {{"sign-hex", std::string(512, 'A')}, 1, "", "error: expected a DigestInfo of 1-255 bytes in hex\n"},
    };
    for (const auto& c : cases) {
        std::string line;
        for (const auto& a : c.arguments) line += a + " ";
        const ProcessResult r = orlenda(c.arguments);
        EXPECT_EQ(r.exitCode, c.status) << line << r.out << r.err;
        if (c.out.empty())
            EXPECT_EQ(r.out, "") << line;
        else
            EXPECT_EQ(r.out.substr(0, c.out.size()), c.out) << line;
        EXPECT_EQ(r.err, c.err) << line;
    }
    EXPECT_EQ(card0.plainCommands().size(), 0u) << "no routing case touches the card";
}

// An input name whose output name the file system refuses (over NAME_MAX) fails at once, before any
// card access, and leaves nothing behind; it used to search for a free name forever.
TEST_F(Orlenda, AnOutputNameThatCannotBeMadeFailsAtOnce) {
    test::TempDir dir;
    const auto in = pades::writePDF(dir, std::string(250, 'n') + ".pdf", pades::ghostscriptPDF(dir));
    const std::vector<std::string> before = listing(dir);
    std::vector<std::string> argv = {"timeout", "60", ORLENDA_PATH, "sign", in.string()};
    ProcessOptions options = withPIN(kPIN);
    const ProcessResult r = test::run(argv, options);
    EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
    EXPECT_EQ(r.err.rfind("error: cannot name the output ", 0), 0u) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(listing(dir), before);
    EXPECT_TRUE(card0.receivedAPDUs().empty());
}

// An input that is no regular file is refused at once; a FIFO without a writer used to block the
// program in its open for ever.
TEST_F(Orlenda, SignRefusesAFIFOAsInputWithoutWaitingForAWriter) {
    test::TempDir dir;
    ASSERT_EQ(::mkfifo((dir / "in.pdf").c_str(), 0600), 0);
    const std::vector<std::string> argv = {
        "timeout", "60", ORLENDA_PATH, "sign", (dir / "in.pdf").string(), (dir / "out.pdf").string()};
    const ProcessResult r = test::run(argv, withPIN(kPIN));
    EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
    EXPECT_EQ(r.err, "error: cannot read " + (dir / "in.pdf").string() + ": not a regular file\n");
    EXPECT_EQ(r.out, "");
    EXPECT_FALSE(std::filesystem::exists(dir / "out.pdf"));
    EXPECT_TRUE(card0.receivedAPDUs().empty());
}

// A document the signer refuses ends the command with its reason and status 1; the folder is as it was
// (no output, no hidden temporary file). One crafted document per reason.
TEST_F(Orlenda, ARefusedPDFLeavesTheFolderAsItWas) {
    std::set<std::string> reasons;
    for (const test::CraftedPDF& crafted : test::craftedPDFs()) {
        if (!crafted.refusal || !reasons.insert(*crafted.refusal).second) continue;
        SCOPED_TRACE(crafted.name);
        test::TempDir dir;
        const auto in = pades::writePDF(dir, "in.pdf", bytesOf(crafted.pdf));
        const std::vector<std::string> before = listing(dir);
        const ProcessResult r = orlenda({"sign", in.string()}, withPIN(kPIN));
        EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
        EXPECT_EQ(lastLine(r.err), "error: Signing failed: " + *crafted.refusal + "\n") << r.err;
        EXPECT_EQ(listing(dir), before);
    }
    EXPECT_FALSE(reasons.empty());
}

// The PIN line is read up to 1 KiB: a longer line is no PIN, and no PIN try is spent on it.
TEST_F(Orlenda, APINLineOverOneKiBIsNoPIN) {
    test::TempDir dir;
    const auto in = pades::writePDF(dir, "in.pdf", pades::ghostscriptPDF(dir));
    ProcessOptions options;
    options.input = kPIN + std::string(2048, '0') + "\n";
    const ProcessResult r = orlenda({"--pin-stdin", "sign", in.string(), (dir / "out.pdf").string()}, options);
    EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
    EXPECT_EQ(r.err, "error: no PIN provided\n");
    EXPECT_EQ(plainCount("00200003"), 0);
    EXPECT_FALSE(std::filesystem::exists(dir / "out.pdf"));
}

// Nothing secret is left in released heap memory: neither the PIN nor the card profile's settings
// are copied out of the environment into ordinary strings (the whole environment used to be).
TEST_F(Orlenda, NoSecretOfTheEnvironmentIsLeftInReleasedMemory) {
    test::TempDir dir;
    const std::string pinMarker = "PIN-marker-7D3A";
    ProcessOptions options = withPIN(pinMarker);
    options.env["LD_PRELOAD"] = FREED_SECRETS_PROBE;
    options.env["VELMORA_FREED_SECRETS"] =
        pinMarker + "\n" + VELMORA_TEST_SM_MASTER + "\n" + VELMORA_TEST_SM_HOST_SERIAL;
    for (const std::vector<std::string>& command :
         {std::vector<std::string>{"version"},
          {"cert"},
          {"sign-hex", "3031300D060960864801650304020105000420" + std::string(64, 'A')}}) {
        SCOPED_TRACE(command.front());
        const ProcessResult r = orlenda(command, options);
        EXPECT_EQ(r.err.find("freed secret"), std::string::npos) << r.err;
    }
}

TEST_F(Orlenda, ReadersListsEveryReaderAndTheTrailingReaderOptionIsIgnored) {
    const ProcessResult r = orlenda({"readers", "--reader"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, "Virtual PCD 00 00 \u2014 card present\nVirtual PCD 00 01 \u2014 no card\n");
    EXPECT_EQ(r.err, "");
}

TEST_F(Orlenda, CertPrintsTheSummaryAndSavesTheCertificate) {
    test::TempDir dir;
    const ProcessResult r = orlenda({"cert", "--out", (dir / "card.der").string()});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_NE(r.out.find("Holder:   "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Saved:    " + (dir / "card.der").string()), std::string::npos) << r.out;
    EXPECT_EQ(test::readFile(dir / "card.der"), test::readFile(pki("holder.der")));
    // A trailing --out saves nothing.
    const ProcessResult trailing = orlenda({"cert", "--out"});
    EXPECT_EQ(trailing.exitCode, 0);
    EXPECT_EQ(trailing.out.find("Saved:"), std::string::npos);
}

TEST_F(Orlenda, SignWritesAPDFThatIndependentValidatorsAccept) {
    test::TempDir dir;
    const Bytes input = pades::ghostscriptPDF(dir);
    const auto in = pades::writePDF(dir, "contract.pdf", input);
    test::writeText(dir / "contract-semnat.pdf", "someone else's file");
    const ProcessResult r = orlenda({"sign", in.string()}, withPIN(kPIN));
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    // The default name never takes an existing neighbour.
    EXPECT_EQ(test::readText(dir / "contract-semnat.pdf"), "someone else's file");
    EXPECT_NE(r.out.find("\u2705 Signed PDF saved to: " + (dir / "contract-semnat 2.pdf").string()), std::string::npos)
        << r.out;
    pades::expectAccepted(dir, input, test::readFile(dir / "contract-semnat 2.pdf"), 1);
    // A normal run shows the card events but none of the library's diagnostics.
    EXPECT_NE(r.out.find("Secure channel established\n"), std::string::npos) << r.out;
    for (const char* diagnostic : {"[unwrap:", "[PAdES:", "[CLOSURE:", "Full certificate:", "Content digest:"})
        EXPECT_EQ(r.out.find(diagnostic), std::string::npos) << diagnostic << "\n" << r.out;
    EXPECT_EQ(r.err, "");

    // An explicit output; the PIN from standard input wins over KAVRO_PIN, a CR LF line ending too.
    ProcessOptions stdinPIN = withPIN("000000");
    stdinPIN.input = kPIN + "\r\n";
    const ProcessResult explicitOut = orlenda({"--pin-stdin", in.string(), (dir / "out.pdf").string()}, stdinPIN);
    ASSERT_EQ(explicitOut.exitCode, 0) << explicitOut.out << explicitOut.err;
    pades::expectAccepted(dir, input, test::readFile(dir / "out.pdf"), 1);
}

TEST_F(Orlenda, SignHexAndCMSForHashVerifyWithOpenSSL) {
    test::TempDir dir;
    Bytes digestInfo = test::unhex("3031300D060960864801650304020105000420");
    append(digestInfo, sha256(bytesOf("payload")));
    const ProcessResult hex = orlenda({"sign-hex", hexString(digestInfo)}, withPIN(kPIN));
    ASSERT_EQ(hex.exitCode, 0) << hex.err;
    std::string sigHex = lastLine(hex.out);
    sigHex.pop_back();
    test::writeFile(dir / "di", digestInfo);
    test::writeFile(dir / "sig", test::unhex(sigHex));
    auto verified =
        test::run({"openssl", "pkeyutl", "-verify", "-certin", "-inkey", pki("holder.pem").string(), "-pkeyopt",
                   "rsa_padding_mode:pkcs1", "-in", (dir / "di").string(), "-sigfile", (dir / "sig").string()});
    EXPECT_EQ(verified.exitCode, 0) << verified.out << verified.err;

    test::writeText(dir / "content", "content with that digest");
    const Bytes digest = sha256(test::readFile(dir / "content"));
    const ProcessResult cms = orlenda({"cms-for-hash", hexString(digest)}, withPIN(kPIN));
    ASSERT_EQ(cms.exitCode, 0) << cms.err;
    const auto at = cms.out.find("CMS_HEX:");
    ASSERT_NE(at, std::string::npos) << cms.out;
    EXPECT_NE(cms.out.find("CMS_CERT:" + hexString(test::readFile(pki("holder.der")))), std::string::npos);
    const std::string cmsHex = cms.out.substr(at + 8, cms.out.find('\n', at) - at - 8);
    const ProcessResult ok = test::cms::verifyCMS(dir, test::unhex(cmsHex), dir / "content");
    EXPECT_EQ(ok.exitCode, 0) << ok.out << ok.err;
}

TEST_F(Orlenda, ExitStatusesFromRealCauses) {
    test::TempDir dir;
    const auto in = pades::writePDF(dir, "in.pdf", pades::ghostscriptPDF(dir));
    const std::string out = (dir / "out.pdf").string();

    // 3: wrong PIN; no time-stamp request, nothing written.
    const std::size_t requests = tsaRequests();
    ProcessResult r = orlenda({"sign", in.string(), out}, withPIN("000000"));
    EXPECT_EQ(r.exitCode, 3) << r.err;
    EXPECT_EQ(lastLine(r.err), "error: Signing failed: Wrong PIN, 2 attempts remaining\n");
    EXPECT_EQ(tsaRequests(), requests);
    EXPECT_FALSE(std::filesystem::exists(out));
    // The failed command ended its transaction and disconnected before it exited: another program
    // gets the card to itself at once, not only once pcscd has cleaned up after a closed socket.
    EXPECT_NO_THROW(PCSCTransport(bench::kReader0, true).disconnect());

    // 6: the time-stamping authority is down.
    RefusedPort down;
    ProcessOptions tsaDown = withPIN(kPIN);
    tsaDown.env["KAVRO_TSA_URL"] = down.url();
    r = orlenda({"sign", in.string(), out}, tsaDown);
    EXPECT_EQ(r.exitCode, 6) << r.err;
    EXPECT_EQ(lastLine(r.err).rfind("error: Signing failed: TSA request failed (", 0), 0u) << r.err;
    EXPECT_FALSE(std::filesystem::exists(out));

    // 1: an empty PIN is no PIN.
    ProcessOptions empty;
    empty.input = "\n";
    r = orlenda({"--pin-stdin", "sign", in.string(), out}, empty);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.err, "error: no PIN provided\n");

    // 4: blocked PIN.
    card0.setPINRemaining(0);
    r = orlenda({"sign-hex", "3031300D060960864801650304020105000420" + std::string(64, 'A')}, withPIN(kPIN));
    EXPECT_EQ(r.exitCode, 4) << r.err;
    EXPECT_EQ(lastLine(r.err), "error: PIN blocked\n");
    card0.setPINRemaining(3);

    // 5: no card in the reader, and no reader at all.
    card0.remove();
    ASSERT_TRUE(bench::waitForNoCard(bench::kReader0));
    r = orlenda({"--reader", bench::kReader0, "cert"});
    EXPECT_EQ(r.exitCode, 5) << r.err;
    EXPECT_EQ(r.err, "error: No card in reader\n");
    ProcessOptions noService;
    noService.env["PCSCLITE_CSOCK_NAME"] = (dir / "no-such-socket").string();
    r = orlenda({"readers"}, noService);
    EXPECT_EQ(r.exitCode, 5);
    EXPECT_EQ(r.err, "error: no card reader found\n");
    r = orlenda({"cert"}, noService);
    EXPECT_EQ(r.exitCode, 5);
    EXPECT_EQ(r.err, "error: No card reader found\n");
}
