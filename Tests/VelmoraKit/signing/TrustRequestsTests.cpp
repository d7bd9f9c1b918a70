/*
 * Checks time-stamp and OCSP requests byte for byte against those the openssl tool writes, and the
 * reading of time-stamp replies against hand-built DER and tokens openssl signs. Reply builds a
 * good answer that a test bends in one field, and checkFailure turns the outcome into text to
 * compare. The fetch tests send the same requests over HTTP to a LoopbackPeer with a prepared
 * answer and then inspect what it received. Network failures of the time-stamp fetch arrive as
 * CardError, while the OCSP fetch lets NetworkError through. Several tests need openssl or python3
 * on the machine.
 */
#include "signing/TrustRequests.hpp"

#include "core/CardError.hpp"
#include "core/DER.hpp"
#include "signing/CertFields.hpp"
#include "signing/TrustServices.hpp"
#include "LoopbackPeer.hpp"
#include "Support/TestSupport.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

using namespace velmora;
using velmora::test::LoopbackPeer;

using test::ScopedEnv;

namespace {

Bytes tlv(std::uint8_t tag, const Bytes& content) { return DER::encodeTLV(tag, content); }

Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) append(out, p);
    return out;
}

// These constants are complete encodings with tag and length, not bare identifier bytes: 0x06 0x09
// announces nine bytes of content. They can therefore be joined by cat or searched for as they
// stand.
const Bytes oidSHA256 = {0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x01};
const Bytes oidSHA1 = {0x06, 0x05, 0x2B, 0x0E, 0x03, 0x02, 0x1A};
const Bytes oidSignedData = {0x06, 0x09, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x07, 0x02};
const Bytes oidData = {0x06, 0x09, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x07, 0x01};
const Bytes oidTSTInfo = {0x06, 0x0B, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x09, 0x10, 0x01, 0x04};
const Bytes null = {0x05, 0x00};

// A TimeStampResp shaped like an authority's answer (the token's signer info is left out: the
// check reads only the status and the imprint).
struct Reply {
    // A whole INTEGER with tag and length, so that a test can bend the tag or the size as well as
    // the value; der() adds the SEQUENCE around it.
    Bytes status = {0x02, 0x01, 0x00};
    Bytes contentType = oidSignedData;
    Bytes eContentType = oidTSTInfo;
    Bytes algorithm = tlv(0x30, cat({oidSHA256, null}));
    Bytes digest = sha256(bytesOf("signature"));
    Bytes afterTSTInfo;  // inside the OCTET STRING, after the TSTInfo

    // The imprint is the third field, after a version and a policy identifier, so those two must
    // be present for a reader to reach it. The serial number and time after it complete the
    // structure.
    Bytes tstInfo() const {
        return tlv(0x30, cat({{0x02, 0x01, 0x01},
                              {0x06, 0x03, 0x2A, 0x03, 0x04},
                              tlv(0x30, cat({algorithm, tlv(0x04, digest)})),
                              {0x02, 0x01, 0x07},
                              tlv(0x18, bytesOf("20250105000000Z"))}));
    }
    // Lengths are computed from the inside out, so bending a field still gives consistent outer
    // lengths. The extra bytes go inside the OCTET STRING for that reason: only the end of the
    // TSTInfo is then wrong. The last empty SET stands where signer infos would be.
    Bytes token() const {
        const Bytes encap = tlv(0x30, cat({eContentType, tlv(0xA0, tlv(0x04, cat({tstInfo(), afterTSTInfo})))}));
        const Bytes signedData =
            tlv(0x30, cat({{0x02, 0x01, 0x03}, tlv(0x31, tlv(0x30, oidSHA256)), encap, tlv(0x31, {})}));
        return tlv(0x30, cat({contentType, tlv(0xA0, signedData)}));
    }
    Bytes der() const { return tlv(0x30, cat({tlv(0x30, status), token()})); }
};

