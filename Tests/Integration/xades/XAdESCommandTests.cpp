// `orlenda xades` as a process, end to end: real pcscd, the software card, the bench's TSA, OCSP
// responder and CRL server; xmlsec1 and openssl check what it writes, and the card's own log shows
// what reached it.
#include "Bench.hpp"
#include "XAdESBench.hpp"

#include "core/Base64.hpp"
#include "signing/SigningService.hpp"

#include <gtest/gtest.h>

using namespace velmora;
using namespace velmora::xadesbench;
using test::lastLine;
using test::RefusedPort;

namespace {

// Signs through the software card and checks the outcome from outside: exit code, exact text, the
// file written, the card's command log and the request logs of the bench's servers. The process
// helper supplies a working PIN and server addresses unless a test brings its own, so a test can
// spoil one condition at a time. The request logs and the OCSP responder's mode are shared state,
// so requests are counted as a difference from a starting value and the mode is put back after
// use. The last test calls the signing service in this process, where its progress steps can be
// seen.
const std::string kPIN = VELMORA_TEST_CARD_PIN;

// The options are a private copy. PIN and addresses are filled in only where the caller has not
// set the variable, so a value given by a test, even an empty one, is kept; TZ is always
// overwritten.
ProcessResult orlenda(const std::vector<std::string>& arguments, ProcessOptions options = {}) {
    std::vector<std::string> argv = {ORLENDA_PATH};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    if (!options.env.count("KAVRO_PIN")) options.env["KAVRO_PIN"] = kPIN;
    if (!options.env.count("KAVRO_TSA_URL")) options.env["KAVRO_TSA_URL"] = peers().tsa;
    if (!options.env.count("KAVRO_OCSP_URL")) options.env["KAVRO_OCSP_URL"] = peers().ocsp;
    options.env["TZ"] = "UTC";
    return test::run(argv, options);
}

// Sets a single variable; orlenda() still adds its defaults for the others.
ProcessOptions with(const std::string& variable, const std::string& value) {
    ProcessOptions o;
    o.env[variable] = value;
    return o;
}

const std::string kUsageFirstLine = "Usage: orlenda <command> [options]\n";

class XAdESCommand : public bench::PcscTest {
protected:
    TempDir dir;
    fs::path input = dir / "in.txt";

    void SetUp() override {
        // GoogleTest calls only the most derived SetUp, so the base class is set up through this
        // call alone.
        bench::PcscTest::SetUp();
        test::writeText(input, "a document to sign\n");
    }
    // The card holds the bench holder: the same key, a CRL address on the bench's CRL server.
    void useBenchHolder() {
        card0.request({{"cmd", "file"}, {"path", "GENERIC/0001"}, {"from", (peers().pkiA / "holder.der").string()}});
    }
    // Counts any command at all, so even a refusal that merely selected something on the card
    // would show.
    bool cardTouched() { return !card0.receivedAPDUs().empty(); }
    // Counts the PIN checks: a command in hexadecimal that starts with 0020 is class 00,
    // instruction 20, which is VERIFY in ISO 7816-4. Searching with rfind at position 0 tests the
    // start only, so the same digits further on in a command do not count.
    int verifies() {
        int n = 0;
        for (const auto& c : card0.plainCommands())
            if (c.rfind("0020", 0) == 0) ++n;
        return n;
    }
};

}  // namespace

