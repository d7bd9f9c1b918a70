// Every kind of document the signer writes, time-stamped, referenced and checked against real peers:
// the loopback TSA, OCSP responder and CRL server; xmlsec1 and xadesjs verify each one, xmllint
// reproduces it, openssl checks the time-stamp over the SignatureValue as lxml canonicalises it, and
// openssl's own readings of the certificates, the CRL and the OCSP answer match the C references.
#include "XAdESBench.hpp"

#include "core/Base64.hpp"
#include "core/ChainCerts.hpp"
#include "signing/SigningService.hpp"
#include "signing/TrustRequests.hpp"
#include "signing/TrustServices.hpp"
#include "signing/Validator.hpp"

#include <gtest/gtest.h>

using namespace velmora;
using namespace velmora::xadesbench;
using test::ScopedEnv;
using Format = XAdESSigner::Format;
using SigType = XAdESSigner::SigType;

namespace {

// The organisational unit by its number, as the reference's name form writes attributes without a
// short name (built by appending: g++ 12 at -O3 warns falsely on replace with a literal).
std::string ouAsNumber(const std::string& name) {
    const auto ou = name.find("OU=");
    if (ou == std::string::npos) return name;
    std::string out = name.substr(0, ou);
    out += "2.5.4.11=";
    out.append(name, ou + 3);
    return out;
}

// These names also end the expected level, as in "XAdES-T", so they are more than labels for
// messages.
const char* formatName(Format f) { return f == Format::bes ? "BES" : f == Format::t ? "T" : "C"; }

std::string trimmed(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
    return s;
}

// Tests sign through sign(), whose callbacks fetch the time-stamp and the OCSP answer from the
// loopback peers. They then read the XML back with outside tools and compare its references with
// the peers' published files and request logs. The peers and their logs are shared between tests,
// so the tests work with differences in the logs, not with totals.
class XAdESBench : public ::testing::Test {
protected:
    TempDir dir;
    // The expected times in the references end in +00:00, so the zone is fixed instead of being
    // taken from the machine.
    ScopedEnv zone{"TZ", "UTC"};
    ScopedEnv responder{"KAVRO_OCSP_URL", peers().ocsp.c_str()};
    ScopedEnv authority{"KAVRO_TSA_URL", peers().tsa.c_str()};