// An accepted reply gives a text that matches none of the expected messages, so wrong acceptance
// shows up as a failed comparison. Exceptions other than CardError are not caught and fail the
// test.
std::string checkFailure(ByteView body, ByteView imprint) {
    try {
        TrustServices::timeStampToken(body, imprint);
        return "<accepted>";
    } catch (const CardError& e) {
        return e.text();
    }
}

const std::string& opensslTSConfig(const test::TempDir& dir) {
    // The string is static because the function returns a reference. A second call changes what an
    // earlier reference shows, so callers copy the result.
    static std::string path;
    path = (dir / "tsa.cnf").string();
    test::writeText(dir / "tsa.cnf",
                    "[ tsa ]\ndefault_tsa = tsa_config\n"
                    "[ tsa_config ]\n"
                    "serial = " +
                        (dir / "serial").string() +
                        "\n"
                        "crypto_device = builtin\n"
                        "signer_cert = " +
                        (dir / "tsa.pem").string() +
                        "\n"
                        "signer_key = " +
                        (dir / "tsa.key").string() +
                        "\n"
                        "signer_digest = sha256\n"
                        "default_policy = 1.2.3.4.1\n"
                        "digests = sha256, sha1\n"
                        "accuracy = secs:1\n"
                        "ess_cert_id_alg = sha256\n");
    test::writeText(dir / "serial", "01\n");
    // openssl signs time-stamps only with a certificate whose extended key usage is critical and
    // names timeStamping. The key is left unencrypted so that no command stops to ask for a
    // password.
    test::runChecked({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                      "-keyout", (dir / "tsa.key").string(), "-out", (dir / "tsa.pem").string(), "-days", "30", "-subj",
                      "/CN=Unit TSA", "-addext", "extendedKeyUsage=critical,timeStamping"});
    return path;
}

}  // namespace

TEST(TimeStampRequest, ThirtyTwoZeroBytes) {
    const Bytes req = timeStampRequest(Bytes(32, 0));
    ASSERT_EQ(req.size(), 59u);
    // The outer length 0x39 is 57: 3 bytes of version, 51 of imprint and 3 for the closing TRUE
    // that asks for the signer's certificate. The imprint is 2 + 15 for the algorithm + 34 for the
    // digest = 51. With the outer header that makes 59 bytes.
    EXPECT_EQ(test::hex(req), "30390201013031300D060960864801650304020105000420" + std::string(64, '0') + "0101FF");
}

TEST(TimeStampRequest, IdenticalToOpenSSLQuery) {
    test::TempDir dir;
    for (const Bytes& data : {bytesOf("signature value"), Bytes(256, 0xA5), Bytes{}}) {
        test::writeFile(dir / "data", data);
        // The -cert option sets the same TRUE at the end, and -no_nonce leaves out a random number
        // that would make every query different.
        const auto query = test::runChecked({"openssl", "ts", "-query", "-data", (dir / "data").string(), "-sha256",
                                             "-cert", "-no_nonce", "-out", (dir / "query.tsq").string()});
        EXPECT_EQ(test::hex(timeStampRequest(sha256(data))), test::hex(test::readFile(dir / "query.tsq")));
    }
}

TEST(OCSPRequest, IdenticalToOpenSSLAndKeepsTheSerialAsEncoded) {
    test::TempDir dir;
    test::runChecked({"/usr/bin/python3", test::fixture("certs/make_field_certs.py").string(), dir.path().string()});
    for (const char* name : {"issuer", "leaf"})
        test::runChecked({"openssl", "x509", "-inform", "der", "-in", (dir / (std::string(name) + ".der")).string(),
                          "-out", (dir / (std::string(name) + ".pem")).string()});
    // openssl's CertID digest is SHA-1 unless another is named, as here.
    test::runChecked({"openssl", "ocsp", "-issuer", (dir / "issuer.pem").string(), "-cert", (dir / "leaf.pem").string(),
                      "-no_nonce", "-reqout", (dir / "req.der").string()});
    const Bytes issuer = test::readFile(dir / "issuer.der");
    const Bytes leaf = test::readFile(dir / "leaf.der");
    const Bytes request = TrustServices::ocspRequest(issuer, leaf);
    EXPECT_EQ(test::hex(request), test::hex(test::readFile(dir / "req.der")));

    const CertFields fields = CertFields::parse(leaf);
    // Index 2 is the first content byte after tag and length. The leading zero keeps a number with
    // its top bit set positive; dropping it would name another serial, which the responder would
    // not find.
    ASSERT_EQ(fields.serialTLV[2], 0x00);  // the fixture's serial has its top bit set
    EXPECT_NE(test::hex(request).find(test::hex(fields.serialTLV)), std::string::npos);
    // The serial is the last field of the request, so ending with it also shows that no extension
    // such as a nonce follows.
    EXPECT_TRUE(test::hex(request).ends_with(test::hex(fields.serialTLV)));
}