// The refusals of the command line, each before any card access.
TEST_F(XAdESCommand, RefusalsBeforeTheCard) {
    fs::create_directory(dir / "folder");
    // XML 1.0 does not allow the character 0x01, not even as a character reference. The file has
    // to exist, or the case would end as "input file not found".
    const fs::path badName = dir / "bad\x01name.txt";
    test::writeText(badName, "x");
    // The hard link and the symbolic link below are other names of the input, which a comparison
    // of path texts would not recognise.
    fs::create_hard_link(input, dir / "hard.txt");
    fs::create_symlink(input, dir / "link.xml");
    struct Case {
        std::vector<std::string> arguments;
        std::string out;  // expected prefix of standard output
        std::string err;
    };
    const std::string in = input.string(), out = (dir / "out.xml").string();
    // The format is matched with its case, so "xades-t" is refused, and an option placed before it
    // is taken for the format. The usage text goes to standard output, the other refusals to
    // standard error.
    const Case cases[] = {
        {{"xades", "XAdES-BES", in}, kUsageFirstLine, ""},
        {{"xades", "xades-t", in, out}, "", "error: format must be XAdES-BES, XAdES-T or XAdES-C\n"},
        {{"xades", "--enveloping", "XAdES-BES", in, out}, "", "error: format must be XAdES-BES, XAdES-T or XAdES-C\n"},
        {{"xades", "XAdES-BES", (dir / "missing.txt").string(), out}, "", "error: input file not found\n"},
        {{"xades", "XAdES-T", badName.string(), out},
         "",
         "error: Signing failed: This file name cannot be written into an XML signature\n"},
        {{"xades", "XAdES-T", (dir / "folder").string(), out},
         "",
         "error: cannot read " + (dir / "folder").string() + ": not a regular file\n"},
        {{"xades", "XAdES-BES", in, in}, "", "error: the output must not be the input file\n"},
        {{"xades", "XAdES-BES", in, (dir / "hard.txt").string()}, "", "error: the output must not be the input file\n"},
        {{"xades", "XAdES-BES", in, (dir / "link.xml").string()}, "", "error: the output must not be the input file\n"},
    };
    for (const Case& c : cases) {
        std::string line;
        for (const auto& a : c.arguments) line += a + " ";
        const ProcessResult r = orlenda(c.arguments);
        EXPECT_EQ(r.exitCode, 1) << line << r.out << r.err;
        EXPECT_EQ(r.out.substr(0, c.out.size()), c.out) << line;
        // An empty expected prefix matches any output, so silence needs a check of its own.
        if (c.out.empty()) {
            EXPECT_EQ(r.out, "") << line;
        }
        EXPECT_EQ(r.err, c.err) << line;
    }
    EXPECT_FALSE(cardTouched()) << "no refusal reaches the card";
    EXPECT_EQ(verifies(), 0);
    // Three cases name the input as their output, so its text must have survived them.
    EXPECT_EQ(test::readText(input), "a document to sign\n");
    EXPECT_FALSE(fs::exists(out));
}

TEST_F(XAdESCommand, SignsWithTheCardAndXmlsec1Agrees) {
    struct Case {
        std::vector<std::string> options;
        std::string progress;
        std::string signatureMethod;
        bool enveloping;
    };
    // The name of the digest is read without regard to case. SHA-512, and an option whose value is
    // missing, both end up as SHA-256 instead of an error; the progress line and the signature
    // method must agree on that.
    const Case cases[] = {
        {{}, "Signing XAdES-BES (detached, SHA-256)...", "http://www.w3.org/2001/04/xmldsig-more#rsa-sha256", false},
        {{"--digest", "sha-1"},
         "Signing XAdES-BES (detached, SHA-1)...",
         "http://www.w3.org/2000/09/xmldsig#rsa-sha1",
         false},
        {{"--digest", "SHA-512"},
         "Signing XAdES-BES (detached, SHA-256)...",
         "http://www.w3.org/2001/04/xmldsig-more#rsa-sha256",
         false},
        {{"--enveloping", "--digest"},
         "Signing XAdES-BES (enveloping, SHA-256)...",
         "http://www.w3.org/2001/04/xmldsig-more#rsa-sha256",
         true},
    };
    ProcessOptions inDir;
    // The file names are relative, so the closing message reads "out.xml" and the detached
    // document is known as "in.txt".
    inDir.cwd = dir.path();
    inDir.env["KAVRO_PIN"] = kPIN;
    for (const Case& c : cases) {
        // --quiet keeps the library's log lines off standard output: what remains is the command's own.
        std::vector<std::string> arguments = {"--quiet", "xades", "XAdES-BES", "in.txt", "out.xml"};
        arguments.insert(arguments.end(), c.options.begin(), c.options.end());
        const ProcessResult r = orlenda(arguments, inDir);
        // Stops the test on failure, since the file read below might be missing or left from the
        // round before.
        ASSERT_EQ(r.exitCode, 0) << c.progress << r.out << r.err;
        EXPECT_EQ(r.out, "Connecting to card reader...\nAuthenticating...\n" + c.progress +
                             "\n\u2705 XAdES signature saved to: out.xml\n");
        // Each round writes to the same path, so later rounds also show that an existing output
        // file is replaced.
        const Bytes xml = test::readFile(dir / "out.xml");
        const auto facts = test::xades::facts(dir, xml);
        EXPECT_EQ(facts["signatureMethod"], c.signatureMethod);
        // An enveloping signature holds the document in one object; a detached one has none.
        EXPECT_EQ(facts["objects"].size(), c.enveloping ? 1u : 0u);
        EXPECT_EQ(facts["certificates"][0], base64Encode(test::readFile(pki("holder.der"))));
        // For a detached signature xmlsec1 has to be told which file stands behind the name
        // "in.txt"; an enveloping one needs no such map.
        const auto v = test::xades::xmlsec1Verify(
            dir, xml,
            c.enveloping ? std::map<std::string, fs::path>{} : std::map<std::string, fs::path>{{"in.txt", input}});
        EXPECT_TRUE(v.verified) << c.progress << v.output;
        // One reference covers the document, the other the signed properties that XAdES adds.
        EXPECT_EQ(v.referencesOK, 2);
    }
    // The count runs over the whole loop, so it must grow with each row added to the table.
    EXPECT_EQ(verifies(), 4) << "one PIN verification per signature";
}

