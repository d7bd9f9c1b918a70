// The time-stamp round trip against the loopback authority (openssl ts -reply behind HTTP): the
// request is openssl's own query byte for byte, granted tokens pass openssl ts -verify, and every
// other answer ends in a "TSA ..." error.
#include "TrustBench.hpp"

#include "core/CardError.hpp"
#include "signing/TrustRequests.hpp"

#include <gtest/gtest.h>

using namespace velmora;
using namespace velmora::trust;

namespace {

// Appended to a base URL that ends in a slash. The first test looks for the same path in the
// logged request line, so changing it here means changing it there.
const std::string path = "velmora2/";

std::string tsaURL() { return baseURL("tsa") + path; }

// Gives the error text of a fetch. A grant yields a marker that matches none of the expected
// messages, so an unexpected success shows up as an ordinary mismatch.
std::string failureOf(ByteView signature) {
    try {
        TrustServices::fetchTimeStampToken(signature, tsaURL());
        return "<granted>";
    } catch (const CardError& e) {
        // Network trouble arrives here as a CardError too, with the network error's description in
        // brackets after "TSA request failed".
        return e.text();
    }
}

// openssl ts -verify of a token over the data, up to the test root.
test::ProcessResult verifyToken(const test::TempDir& dir, ByteView token, ByteView data) {
    test::writeFile(dir / "token.der", Bytes(token.begin(), token.end()));
    test::writeFile(dir / "data", Bytes(data.begin(), data.end()));
    // -token_in is needed because the input is the bare token, not the authority's whole response
    // with its status.
    return test::run({"openssl", "ts", "-verify", "-token_in", "-in", (dir / "token.der").string(), "-data",
                      (dir / "data").string(), "-CAfile", pki("chain.pem").string()});
}

// Any bytes will do, because the authority sees only their SHA-256 and never checks them as a
// signature.
const Bytes signature = bytesOf("RSA signature value standing in for the card's");

}  // namespace

TEST(TrustTSA, GrantedTokenIsOpenSSLsAnswerToOpenSSLsQuery) {
    setMode("tsa", "grant");
    test::TempDir dir;
    // Taken before the fetch, so that the check for exactly one new entry holds whatever earlier
    // tests have logged.
    const std::size_t before = logged("tsa", ".req").size();
    const Bytes token = TrustServices::fetchTimeStampToken(signature, tsaURL());

    // What went out is what openssl would send for the same data.
    test::writeFile(dir / "signature", signature);
    // The nonce is left out because a random value would make each query unique and a comparison
    // by bytes impossible.
    test::runChecked({"openssl", "ts", "-query", "-data", (dir / "signature").string(), "-sha256", "-cert", "-no_nonce",
                      "-out", (dir / "query.tsq").string()});
    const auto requests = logged("tsa", ".req");
    // An ASSERT, so that the last entry is read only when it is known to be this test's own
    // request.
    ASSERT_EQ(requests.size(), before + 1);
    EXPECT_EQ(test::hex(test::readFile(requests.back())), test::hex(test::readFile(dir / "query.tsq")));
    const std::string head = test::readText(logged("tsa", ".head").back());
    EXPECT_NE(head.find("POST /velmora2/ HTTP/1.1"), std::string::npos) << head;
    EXPECT_NE(head.find("application/timestamp-query"), std::string::npos) << head;

    // The token is the one the authority answered, and openssl accepts it for the signature.
    const auto verdict = verifyToken(dir, token, signature);
    EXPECT_EQ(verdict.exitCode, 0) << verdict.out << verdict.err;
    EXPECT_NE(verdict.out.find("Verification: OK"), std::string::npos) << verdict.out;
    const Bytes answered = test::readFile(logged("tsa", ".resp").back());
    // Parses the logged raw answer once more, with the signature's SHA-256 as the expected
    // imprint. The result must equal the fetched token, so the fetch hands on exactly what this
    // parser takes out of the answer.
    EXPECT_EQ(TrustServices::timeStampToken(answered, sha256(signature)), token);
}

// The time-stamp protocol has two granting statuses, granted and granted with modifications.
// Accepting only the first would turn this usable token away.
TEST(TrustTSA, GrantedWithModificationsIsAccepted) {
    setMode("tsa", "granted-with-mods");
    test::TempDir dir;
    const Bytes token = TrustServices::fetchTimeStampToken(signature, tsaURL());
    const auto verdict = verifyToken(dir, token, signature);
    EXPECT_EQ(verdict.exitCode, 0) << verdict.out << verdict.err;
}

// The token can verify only if the chunk sizes and line ends were removed before the answer was
// parsed.
TEST(TrustTSA, ChunkedAnswerIsDecoded) {
    setMode("tsa", "chunked");
    test::TempDir dir;
    const Bytes token = TrustServices::fetchTimeStampToken(signature, tsaURL());
    const auto verdict = verifyToken(dir, token, signature);
    EXPECT_EQ(verdict.exitCode, 0) << verdict.out << verdict.err;
}

TEST(TrustTSA, RefusedAnswers) {
    struct Case {
        const char* mode;
        std::string message;
    };
    const Case cases[] = {
        {"reject", "TSA response has no token"},
        {"reject-with-token", "TSA did not grant the time-stamp"},
        {"wrong-imprint", "TSA token does not match the signature"},
        {"garbage", "TSA response is not a sequence"},
        {"truncated", "TSA response is not a sequence"},
    };
    for (const Case& c : cases) {
        // Set anew for each row, because the peer keeps its mode until told otherwise.
        setMode("tsa", c.mode);
        EXPECT_EQ(failureOf(signature), c.message) << c.mode;
    }
}

TEST(TrustTSA, HTTPErrorNamesTheAuthority) {
    setMode("tsa", "http-error", {"--http-status", "503"});
    // The URL in the message comes from the HTTP error itself, which is wrapped whole.
    EXPECT_EQ(failureOf(signature), "TSA request failed (HTTP 503 from " + tsaURL() + ")");
}

TEST(TrustTSA, SlowAndStalledAnswersEndAtTheTimeout) {
    // One second against a delay of 20, so both modes must end by the client's clock. The loop
    // runs inside this scope, and the previous timeout comes back afterwards.
    const ScopedTimeout timeout(1);
    for (const char* mode : {"slow", "stall"}) {
        setMode("tsa", mode, {"--delay", "20"});
        // The wrapped text has brackets of its own around the system's message, hence the two
        // closing ones at the end.
        EXPECT_EQ(failureOf(signature),
                  "TSA request failed (Network error for " + tsaURL() + ": receive failed (Connection timed out))")
            << mode;
    }
    setMode("tsa", "grant");
}

TEST(TrustTSA, ConfiguredAuthorityFromTheEnvironment) {
    setMode("tsa", "grant");
    ::setenv("KAVRO_TSA_URL", tsaURL().c_str(), 1);
    // Without a URL argument the authority comes from the environment, so the call has to stand
    // between setting and removing the variable.
    const Bytes token = TrustServices::fetchTimeStampToken(signature);
    ::unsetenv("KAVRO_TSA_URL");
    test::TempDir dir;
    EXPECT_EQ(verifyToken(dir, token, signature).exitCode, 0);
}