TEST(OCSPRequest, CertificateErrorsPassThrough) {
    try {
        TrustServices::ocspRequest(bytesOf("not a certificate"), bytesOf("x"));
        ADD_FAILURE();
    } catch (const CardError& e) {
        EXPECT_EQ(e.text(), "Invalid certificate");
    }
}

TEST(TimeStampToken, GrantedReplies) {
    const Reply granted;
    const Bytes imprint = sha256(bytesOf("signature"));
    // The token comes back exactly as it stood in the reply, without being encoded again.
    EXPECT_EQ(TrustServices::timeStampToken(granted.der(), imprint), granted.token());
    Reply withMods;
    // Status 1 means granted with modifications and counts as granted, just like 0.
    withMods.status = {0x02, 0x01, 0x01};
    EXPECT_EQ(TrustServices::timeStampToken(withMods.der(), imprint), withMods.token());
    Reply withText;  // status text and failInfo do not matter once granted
    withText.status = cat({{0x02, 0x01, 0x00}, tlv(0x30, tlv(0x0C, bytesOf("ok")))});
    EXPECT_EQ(TrustServices::timeStampToken(withText.der(), imprint), withText.token());
    Reply bareAlgorithm;  // SHA-256 without the NULL parameters
    bareAlgorithm.algorithm = tlv(0x30, oidSHA256);
    EXPECT_EQ(TrustServices::timeStampToken(bareAlgorithm.der(), imprint), bareAlgorithm.token());
}