// T and C through the bench: the card's certificate names the bench's CRL server.
TEST_F(XAdESCommand, TimeStampAndCompleteReferences) {
    useBenchHolder();
    // Taken before the run, because the logs may already hold requests of other tests. Each peer
    // must then see exactly one more.
    const std::size_t tsa = requestLog("xades-tsa", ".req").size(), ocsp = requestLog("xades-ocsp", ".req").size(),
                      crl = requestLog("xades-crl", ".head").size();
    const std::string out = (dir / "c.xml").string();
    const ProcessResult r = orlenda({"xades", "XAdES-C", input.string(), out});
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_EQ(requestLog("xades-tsa", ".req").size(), tsa + 1);
    EXPECT_EQ(requestLog("xades-ocsp", ".req").size(), ocsp + 1);
    EXPECT_EQ(requestLog("xades-crl", ".head").size(), crl + 1);
    const Bytes xml = test::readFile(out);
    const auto facts = test::xades::facts(dir, xml);
    const auto& u = facts["unsigned"];
    ASSERT_EQ(u["certRefs"].size(), 2u);
    ASSERT_EQ(u["crlRefs"].size(), 1u);
    // The digest is recomputed with openssl from the very file the CRL server hands out.
    EXPECT_EQ(u["crlRefs"][0]["digest"], sha256Base64(peers().crlFiles / "signing-ca.crl"));
    ASSERT_EQ(u["ocspRefs"].size(), 1u);
    // The log is sorted oldest first, so its last entry is the answer to the request just made.
    EXPECT_EQ(u["ocspRefs"][0]["digest"], sha256Base64(requestLog("xades-ocsp", ".resp").back()));
    EXPECT_TRUE(test::xades::xmlsec1Verify(dir, xml, {{"in.txt", input}}).verified);

    EXPECT_TRUE(test::xades::timeStampVerifies(dir, facts));

    // The signature is detached, so verify needs the folder in which in.txt lies.
    const ProcessResult check = orlenda({"verify", out, dir.path().string()});
    EXPECT_EQ(check.exitCode, 0) << check.out;
    EXPECT_NE(check.out.find("XAdES-C"), std::string::npos) << check.out;
}

// All cases share one card and one output path. Each case that disturbs the card or the responder
// puts it back, and removing the card comes last because nothing after it needs one. The checks
// that no output exists hold only while no earlier case writes that path.
TEST_F(XAdESCommand, ExitStatusesFromRealCauses) {
    const std::string in = input.string(), out = (dir / "out.xml").string();

    // 3: wrong PIN; nothing time-stamped or written.
    const std::size_t tsa = requestLog("xades-tsa", ".req").size();
    ProcessResult r = orlenda({"xades", "XAdES-T", in, out}, with("KAVRO_PIN", "000000"));
    EXPECT_EQ(r.exitCode, 3) << r.err;
    EXPECT_EQ(lastLine(r.err), "error: Signing failed: Wrong PIN, 2 attempts remaining\n");
    // The PIN fails before any time stamp is asked for, so the authority's log must not grow.
    EXPECT_EQ(requestLog("xades-tsa", ".req").size(), tsa);
    EXPECT_FALSE(fs::exists(out));
    // The wrong PIN took the counter from 3 to 2; this restores it for the cases that follow.
    card0.setPINRemaining(3);

    // 4: blocked PIN.
    card0.setPINRemaining(0);
    // The PIN sent is the right one, so the refusal comes from the counter at 0.
    r = orlenda({"xades", "XAdES-BES", in, out});
    EXPECT_EQ(r.exitCode, 4) << r.err;
    EXPECT_EQ(lastLine(r.err), "error: PIN blocked\n");
    card0.setPINRemaining(3);

    // 6: the time-stamping authority is down.
    RefusedPort down;
    r = orlenda({"xades", "XAdES-T", in, out}, with("KAVRO_TSA_URL", down.url()));
    EXPECT_EQ(r.exitCode, 6) << r.err;
    // Only the start is compared, as the reason in the brackets may vary.
    EXPECT_EQ(lastLine(r.err).rfind("error: Signing failed: TSA request failed (", 0), 0u) << r.err;
    EXPECT_FALSE(fs::exists(out));

    // 6: the OCSP responder answers with an HTTP error.
    ocspMode("http-error");
    r = orlenda({"xades", "XAdES-C", in, out});
    // Put back right after the run, because the responder's mode lives outside this process and
    // would reach other tests.
    ocspMode("respond");
    EXPECT_EQ(r.exitCode, 6) << r.err;
    EXPECT_EQ(lastLine(r.err), "error: HTTP 500 from " + peers().ocsp + "\n");
    EXPECT_FALSE(fs::exists(out));

    // 1: an empty PIN is no PIN.
    ProcessOptions empty;
    empty.input = "\n";
    // The environment still carries the right PIN, added by orlenda(). The error therefore shows
    // that an empty line on standard input does not fall back to it.
    r = orlenda({"--pin-stdin", "xades", "XAdES-BES", in, out}, empty);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(lastLine(r.err), "error: no PIN provided\n");

    // 1: the output cannot be written; the card was used and is left alone.
    r = orlenda({"xades", "XAdES-BES", in, (dir / "no-such-folder" / "out.xml").string()});
    EXPECT_EQ(r.exitCode, 1) << r.err;
    EXPECT_EQ(lastLine(r.err).rfind("error: cannot create a file in ", 0), 0u) << r.err;

    // 5: no card in the reader.
    card0.remove();
    // The reader's state follows the removal with a delay. Without this wait the program could
    // still find a card, and the case would test something else.
    ASSERT_TRUE(bench::waitForNoCard(bench::kReader0));
    r = orlenda({"--reader", bench::kReader0, "xades", "XAdES-BES", in, out});
    EXPECT_EQ(r.exitCode, 5) << r.err;
    EXPECT_EQ(lastLine(r.err), "error: No card in reader\n");
    EXPECT_FALSE(fs::exists(out));
}