    // Signs with the holder's key (the bench's holders carry the same key as the test PKI's).
    Bytes sign(const std::vector<fs::path>& files, Format format, SigType type, DigestAlgorithm digest,
               const fs::path& certificate, const std::vector<Bytes>& chain, const std::function<void()>& atTSA = {},
               const std::function<void()>& atOCSP = {}) {
        // The signer gets all outside work as callbacks: the signature, the time-stamp and the
        // OCSP answer. They capture by reference, which holds because they are used while sign()
        // is still running.
        return XAdESSigner().sign(
            files, format, type, digest, test::readFile(certificate), chain, test::xades::softwareSigner(dir, digest),
            [&](ByteView data) {
                // The hook runs before the request goes out, so a test that counts log entries in
                // it sees the state just before the TSA is asked. The OCSP hook below works the
                // same way.
                if (atTSA) atTSA();
                return TrustServices::fetchTimeStampToken(data, peers().tsa);
            },
            [&](const std::optional<Bytes>& issuer, ByteView cert) -> std::optional<Bytes> {
                if (atOCSP) atOCSP();
                // An OCSP request names the issuer as well as the certificate, so without an
                // issuer there is nothing to ask, and no connection is made.
                if (!issuer) return std::nullopt;
                return TrustServices::fetchOCSP(*issuer, cert, peers().ocsp);
            });
    }
};

// The DigestAlgAndValue of a CRL reference against the published file and openssl's reading.
void expectCRLReference(const nlohmann::json& ref, const std::string& file, const std::string& what) {
    // The expected values come from the CRL file the server publishes, not from the signer, so a
    // mistake in the signer cannot confirm itself.
    const fs::path crl = peers().crlFiles / file;
    EXPECT_EQ(ref["digestMethod"], "http://www.w3.org/2001/04/xmlenc#sha256") << what;
    EXPECT_EQ(ref["digest"], sha256Base64(crl)) << what;
    EXPECT_EQ(ref["uri"], peers().crl + file) << what;
    const auto facts = opensslCRL(crl);
    // openssl's short name for the organisational unit is turned into its number, which is the
    // form the reference uses.
    EXPECT_EQ(ref["issuer"], ouAsNumber(facts.at("issuer"))) << what;
    std::string lastUpdate = facts.at("lastUpdate");  // 2026-07-01 00:00:00Z
    // Position 10 is the space between date and time. "2026-07-01 00:00:00Z" becomes
    // "2026-07-01T00:00:00Z", its first 19 characters drop the Z, and the offset is added behind
    // them.
    lastUpdate[10] = 'T';
    EXPECT_EQ(ref["issueTime"], lastUpdate.substr(0, 19) + "+00:00") << what;
    // openssl gives the CRL number in hexadecimal and the reference holds it in decimal, so 10 has
    // to become 16. Python's integers have no fixed width, which matters because a CRL number can
    // be longer than 64 bits.
    const ProcessResult number =
        test::runChecked({"/usr/bin/python3", "-c", "print(int('" + facts.at("crlNumber") + "', 16))"});
    EXPECT_EQ(ref["number"], trimmed(number.out)) << what;
}

// The OCSP reference against the answer the responder logged and openssl's reading of it.
void expectOCSPReference(const TempDir& dir, const nlohmann::json& ref, bool byKey, const std::string& what) {
    // The newest logged answer is taken as the one the signature used, so this must be called
    // before another request reaches the responder.
    const auto answers = requestLog("xades-ocsp", ".resp");
    ASSERT_FALSE(answers.empty()) << what;
    // The digest is taken over the whole logged answer.
    EXPECT_EQ(ref["digest"], sha256Base64(answers.back())) << what;
    EXPECT_EQ(ref["uri"], peers().ocsp) << what;
    const ProcessResult text =
        test::runChecked({"openssl", "ocsp", "-respin", answers.back().string(), "-resp_text", "-noverify"});
    // The label "Responder Id: " is 14 characters long, and the value runs to the end of its line.
    const std::string id = text.out.substr(text.out.find("Responder Id: ") + 14);
    const std::string responder = id.substr(0, id.find('\n'));
    // A responder is identified either by name or by a hash of its key. With a key there is no
    // name to write, so byName is empty, and openssl's line holds no " = " pair.
    if (byKey) {
        EXPECT_EQ(ref["byName"], "") << what;
        EXPECT_EQ(responder.find(" = "), std::string::npos) << "openssl shows a key hash: " << responder;
    } else {
        // openssl writes "C = XT, O = ..., CN = ..." in certificate order; the reference reverses it.
        std::vector<std::string> items;
        // For example, "C = XT, O = Org, CN = Resp" is cut at ", " into three items. Each loses
        // the spaces around its equals sign and goes to the front of the list, which gives
        // "CN=Resp,O=Org,C=XT".
        std::size_t at = 0;
        while (at <= responder.size()) {
            std::size_t comma = responder.find(", ", at);
            // The last item has no comma behind it, so the end of the text stands in. Then at
            // becomes the size plus 2, and the loop ends.
            if (comma == std::string::npos) comma = responder.size();
            const std::string item = responder.substr(at, comma - at);
            const auto equals = item.find(" = ");
            std::string attribute = item.substr(0, equals);
            attribute += '=';
            attribute.append(item, equals + 3);
            items.insert(items.begin(), ouAsNumber(attribute));
            at = comma + 2;
        }
        std::string expected;
        for (const auto& item : items) expected += (expected.empty() ? "" : ",") + item;
        EXPECT_EQ(ref["byName"], expected) << what;
    }
    // "Produced At: Jul  3 10:20:30 2026 GMT" against "2026-07-03T10:20:30+00:00".
    std::string at = text.out.substr(text.out.find("Produced At: ") + 13);
    // The label is 13 characters long, and the zone is cut off because the python format below has
    // no field for it.
    at = at.substr(0, at.find(" GMT"));
    // openssl pads a one-digit day with a second space, as in "Jul  3". Splitting and joining the
    // text leaves single spaces before it is parsed.
    const ProcessResult iso = test::runChecked(
        {"/usr/bin/python3", "-c",
         "import datetime,sys; print(datetime.datetime.strptime(' '.join(sys.argv[1].split()), '%b %d %H:%M:%S %Y')"
         ".strftime('%Y-%m-%dT%H:%M:%S+00:00'))",
         at});
    EXPECT_EQ(ref["producedAt"], trimmed(iso.out)) << what;
    (void)dir;
}

}  // namespace

