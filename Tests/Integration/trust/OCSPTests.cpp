// The OCSP round trip against the loopback responder (openssl ocsp -index behind HTTP): the request
// is openssl's own byte for byte, and the answers pass openssl ocsp -resp_text verification.
#include "TrustBench.hpp"

#include "signing/TrustRequests.hpp"

#include <gtest/gtest.h>

using namespace velmora;
using namespace velmora::trust;

namespace {

// openssl's reading of a response for one holder, verified up to the test root.
test::ProcessResult respText(const test::TempDir& dir, ByteView response, const std::string& holder) {
    // Each call overwrites the same file in dir, so a test may check several responses one after
    // another.
    test::writeFile(dir / "resp.der", Bytes(response.begin(), response.end()));
    // The result is returned unchecked, so the caller judges exit code and text. openssl prefixes
    // the status with the path given to -cert, which is why the tests look for "holder.pem: good".
    return test::run({"openssl", "ocsp", "-respin", (dir / "resp.der").string(), "-resp_text", "-CAfile",
                      pki("chain.pem").string(), "-issuer", pki("signing-ca.pem").string(), "-cert",
                      pki(holder + ".pem").string()});
}

// The issuer's certificate comes first, then the holder's. An empty result means that the peer
// gave no usable OCSP response; HTTP errors and timeouts come out as NetworkError instead.
std::optional<Bytes> fetch(const std::string& holder) {
    return TrustServices::fetchOCSP(test::readFile(pki("signing-ca.der")), test::readFile(pki(holder + ".der")),
                                    baseURL("ocsp"));
}

}  // namespace

TEST(TrustOCSP, RequestIsOpenSSLsAndTheAnswerVerifies) {
    setMode("ocsp", "respond");
    test::TempDir dir;
    const std::size_t before = logged("ocsp", ".req").size();
    const auto response = fetch("holder");
    // Has to be an ASSERT, since the response is dereferenced further down.
    ASSERT_TRUE(response);

    // openssl's CertID defaults to SHA-1, as this request does.
    test::runChecked({"openssl", "ocsp", "-issuer", pki("signing-ca.pem").string(), "-cert", pki("holder.pem").string(),
                      "-no_nonce", "-reqout", (dir / "req.der").string()});
    const auto requests = logged("ocsp", ".req");
    ASSERT_EQ(requests.size(), before + 1);
    // Compared as hex so that a mismatch prints readably.
    EXPECT_EQ(test::hex(test::readFile(requests.back())), test::hex(test::readFile(dir / "req.der")));
    const std::string head = test::readText(logged("ocsp", ".head").back());
    EXPECT_NE(head.find("POST / HTTP/1.1"), std::string::npos) << head;
    EXPECT_NE(head.find("application/ocsp-request"), std::string::npos) << head;

    const auto text = respText(dir, *response, "holder");
    EXPECT_EQ(text.exitCode, 0) << text.out << text.err;
    // Both output streams are searched, because openssl writes the verification result apart from
    // the response text.
    EXPECT_NE((text.out + text.err).find("Response verify OK"), std::string::npos) << text.err;
    EXPECT_NE(text.out.find("holder.pem: good"), std::string::npos) << text.out;
}

TEST(TrustOCSP, RevokedHolderAndResponderByKey) {
    test::TempDir dir;
    setMode("ocsp", "respond");
    // Revocation is a status inside a successful response, so fetch still returns a value; telling
    // good from revoked is left to whoever reads it.
    const auto revoked = fetch("holder-revoked");
    ASSERT_TRUE(revoked);
    const auto text = respText(dir, *revoked, "holder-revoked");
    EXPECT_NE(text.out.find("holder-revoked.pem: revoked"), std::string::npos) << text.out;
    EXPECT_NE(text.out.find("keyCompromise"), std::string::npos) << text.out;

    // An OCSP response may name its responder by key hash instead of by subject name, and openssl
    // must be able to match the signer in this form too.
    setMode("ocsp", "respond-by-key");
    const auto byKey = fetch("holder");
    ASSERT_TRUE(byKey);
    const auto keyText = respText(dir, *byKey, "holder");
    EXPECT_NE((keyText.out + keyText.err).find("Response verify OK"), std::string::npos) << keyText.err;
    EXPECT_NE(keyText.out.find("holder.pem: good"), std::string::npos) << keyText.out;
    setMode("ocsp", "respond");
}

TEST(TrustOCSP, ChunkedAnswerIsDecoded) {
    setMode("ocsp", "chunked");
    test::TempDir dir;
    const auto response = fetch("holder");
    // Set back before the assertion, because a failed ASSERT returns at once and would leave the
    // peer answering in chunks.
    setMode("ocsp", "respond");
    ASSERT_TRUE(response);
    const auto text = respText(dir, *response, "holder");
    EXPECT_NE(text.out.find("holder.pem: good"), std::string::npos) << text.out << text.err;
}

TEST(TrustOCSP, ShortErrorStatusesAreNoResponse) {
    for (const char* mode :
         {"malformed-request", "internal-error", "try-later", "sig-required", "unauthorized", "garbage"}) {
        setMode("ocsp", mode);
        // The result has to be empty, not an exception: a throw would leave the loop and skip the
        // remaining modes.
        EXPECT_FALSE(fetch("holder")) << mode;
    }
    setMode("ocsp", "respond");
}

TEST(TrustOCSP, HTTPErrorsAndTimeoutsPassThrough) {
    setMode("ocsp", "http-error", {"--http-status", "500"});
    try {
        fetch("holder");
        // Records a failure if nothing was thrown, but lets the test go on to the timeout half and
        // to the final mode reset.
        ADD_FAILURE();
    } catch (const TrustServices::NetworkError& e) {
        EXPECT_EQ(e.errorDescription(), "HTTP 500 from " + baseURL("ocsp"));
    }
    // Far below the peer's delay of 20 seconds, so the client's clock ends the exchange. The old
    // timeout returns when the test leaves this scope.
    const ScopedTimeout timeout(1);
    setMode("ocsp", "slow", {"--delay", "20"});
    try {
        fetch("holder");
        ADD_FAILURE();
    } catch (const TrustServices::NetworkError& e) {
        EXPECT_EQ(e.text(), "receive failed (Connection timed out)");
    }
    setMode("ocsp", "respond");
}