TEST(TimeStampToken, RefusedReplies) {
    const Bytes imprint = sha256(bytesOf("signature"));
    struct Case {
        const char* what;
        Bytes body;
        const char* message;
    };
    std::vector<Case> cases;
    // Starts from a good reply and applies one change before encoding, so the expected message
    // belongs to that change alone.
    auto bent = [&](const char* what, auto change, const char* message) {
        Reply r;
        change(r);
        cases.push_back({what, r.der(), message});
    };
    cases.push_back({"html", bytesOf("<html>no</html>"), "TSA response is not a sequence"});
    // A rejection without a token reports the missing token, while one with a token reports the
    // status, so the token is looked for before the status is judged.
    cases.push_back({"status only (rejection)", tlv(0x30, tlv(0x30, {0x02, 0x01, 0x02})), "TSA response has no token"});
    cases.push_back({"nothing", {}, "TSA response is not a sequence"});
    cases.push_back({"empty SEQUENCE", tlv(0x30, {}), "TSA response has no token"});
    // The length byte 0x80 means "until an end marker", which BER allows but DER does not, so the
    // outer SEQUENCE is already refused.
    cases.push_back({"indefinite length",
                     {0x30, 0x80, 0x30, 0x03, 0x02, 0x01, 0x00, 0x00, 0x00},
                     "TSA response is not a sequence"});
    const Bytes whole = Reply().der();
    cases.push_back({"cut short", Bytes(whole.begin(), whole.begin() + 40), "TSA response is not a sequence"});
    {
        // The header 0x30 0x20 claims 32 bytes of content, but the answer ends right after it.
        Bytes inner = tlv(0x30, cat({tlv(0x30, {0x02, 0x01, 0x00}), {0x30, 0x20}}));  // token header only
        cases.push_back({"token cut at the end", inner, "TSA response has no token"});
    }
    {
        const Reply r;
        cases.push_back({"token not a SEQUENCE", tlv(0x30, cat({tlv(0x30, r.status), tlv(0x31, {})})),
                         "TSA response has no token"});
        // The token claims five bytes and five zero bytes do follow in the buffer, but outside the
        // answer's SEQUENCE. The limit has to be the parent's end and not the buffer's.
        Bytes escaping = tlv(0x30, cat({tlv(0x30, r.status), {0x30, 0x05}}));  // token runs past the answer
        append(escaping, Bytes(5, 0));
        cases.push_back({"token past the answer", escaping, "TSA response has no token"});
    }
    bent(
        "rejection with a token",
        [](Reply& r) {
            r.status = {0x02, 0x01, 0x02};
        },
        "TSA did not grant the time-stamp");
    bent(
        "waiting",
        [](Reply& r) {
            r.status = {0x02, 0x01, 0x03};
        },
        "TSA did not grant the time-stamp");
    bent(
        "revocationWarning",
        [](Reply& r) {
            r.status = {0x02, 0x01, 0x04};
        },
        "TSA did not grant the time-stamp");
    bent(
        "status 256",
        [](Reply& r) {
            // The value 256 is encoded as 0x01 0x00; a reader that looked at the last byte alone
            // would see 0 and take it as granted.
            r.status = {0x02, 0x02, 0x01, 0x00};
        },
        "TSA did not grant the time-stamp");
    bent(
        "status not an INTEGER",
        [](Reply& r) {
            r.status = {0x0A, 0x01, 0x00};
        },
        "TSA did not grant the time-stamp");
    bent(
        "no status", [](Reply& r) { r.status = {}; }, "TSA did not grant the time-stamp");
    bent(
        "imprint of other data", [](Reply& r) { r.digest = sha256(bytesOf("other")); },
        "TSA token does not match the signature");
    bent(
        "imprint of the unhashed value", [](Reply& r) { r.digest = bytesOf("signature"); },
        "TSA token does not match the signature");
    bent(
        "SHA-1 label",
        [](Reply& r) {
            // The digest stays the right SHA-256 value, so it is the algorithm label itself that
            // is compared.
            r.algorithm = tlv(0x30, cat({oidSHA1, null}));
        },
        "TSA token does not match the signature");
    bent(
        "SHA-256 with parameters other than NULL",
        [](Reply& r) {
            r.algorithm = tlv(0x30, cat({oidSHA256, {0x04, 0x00}}));
        },
        "TSA token does not match the signature");
    bent(
        "not SignedData", [](Reply& r) { r.contentType = oidData; }, "TSA token is malformed");
    bent(
        "not a TSTInfo", [](Reply& r) { r.eContentType = oidData; }, "TSA token is malformed");
    bent(
        "bytes after the TSTInfo", [](Reply& r) { r.afterTSTInfo = {0x00}; }, "TSA token is malformed");
    {
        // An inner length that points beyond its parent (but not beyond the buffer).
        const Reply r;
        Bytes token = r.token();
        // This points just past the identifier, at the tag of the [0] element, so index 1 is its
        // length byte. That is 83 and becomes 103, still below 128 and so a single-byte length.
        // The parent has only 83 bytes left, but the 30 zero bytes added after the token keep the
        // overrun inside the buffer.
        const auto at =
            std::search(token.begin(), token.end(), oidTSTInfo.begin(), oidTSTInfo.end()) + oidTSTInfo.size();
        at[1] = static_cast<std::uint8_t>(at[1] + 20);  // the [0] around the OCTET STRING
        cases.push_back({"inner length beyond its parent", tlv(0x30, cat({tlv(0x30, r.status), token, Bytes(30, 0)})),
                         "TSA token is malformed"});
    }
    for (const Case& c : cases) EXPECT_EQ(checkFailure(c.body, imprint), c.message) << c.what;
}