// Two signature types, two digests, three formats and two file sets make 24 variants. Each goes
// through xmlsec1, xmllint and the project's own validator inside the loop, and xadesjs checks
// them together at the end.
TEST_F(XAdESBench, EveryVariantPassesEveryChecker) {
    // The references to the chain come from the built-in certificates, so without them the counts
    // below could not hold.
    if (ChainCerts::mdQSign().empty()) GTEST_SKIP() << "this build embeds no CA certificates";
    // The names hold characters that XML must escape, a space and a non-ASCII letter, so they test
    // how names are written into references and read back from them.
    const std::vector<std::string> one = {"contract & <annex> \"final\" \xC8\x99.txt"};
    const std::vector<std::string> three = {"one.txt", "two & <b>.pdf", "\"trei\" \xC8\x99 > x.bin"};
    std::vector<std::pair<fs::path, fs::path>> forXadesjs;
    int n = 0;
    for (const SigType type : {SigType::detached, SigType::enveloping})
        for (const DigestAlgorithm digest : {DigestAlgorithm::sha256, DigestAlgorithm::sha1})
            for (const Format format : {Format::bes, Format::t, Format::c})
                for (const auto* names : {&one, &three}) {
                    ++n;
                    const std::string what = std::string(type == SigType::detached ? "detached" : "enveloping") + " " +
                                             std::string(rawValue(digest)) + " " + formatName(format) + " " +
                                             std::to_string(names->size()) + " file(s)";
                    // The same file names return in later variants with other contents, so each
                    // variant needs a folder of its own. xadesjs also reads these files after the
                    // loop, when all of them must still be there.
                    const fs::path folder = dir / ("files-" + std::to_string(n));
                    fs::create_directories(folder);
                    std::vector<fs::path> files;
                    std::map<std::string, fs::path> detached;
                    std::map<std::string, Bytes> supplied;
                    for (const std::string& name : *names) {
                        files.push_back(folder / name);
                        // The text names the variant, so a document taken from another variant
                        // would fail its digest.
                        test::writeText(files.back(), "document " + name + " of variant " + what + "\n");
                        detached[name] = files.back();
                        supplied[name] = test::readFile(files.back());
                    }
                    const Bytes xml =
                        sign(files, format, type, digest, peers().pkiA / "holder.der", XAdESSigner::builtInChain());
                    const fs::path xmlPath = dir / ("variant-" + std::to_string(n) + ".xml");
                    test::writeFile(xmlPath, xml);
                    forXadesjs.emplace_back(xmlPath, folder);

                    // An enveloping signature carries its documents inside, so xmlsec1 gets no
                    // files for it. Success then shows that the embedded content is enough.
                    const auto v = test::xades::xmlsec1Verify(
                        dir, xml, type == SigType::detached ? detached : std::map<std::string, fs::path>{});
                    EXPECT_TRUE(v.verified) << what << "\n" << v.output;
                    // Besides one reference per file there is one to the signed properties, so
                    // three files give four references.
                    EXPECT_EQ(v.referencesOK, static_cast<int>(names->size()) + 1) << what;
                    EXPECT_EQ(v.references, static_cast<int>(names->size()) + 1) << what;
                    // Canonicalising leaves the text behind the declaration as it was, so the
                    // signer writes canonical XML from the start. A change to its spacing,
                    // attribute order or escaping would show here.
                    EXPECT_EQ(test::xades::xmllintC14N(dir, xml), test::xades::afterDeclaration(xml)) << what;

                    const auto reports = Validator::validateXAdES(
                        xml, type == SigType::detached ? supplied : std::map<std::string, Bytes>{});
                    ASSERT_EQ(reports.size(), 1u) << what;
                    EXPECT_TRUE(reports[0].contentIntact && reports[0].signatureValid && reports[0].chainTrusted)
                        << what << reports[0].summary();
                    EXPECT_EQ(reports[0].level, std::string("XAdES-") + formatName(format)) << what;

                    const auto facts = test::xades::facts(dir, xml);
                    if (format == Format::bes) {
                        // The plain form ends here: it has no unsigned properties, so there is
                        // neither a time-stamp nor a reference to check.
                        EXPECT_TRUE(facts["unsigned"].is_null()) << what;
                        continue;
                    }
                    // Both T and C carry the time-stamp, so it is checked before the T variants
                    // leave the loop.
                    EXPECT_TRUE(test::xades::timeStampVerifies(dir, facts)) << what;
                    if (format != Format::c) continue;
                    const auto& u = facts["unsigned"];
                    // The signer's certificate comes first and its issuer second, and the order is
                    // part of the check.
                    ASSERT_EQ(u["certRefs"].size(), 2u) << what;
                    EXPECT_EQ(u["certRefs"][0]["digest"], sha256Base64(peers().pkiA / "holder.der")) << what;
                    EXPECT_EQ(u["certRefs"][1]["digest"], sha256Base64(pki("signing-ca.der"))) << what;
                    // Just the signer's CRL is referenced; the built-in signing CA does not bring
                    // one of its own.
                    ASSERT_EQ(u["crlRefs"].size(), 1u) << what;
                    expectCRLReference(u["crlRefs"][0], "signing-ca.crl", what);
                    ASSERT_EQ(u["ocspRefs"].size(), 1u) << what;
                    expectOCSPReference(dir, u["ocspRefs"][0], false, what);
                }
    // xadesjs tells a changed detached file and a changed enveloped object from the originals.
    const fs::path changed = dir / "changed";
    fs::create_directories(changed);
    test::writeText(changed / one[0], "not the signed document\n");
    // The first entry is a detached BES signature over one file. Its XML is reused as it is with a
    // folder where a file of the same name has other contents.
    forXadesjs.emplace_back(forXadesjs[0].first, changed);
    // The outer loop runs the 12 detached variants first (2 digests x 3 formats x 2 file sets), so
    // index 12 is the first enveloping one. A change to the loops moves this index.
    std::string enveloped = test::readText(forXadesjs[12].first);
    const auto object = enveloped.find("<ds:Object Encoding=\"UTF-8\" Id=\"FileObject-");
    ASSERT_NE(object, std::string::npos);
    const auto text = enveloped.find('>', object) + 1;
    // The first character of the embedded content is replaced by a different one even if it was
    // already Z, so the text always changes and its length does not.
    enveloped[text] = enveloped[text] == 'Z' ? 'Y' : 'Z';
    test::writeText(dir / "changed.xml", enveloped);
    forXadesjs.emplace_back(dir / "changed.xml", dir.path());
    const auto verdicts = xadesjsVerify(dir, forXadesjs);
    ASSERT_EQ(verdicts.size(), forXadesjs.size());
    // The last two entries are the changed ones and must fail, so they are left out here. Adding 2
    // to the index avoids subtracting from an unsigned size.
    for (std::size_t i = 0; i + 2 < verdicts.size(); ++i)
        EXPECT_TRUE(verdicts[i].valid) << verdicts[i].xml << ": " << verdicts[i].error;
    EXPECT_FALSE(verdicts[verdicts.size() - 2].valid) << "a changed detached file";
    EXPECT_FALSE(verdicts.back().valid) << "a changed enveloped object";
}