// The gateway's card variant: names are refused before the card frame, the PIN is verified before
// the document is built, and the progress follows the card's steps.
TEST_F(XAdESCommand, GatewayCardVariant) {
    // The service runs inside the test process, so the address must be set in the test's own
    // environment; orlenda() sets it for child processes only.
    const test::ScopedEnv authority("KAVRO_TSA_URL", peers().tsa.c_str());
    SigningService service;
    std::vector<SigningService::Step> steps;
    const auto progress = [&](SigningService::Step s) { steps.push_back(s); };
    try {
        // Neither file exists, so the clash of names is found before any content is read. The
        // folders differ, but both files would be called "a.txt" in the signature.
        service.signXAdES({dir / "a.txt", dir / "sub" / "a.txt"}, XAdESSigner::Format::bes,
                          XAdESSigner::SigType::detached, DigestAlgorithm::sha256, kPIN, bench::kReader0, std::nullopt,
                          progress);
        ADD_FAILURE();
    } catch (const CardError& e) {
        EXPECT_EQ(e.text(), "Two files with the same name cannot be signed together");
    }
    // Not even the connecting step was reported, which places the refusal ahead of all card work.
    EXPECT_TRUE(steps.empty());
    EXPECT_FALSE(cardTouched());

    // Another card than the one expected: refused before the PIN.
    EXPECT_THROW(service.signXAdES({input}, XAdESSigner::Format::bes, XAdESSigner::SigType::detached,
                                   DigestAlgorithm::sha256, kPIN, bench::kReader0, std::string(40, '0'), progress),
                 CardError);
    // The card may have been read by now to identify it, so PIN checks are counted here and not
    // all commands.
    EXPECT_EQ(verifies(), 0);

    // The refused call above may have reported steps before it threw.
    steps.clear();
    // The expected card is named by the SHA-1 of its certificate in hexadecimal, here that of the
    // certificate it really holds.
    const std::string sha1Upper = hexString(sha1(test::readFile(pki("holder.der"))));
    const Bytes xml = service.signXAdES({input}, XAdESSigner::Format::t, XAdESSigner::SigType::enveloping,
                                        DigestAlgorithm::sha1, kPIN, bench::kReader0, sha1Upper, progress);
    using S = SigningService::Step;
    // The whole sequence is compared, so a step that is added, lost or moved fails. The
    // time-stamping step belongs here because the format is T.
    EXPECT_EQ(steps, (std::vector<S>{S::connecting, S::authenticating, S::readingCertificate, S::signing,
                                     S::timestamping, S::done}));
    EXPECT_EQ(verifies(), 1);
    const auto reports = SigningService::verify(xml, false, {});
    // Stops here if the count is wrong, since the lines below read the first report.
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_TRUE(reports[0].contentIntact && reports[0].signatureValid) << reports[0].summary();
    EXPECT_EQ(reports[0].level, "XAdES-T");
    EXPECT_TRUE(test::xades::xmlsec1Verify(dir, xml).verified);
}