// The verdict on accepted tokens comes from openssl: a reply it wrote is accepted, and the token
// returned is the one `openssl ts -verify` checks against the data.
TEST(TimeStampToken, OpenSSLReplyIsAcceptedAndVerifies) {
    test::TempDir dir;
    const std::string config = opensslTSConfig(dir);
    const Bytes signature = bytesOf("signature value bytes");
    test::writeFile(dir / "query.tsq", timeStampRequest(sha256(signature)));
    test::runChecked({"openssl", "ts", "-reply", "-config", config, "-queryfile", (dir / "query.tsq").string(), "-out",
                      (dir / "reply.tsr").string()});
    const Bytes token = TrustServices::timeStampToken(test::readFile(dir / "reply.tsr"), sha256(signature));
    test::writeFile(dir / "token.der", token);
    test::writeFile(dir / "data", signature);
    // Here -token_in says that the input is a bare token and not a whole reply, and -partial_chain
    // lets the given certificate serve as trust anchor. openssl hashes the data file itself, so
    // the check does not rest on the sha256 used above.
    test::runChecked({"openssl", "ts", "-verify", "-token_in", "-in", (dir / "token.der").string(), "-data",
                      (dir / "data").string(), "-CAfile", (dir / "tsa.pem").string(), "-partial_chain"});
    EXPECT_EQ(checkFailure(test::readFile(dir / "reply.tsr"), sha256(bytesOf("another signature"))),
              "TSA token does not match the signature");
}

TEST(FetchTimeStampToken, PostsTheQueryAndChecksTheReply) {
    test::TempDir dir;
    const std::string config = opensslTSConfig(dir);
    const Bytes signature = bytesOf("the signature");
    // The reply can be made before the fetch because the query holds no nonce: the same signature
    // gives the same query again.
    test::writeFile(dir / "query.tsq", timeStampRequest(sha256(signature)));
    test::runChecked({"openssl", "ts", "-reply", "-config", config, "-queryfile", (dir / "query.tsq").string(), "-out",
                      (dir / "reply.tsr").string()});
    const Bytes reply = test::readFile(dir / "reply.tsr");
    LoopbackPeer peer(test::answer("HTTP/1.1 200 OK\r\nContent-Type: application/timestamp-reply\r\nContent-Length: " +
                                   std::to_string(reply.size()) + "\r\n\r\n" +
                                   std::string(reply.begin(), reply.end())));
    const Bytes token = TrustServices::fetchTimeStampToken(signature, peer.url("/velmora2/"));
    const std::string request = peer.request();
    EXPECT_TRUE(request.starts_with("POST /velmora2/ HTTP/1.1\r\n")) << request;
    EXPECT_NE(request.find("\r\nContent-Type: application/timestamp-query\r\n"), std::string::npos);
    // The body must follow the blank line and be exactly the query, with nothing after it.
    EXPECT_TRUE(request.ends_with("\r\n\r\n" +
                                  std::string(reinterpret_cast<const char*>(test::readFile(dir / "query.tsq").data()),
                                              test::readFile(dir / "query.tsq").size())));
    EXPECT_EQ(token, TrustServices::timeStampToken(reply, sha256(signature)));
}

TEST(FetchTimeStampToken, NetworkFailuresBecomeTSAErrors) {
    LoopbackPeer peer(test::answer("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n"));
    const std::string url = peer.url("/velmora2/");
    try {
        TrustServices::fetchTimeStampToken(bytesOf("s"), url);
        ADD_FAILURE();
    } catch (const CardError& e) {
        EXPECT_EQ(e.kind(), CardError::Kind::signFailed);
        EXPECT_EQ(e.text(), "TSA request failed (HTTP 404 from " + url + ")");
    }
    try {
        // The scheme alone is refused, and the .example domain is reserved, so no real host is
        // involved.
        TrustServices::fetchTimeStampToken(bytesOf("s"), "https://tsa.example/");
        ADD_FAILURE();
    } catch (const CardError& e) {
        EXPECT_EQ(e.text(),
                  "TSA request failed (Network error for https://tsa.example/: only http:// URLs are supported)");
    }
}