// The outside calls of a C signature in their order (time-stamp, the signer's CRL, OCSP, the chain's
// CRLs), as the peers logged them; the chain certificate that chains to the built-in CAs has its CRL
// fetched and referenced too.
TEST_F(XAdESBench, PeerLogsShowTheOrderOfTheOutsideCalls) {
    if (ChainCerts::mdQSign().empty()) GTEST_SKIP() << "this build embeds no CA certificates";
    const fs::path f = dir / "f.txt";
    test::writeText(f, "ordered");
    // The logs already hold requests from earlier tests, so the later checks count from these
    // starting values.
    const auto crlBefore = requestLog("xades-crl", ".head").size();
    const auto tsaBefore = requestLog("xades-tsa", ".req").size();
    const auto ocspBefore = requestLog("xades-ocsp", ".req").size();
    std::size_t crlAtTSA = 0, crlAtOCSP = 0, tsaAtOCSP = 0;
    // The chain is given by hand: the built-in signing CA, and a sub CA that is not built in. The
    // hooks record how many requests the peers had seen when the signer reached each step.
    const Bytes xml = sign(
        {f}, Format::c, SigType::detached, DigestAlgorithm::sha256, peers().pkiA / "holder.der",
        {ChainCerts::mdQSign(), test::readFile(peers().subCA)},
        [&] { crlAtTSA = requestLog("xades-crl", ".head").size(); },
        [&] {
            crlAtOCSP = requestLog("xades-crl", ".head").size();
            tsaAtOCSP = requestLog("xades-tsa", ".req").size();
        });
    const auto crls = requestLog("xades-crl", ".head");
    // An equal count shows that the time-stamp is fetched before any revocation data.
    EXPECT_EQ(crlAtTSA, crlBefore) << "no CRL before the time-stamp";
    EXPECT_EQ(tsaAtOCSP, tsaBefore + 1);
    EXPECT_EQ(crlAtOCSP, crlBefore + 1) << "the signer's CRL before OCSP";
    // The exact count also rules out a repeated fetch. It is asserted because the two lines below
    // index into the new entries.
    ASSERT_EQ(crls.size(), crlBefore + 2) << "one CRL for the signer, one for the sub CA, none for the signing CA";
    EXPECT_EQ(requestLine(crls[crlBefore]), "GET /signing-ca.crl HTTP/1.1");
    EXPECT_EQ(requestLine(crls[crlBefore + 1]), "GET /sub-ca.crl HTTP/1.1");
    EXPECT_EQ(requestLog("xades-ocsp", ".req").size(), ocspBefore + 1);

    const auto u = test::xades::facts(dir, xml)["unsigned"];
    // The order is signer, signing CA, sub CA, so the sub CA is at index 2.
    ASSERT_EQ(u["certRefs"].size(), 3u);
    EXPECT_EQ(u["certRefs"][2]["digest"], sha256Base64(peers().subCA));
    ASSERT_EQ(u["crlRefs"].size(), 2u);
    // The references keep the order in which the CRLs were fetched.
    expectCRLReference(u["crlRefs"][0], "signing-ca.crl", "signer");
    expectCRLReference(u["crlRefs"][1], "sub-ca.crl", "sub CA");
    ASSERT_EQ(u["ocspRefs"].size(), 1u);
    expectOCSPReference(dir, u["ocspRefs"][0], false, "by name");
}

