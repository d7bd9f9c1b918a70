// The CMS builder's own time-stamp fetch against the loopback authority (openssl ts -reply behind
// HTTP): a granted token over the signature value ends up in the CMS and passes openssl ts -verify;
// every other answer ends the CMS with its "TSA ..." error after the one signature.
#include "TrustBench.hpp"

#include "VelmoraKit/signing/CMSPeers.hpp"
#include "core/CardError.hpp"
#include "signing/PAdESSigner.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

using namespace velmora;
using namespace velmora::trust;

namespace {

// The base URL is read from the peer's state file on each call and already ends in a slash, so the
// path is added without one.
std::string tsaURL() { return baseURL("tsa") + "velmora2/"; }

// Points the configured authority at the loopback peer for one test.
class ScopedAuthority {
public:
    // The last argument, 1, replaces a value the environment may already hold, so the loopback
    // peer wins over any outer setting.
    explicit ScopedAuthority(const std::string& url) { ::setenv("KAVRO_TSA_URL", url.c_str(), 1); }
    // Runs on every way out of the test, including the early return of a failed ASSERT. The
    // variable is removed, not put back to an earlier value.
    ~ScopedAuthority() { ::unsetenv("KAVRO_TSA_URL"); }
    // Copying is ruled out because the copy's destructor would unset the variable while the
    // original is still in scope.
    ScopedAuthority(const ScopedAuthority&) = delete;
    ScopedAuthority& operator=(const ScopedAuthority&) = delete;
};

// What one build left behind. On success cms is filled and failure stays empty; on a CardError it
// is the other way round. signature and calls are set inside the signing callback, so they are
// there even when a later step fails.
struct Signed {
    Bytes cms;
    Bytes signature;
    int calls = 0;
    std::string failure;
};

// The builder is given only the SHA-256 of these bytes. The bytes themselves are needed again when
// the detached CMS is verified against a file.
const Bytes content = bytesOf("byte ranges of a PDF document");

// Builds one CMS with the test holder's certificate and turns a CardError into data, so that the
// refusal cases can compare its text. An exception of another type is not caught and fails the
// test.
Signed buildDetached(const test::TempDir& dir) {
    Signed out;
    try {
        out.cms =
            PAdESSigner::buildDetachedCMS(sha256(content), test::readFile(pki("holder.der")), [&](ByteView digestInfo) {
                // Counted before signing, so a callback that throws would still show up as a call.
                ++out.calls;
                // Kept aside because the time-stamp covers exactly this value, and the tests check
                // query and token against it.
                out.signature = test::cms::softwareSign(dir, digestInfo);
                return out.signature;
            });
    } catch (const CardError& e) {
        out.failure = e.text();
    }
    return out;
}

}  // namespace

TEST(TrustTSA, CMSEmbedsTheGrantedTokenOverTheSignature) {
    setMode("tsa", "grant");
    const ScopedAuthority authority(tsaURL());
    test::TempDir dir;
    // The log may hold requests of earlier tests, so only the growth from this count says anything
    // about the build below.
    const std::size_t before = logged("tsa", ".req").size();
    const Signed built = buildDetached(dir);
    ASSERT_EQ(built.failure, "");
    EXPECT_EQ(built.calls, 1);
    EXPECT_EQ(logged("tsa", ".req").size(), before + 1);  // one request per signature

    // The query is over the signature value: openssl's own query for it, byte for byte.
    test::writeFile(dir / "signature.bin", built.signature);
    // With no nonce the query follows from the data and the options alone; a random nonce would
    // make the two queries differ on each run.
    test::runChecked({"openssl", "ts", "-query", "-data", (dir / "signature.bin").string(), "-sha256", "-cert",
                      "-no_nonce", "-out", (dir / "expected.tsq").string()});
    // The log list is sorted by path, so its last entry is taken as the newest request.
    EXPECT_EQ(test::readFile(logged("tsa", ".req").back()), test::readFile(dir / "expected.tsq"));

    test::writeFile(dir / "content.bin", content);
    const auto verdict = test::cms::verifyCMS(dir, built.cms, dir / "content.bin");
    EXPECT_EQ(verdict.exitCode, 0) << verdict.out << verdict.err;

    // The last argument names the file in dir that receives the token, read back below. Comparing
    // with a one-element array also proves that the time-stamp is the only unsigned attribute.
    const auto facts = test::cms::asn1cryptoFacts(dir, built.cms, "embedded.der");
    EXPECT_EQ(facts["unsignedAttrTypes"], nlohmann::json::array({"1.2.840.113549.1.9.16.2.14"}));
    const Bytes token = test::readFile(dir / "embedded.der");
    const auto tokenVerdict = test::cms::verifyToken(dir, token, built.signature);
    EXPECT_EQ(tokenVerdict.exitCode, 0) << tokenVerdict.out << tokenVerdict.err;
    EXPECT_NE(tokenVerdict.out.find("Verification: OK"), std::string::npos) << tokenVerdict.out;
    // The token is the authority's, copied unchanged out of its answer.
    const Bytes answer = test::readFile(logged("tsa", ".resp").back());
    // The token must occur in the answer as one unbroken run of bytes, so re-encoding it on the
    // way into the CMS would fail here even if the result still verified.
    EXPECT_NE(std::search(answer.begin(), answer.end(), token.begin(), token.end()), answer.end());
}