TEST(FetchTimeStampToken, ConfiguredAuthority) {
    LoopbackPeer peer(test::answer("HTTP/1.1 503 Busy\r\n\r\n"));
    {
        // Without a URL argument the fetch takes the address from this variable, as the peer's URL
        // in the message shows. The inner block ends the setting before the unset case begins.
        ScopedEnv tsa("KAVRO_TSA_URL", peer.url("/velmora2/").c_str());
        try {
            TrustServices::fetchTimeStampToken(bytesOf("s"));
            ADD_FAILURE();
        } catch (const CardError& e) {
            EXPECT_EQ(e.text(), "TSA request failed (HTTP 503 from " + peer.url("/velmora2/") + ")");
        }
    }
    ScopedEnv none("KAVRO_TSA_URL", nullptr);
    try {
        // With the variable unset, a build that has a default address would send the next request
        // to a real authority, so the test stops here unless tsaURL throws.
        TrustServices::tsaURL();
        GTEST_SKIP() << "this build names a default authority";
    } catch (const TrustServices::NetworkError&) {}
    try {
        TrustServices::fetchTimeStampToken(bytesOf("s"));
        ADD_FAILURE();
    } catch (const CardError& e) {
        EXPECT_EQ(e.text(),
                  "TSA request failed (Network error for the time-stamping authority: no address configured "
                  "(set KAVRO_TSA_URL))");
    }
}

TEST(FetchOCSP, AnswersOfAHundredBytesOrLessAreNoResponse) {
    test::TempDir dir;
    test::runChecked({"/usr/bin/python3", test::fixture("certs/make_field_certs.py").string(), dir.path().string()});
    const Bytes issuer = test::readFile(dir / "issuer.der");
    const Bytes leaf = test::readFile(dir / "leaf.der");
    // The limit lies between 100, which gives no response, and 101, which is returned unchanged.
    // The body is just a repeated byte, so the fetch does not check that it is a real OCSP
    // response.
    for (std::size_t size : {0u, 5u, 100u, 101u}) {
        const std::string body(size, '\x30');
        LoopbackPeer peer(
            test::answer("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(size) + "\r\n\r\n" + body));
        const auto answer = TrustServices::fetchOCSP(issuer, leaf, peer.url());
        if (size <= 100)
            EXPECT_FALSE(answer) << size;
        else
            EXPECT_EQ(answer, bytesOf(body));
        const std::string request = peer.request();
        EXPECT_TRUE(request.starts_with("POST / HTTP/1.1\r\n")) << request;
        EXPECT_NE(request.find("\r\nContent-Type: application/ocsp-request\r\n"), std::string::npos);
        const Bytes der = TrustServices::ocspRequest(issuer, leaf);
        EXPECT_TRUE(request.ends_with(std::string(der.begin(), der.end())));
    }
}

TEST(FetchOCSP, ErrorsPassThrough) {
    LoopbackPeer peer(test::answer("HTTP/1.1 500 Internal\r\n\r\n"));
    test::TempDir dir;
    test::runChecked({"/usr/bin/python3", test::fixture("certs/make_field_certs.py").string(), dir.path().string()});
    try {
        TrustServices::fetchOCSP(test::readFile(dir / "issuer.der"), test::readFile(dir / "leaf.der"), peer.url());
        ADD_FAILURE();
    } catch (const TrustServices::NetworkError& e) {
        // Unlike the time-stamp fetch, this one does not rewrap the failure, so callers can still
        // read the HTTP status.
        EXPECT_EQ(e.kind(), TrustServices::NetworkError::Kind::http);
        EXPECT_EQ(e.status(), 500);
    }
    try {
        // The certificate error appears instead of a network error because the request has to be
        // built from both certificates before anything can be sent.
        TrustServices::fetchOCSP(bytesOf("x"), bytesOf("y"), peer.url());
        ADD_FAILURE();
    } catch (const CardError& e) {
        EXPECT_EQ(e.text(), "Invalid certificate");
    }
}