TEST_F(XAdESBench, ACRLThatAnswers404IsNotReferencedAndTheDocumentIsStillMade) {
    const fs::path f = dir / "f.txt";
    test::writeText(f, "no CRL");
    const auto before = requestLog("xades-crl", ".head").size();
    const Bytes xml = sign({f}, Format::c, SigType::detached, DigestAlgorithm::sha256, peers().pkiB / "holder.der",
                           XAdESSigner::builtInChain());
    const auto crls = requestLog("xades-crl", ".head");
    // There is a single request, so the signer does not try again after the error.
    ASSERT_EQ(crls.size(), before + 1);
    EXPECT_EQ(requestLine(crls.back()), "GET /absent.crl HTTP/1.1");
    // The list element stays in the document, empty, instead of being left out. The search expects
    // this exact spelling without spaces.
    EXPECT_NE(std::string(textOf(xml)).find("<xades:CRLRefs></xades:CRLRefs>"), std::string::npos);
    EXPECT_TRUE(test::xades::xmlsec1Verify(dir, xml, {{"f.txt", f}}).verified);
}

TEST_F(XAdESBench, AResponderNamedByKeyGivesAnEmptyName) {
    if (ChainCerts::mdQSign().empty()) GTEST_SKIP() << "this build embeds no CA certificates";
    const fs::path f = dir / "f.txt";
    test::writeText(f, "by key");
    // The mode belongs to the shared responder and not to this test. It must be set back whether
    // signing succeeds or throws, or later tests would get answers in the wrong form.
    ocspMode("respond-by-key");
    Bytes xml;
    try {
        xml = sign({f}, Format::c, SigType::enveloping, DigestAlgorithm::sha256, peers().pkiA / "holder.der",
                   XAdESSigner::builtInChain());
    } catch (...) {
        // The exception is passed on after the reset, so the test still fails with its real cause.
        ocspMode("respond");
        throw;
    }
    ocspMode("respond");
    const auto u = test::xades::facts(dir, xml)["unsigned"];
    ASSERT_EQ(u["ocspRefs"].size(), 1u);
    expectOCSPReference(dir, u["ocspRefs"][0], true, "by key");
}