// The fetch is not tied to a CMS: the data here is a piece of XML text, and the token has to
// verify over exactly those bytes.
TEST(TrustTSA, CMSFetchTimestampTokenForOtherData) {
    setMode("tsa", "grant");
    const ScopedAuthority authority(tsaURL());
    test::TempDir dir;
    const Bytes signatureValue = bytesOf("<ds:SignatureValue>AAAA</ds:SignatureValue>");
    const Bytes token = PAdESSigner::fetchTimestampToken(signatureValue);
    const auto verdict = test::cms::verifyToken(dir, token, signatureValue);
    EXPECT_EQ(verdict.exitCode, 0) << verdict.out << verdict.err;
}

TEST(TrustTSA, CMSCallerAttributeMakesNoRequest) {
    setMode("tsa", "grant");
    const ScopedAuthority authority(tsaURL());
    test::TempDir dir;
    const std::size_t before = logged("tsa", ".req").size();
    // This token covers other data than the signature. It still has to go in unchanged, because
    // the builder takes a caller's attribute as given. The authority is in grant mode, so a stray
    // request would succeed and only the log count would reveal it.
    const Bytes attribute = test::cms::timeStampAttribute(test::cms::opensslToken(dir, bytesOf("earlier")));
    const Bytes cms =
        PAdESSigner::buildFullCMS(sha256(content), test::readFile(pki("holder.der")), attribute,
                                  std::chrono::system_clock::now(), [](ByteView) { return Bytes(256, 0x5A); });
    EXPECT_EQ(logged("tsa", ".req").size(), before);
    EXPECT_EQ(test::cms::asn1cryptoFacts(dir, cms)["unsignedAttrsContents"], test::cms::lowerHex(attribute));
}

TEST(TrustTSA, CMSRefusedAnswers) {
    const ScopedAuthority authority(tsaURL());
    struct Case {
        const char* mode;
        std::vector<std::string> options;
        std::string message;
    };
    // The first two rows differ in what is checked: a refusal without a token is reported as a
    // missing token, while a refusal that carries one is still rejected for its status.
    const Case cases[] = {
        {"reject", {}, "TSA response has no token"},
        {"reject-with-token", {}, "TSA did not grant the time-stamp"},
        {"wrong-imprint", {}, "TSA token does not match the signature"},
        {"garbage", {}, "TSA response is not a sequence"},
        {"truncated", {}, "TSA response is not a sequence"},
        {"http-error", {"--http-status", "404"}, "TSA request failed (HTTP 404 from " + tsaURL() + ")"},
    };
    for (const Case& c : cases) {
        setMode("tsa", c.mode, c.options);
        test::TempDir dir;
        const Signed built = buildDetached(dir);
        EXPECT_EQ(built.failure, c.message) << c.mode;
        EXPECT_EQ(built.calls, 1) << c.mode;  // signed once, nothing retried
        EXPECT_TRUE(built.cms.empty()) << c.mode;
    }
    // The mode belongs to the running peer and outlives this test, so it is set back for whatever
    // runs next.
    setMode("tsa", "grant");
}