TEST_F(XAdESBench, AnOCSPFailureEndsTheSignature) {
    if (ChainCerts::mdQSign().empty()) GTEST_SKIP() << "this build embeds no CA certificates";
    const fs::path f = dir / "f.txt";
    test::writeText(f, "x");
    // Unlike a missing CRL, a failed OCSP request must stop the signing, so no document without
    // its revocation answer comes out.
    ocspMode("http-error");
    try {
        sign({f}, Format::c, SigType::detached, DigestAlgorithm::sha256, peers().pkiA / "holder.der",
             XAdESSigner::builtInChain());
        // This records the failure without leaving the test, so the responder's mode is still set
        // back below.
        ADD_FAILURE() << "signed despite the responder's error";
    } catch (const TrustServices::NetworkError& e) {
        // The error keeps the kind and the HTTP status, so a caller can tell an answer with an
        // error from a connection that failed.
        EXPECT_EQ(e.kind(), TrustServices::NetworkError::Kind::http);
        EXPECT_EQ(e.status(), 500);
    }
    ocspMode("respond");
}

// The gateway's remote variant: the caller's signature, the configured TSA and OCSP responder.
TEST_F(XAdESBench, RemoteSignatureThroughTheGateway) {
    const fs::path f = dir / "remote.txt";
    test::writeText(f, "remote");
    std::vector<SigningService::Step> steps;
    const Bytes certificate = test::readFile(pki("holder.der"));
    // No address is passed here; the fixture's environment variables name the loopback peers. The
    // callback signs the DigestInfo the service hands out, as a remote caller would.
    const Bytes xml = SigningService().signXAdES(
        {f}, Format::t, SigType::detached, DigestAlgorithm::sha1, certificate,
        [&](SigningService::Step s) { steps.push_back(s); },
        [&](ByteView digestInfo) { return test::cms::softwareSign(dir, digestInfo); });
    using S = SigningService::Step;
    // The whole list is compared, so a missing, repeated or misplaced step fails. A T signature
    // goes from the time-stamp straight to done.
    EXPECT_EQ(steps, (std::vector<S>{S::signing, S::timestamping, S::done}));
    // The detached document is supplied under its file name, the same key xmlsec1 gets below,
    // because the XML holds just its digest.
    const auto reports = SigningService::verify(xml, false, {{"remote.txt", test::readFile(f)}});
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_TRUE(reports[0].contentIntact && reports[0].signatureValid) << reports[0].summary();
    EXPECT_EQ(reports[0].level, "XAdES-T");
    EXPECT_TRUE(test::xades::xmlsec1Verify(dir, xml, {{"remote.txt", f}}).verified);
}
