// The detached CMS SignedData of a PDF signature, read back by openssl and python3-asn1crypto: signed
// with a software key through the signing callback, with a time-stamp token from openssl's own
// time-stamping unit embedded as the caller's unsigned attribute (no network here).
#include "signing/PAdESSigner.hpp"

#include "CMSPeers.hpp"
#include "core/CardError.hpp"
#include "core/ChainCerts.hpp"
#include "core/DER.hpp"
#include "signing/CertFields.hpp"
#include "signing/TrustServices.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>

using namespace velmora;
using namespace velmora::test;
using namespace velmora::test::cms;

namespace {

using Clock = std::chrono::system_clock;

// 2025-01-05 12:34:56 UTC.
const Clock::time_point signingDate = Clock::from_time_t(1736080496);

// These 19 bytes come before the 32-byte SHA-256 value in the DigestInfo handed to the signing
// callback, so a complete block is 19 + 32 = 51 bytes.
const Bytes sha256Prefix = {0x30, 0x31, 0x30, 0x0D, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                            0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20};

// Must be the certificate of the key that softwareSign uses by default, or openssl would not
// verify the signatures made here. The file is read again on each call.
Bytes holder() { return readFile(pki("holder.der")); }

// The signed content on disk and its digest, as the PDF writer would pass it.
struct Content {
    std::filesystem::path file;
    Bytes digest;
};

// The digest is taken from the same bytes that go to disk, so openssl can check the file against
// what was signed. The loop runs through all 256 byte values 16 times, CR, LF and NUL among them,
// so any text conversion of the content would show up as a wrong digest.
Content writeContent(const TempDir& dir) {
    Bytes data = bytesOf("%PDF-1.7 byte ranges standing in for a document\n");
    for (int i = 0; i < 4096; ++i) data.push_back(static_cast<std::uint8_t>(i * 7));
    writeFile(dir / "content.bin", data);
    return {dir / "content.bin", sha256(data)};
}

// A signing callback with the holder's software key that records what it was given.
struct Signer {
    // Held by reference: the folder has to outlive the Signer and each callback made from it.
    const TempDir& dir;
    // One entry per call, in call order, so its size also tells how often a signature was asked
    // for.
    std::vector<Bytes> digestInfos;
    // The latest signature only; the next call overwrites it. Copy it before building again, as
    // timeStamped does.
    Bytes signature;

    // The callback captures this, so the Signer must stay alive and in place while a build uses
    // it. One Signer can serve several builds, and its records then add up.
    PAdESSigner::SignBlock block() {
        return [this](ByteView digestInfo) {
            // The view is copied, because the recorded bytes are read long after the callback has
            // returned.
            digestInfos.emplace_back(digestInfo.begin(), digestInfo.end());
            signature = softwareSign(dir, digestInfo);
            return signature;
        };
    }
};

bool contains(ByteView haystack, ByteView needle) {
    return std::search(haystack.begin(), haystack.end(), needle.begin(), needle.end()) != haystack.end();
}

// Gives haystack.size(), not npos, when the needle is missing. Callers compare with the size
// before they use the offset.
std::size_t find(ByteView haystack, ByteView needle) {
    return static_cast<std::size_t>(std::search(haystack.begin(), haystack.end(), needle.begin(), needle.end()) -
                                    haystack.begin());
}

// Returns the text of a CardError, or a marker that matches no expected message when the body
// finishes normally. Other exception types pass through and fail the test that called it.
std::string failureOf(const std::function<void()>& body) {
    try {
        body();
        return "<built>";
    } catch (const CardError& e) {
        return e.text();
    }
}

// A fully signed and time-stamped CMS: RSA signatures are deterministic, so a first build yields the
// signature value over which openssl's TSA makes the token, and a second build with the same date
// embeds it.
struct TimeStampedCMS {
    Bytes cms;
    // The value the token was made over, and the one carried in cms.
    Bytes signature;
    Bytes token;
    // The token wrapped as an attribute, kept so that tests can look for exactly these bytes in
    // the CMS.
    Bytes attribute;
    // Two entries, one for the placeholder build and one for the final build.
    std::vector<Bytes> digestInfos;
};

// Solves a circular need: the token covers the signature, yet the attribute with the token has to
// be passed in before the signature exists. Signing twice works because unsigned attributes are
// not part of what is signed, so swapping the placeholder for the real token leaves the signature
// as it was.
TimeStampedCMS timeStamped(const TempDir& dir, const Content& content) {
    Signer signer{dir, {}, {}};
    // An empty SEQUENCE takes the place of the token.
    const Bytes placeholder = timeStampAttribute(DER::encodeTLV(0x30, {}));
    // The returned CMS is dropped; this build is run only for the signature that the callback
    // records.
    PAdESSigner::buildFullCMS(content.digest, holder(), placeholder, signingDate, signer.block());
    // Copied now, because the second build overwrites signer.signature.
    const Bytes first = signer.signature;
    TimeStampedCMS out;
    out.token = opensslToken(dir, first);
    out.attribute = timeStampAttribute(out.token);
    out.cms = PAdESSigner::buildFullCMS(content.digest, holder(), out.attribute, signingDate, signer.block());
    out.signature = signer.signature;
    out.digestInfos = signer.digestInfos;
    // If the two differed, the embedded token would cover a signature that is not in the CMS, and
    // the token checks would fail for a misleading reason.
    EXPECT_EQ(out.signature, first) << "same inputs and date, same signature";
    return out;
}

}  // namespace

TEST(CMSBuilder, DigestInfoCoversTheSetTaggedSignedAttributes) {
    TempDir dir;
    const Content content = writeContent(dir);
    const TimeStampedCMS built = timeStamped(dir, content);
    // Asserted, not just expected, because back() on an empty vector is undefined.
    ASSERT_EQ(built.digestInfos.size(), 2u);  // once per CMS
    const Bytes& digestInfo = built.digestInfos.back();
    // 19 prefix bytes and 32 digest bytes. The assertion also keeps the comparison with the prefix
    // and the end() - 32 below within the block.
    ASSERT_EQ(digestInfo.size(), 51u);
    EXPECT_TRUE(std::equal(sha256Prefix.begin(), sha256Prefix.end(), digestInfo.begin()));

    // asn1crypto's view of the attributes, hashed as RFC 5652 prescribes (SET tag), not as carried ([0]).
    const auto facts = asn1cryptoFacts(dir, built.cms);
    // Only the content bytes of the attributes, without tag and length, so the test can put either
    // tag in front and compare both digests.
    const Bytes contents = unhex(facts["signedAttrsContents"].get<std::string>());
    const Bytes hashed(digestInfo.end() - 32, digestInfo.end());
    // The pair of checks pins down the tag: the same contents under 0x31 must give the signed
    // digest, and under 0xA0 must not.
    EXPECT_EQ(hashed, sha256(DER::encodeTLV(0x31, contents)));
    EXPECT_NE(hashed, sha256(DER::encodeTLV(0xA0, contents)));
}

TEST(CMSBuilder, OpenSSLVerifiesTheSignatureAndTheEmbeddedToken) {
    TempDir dir;
    const Content content = writeContent(dir);
    const TimeStampedCMS built = timeStamped(dir, content);

    // Besides the verdict, this leaves the content openssl verified in verified-content.bin, which
    // is compared with the original below.
    const ProcessResult verdict = verifyCMS(dir, built.cms, content.file);
    EXPECT_EQ(verdict.exitCode, 0) << verdict.out << verdict.err;
    // openssl cms reports success on standard error, whereas openssl ts, further down, prints its
    // verdict on standard output.
    EXPECT_NE(verdict.err.find("Verification successful"), std::string::npos) << verdict.err;
    EXPECT_EQ(readFile(dir / "verified-content.bin"), readFile(content.file));

    // The token as asn1crypto finds it in the CMS is openssl's, and openssl accepts it for the
    // signature value.
    asn1cryptoFacts(dir, built.cms, "embedded-token.der");
    const Bytes embedded = readFile(dir / "embedded-token.der");
    EXPECT_EQ(embedded, built.token);
    // The data checked is the signature value, not the document, since that is what the token was
    // requested over.
    const ProcessResult tokenVerdict = verifyToken(dir, embedded, built.signature);
    EXPECT_EQ(tokenVerdict.exitCode, 0) << tokenVerdict.out << tokenVerdict.err;
    EXPECT_NE(tokenVerdict.out.find("Verification: OK"), std::string::npos) << tokenVerdict.out;
}

TEST(CMSBuilder, ContentOtherThanTheDigestedOneFailsVerification) {
    TempDir dir;
    const Content content = writeContent(dir);
    const TimeStampedCMS built = timeStamped(dir, content);
    Bytes other = readFile(content.file);
    // Flips one bit and keeps the length. The text line takes 48 bytes, so offset 100 is filler
    // byte 52: 52 * 7 = 364, stored as 108 (0x6C), becomes 0x6D. The signature over the attributes
    // still holds; it is the message digest that no longer fits.
    other[100] ^= 0x01;
    writeFile(dir / "other.bin", other);
    const ProcessResult verdict = verifyCMS(dir, built.cms, dir / "other.bin");
    EXPECT_NE(verdict.exitCode, 0) << verdict.out << verdict.err;
}

TEST(CMSBuilder, StructureAsAsn1cryptoReadsIt) {
    TempDir dir;
    const Content content = writeContent(dir);
    const TimeStampedCMS built = timeStamped(dir, content);
    const auto facts = asn1cryptoFacts(dir, built.cms);
    // A null result means the Python script ended with an error. Stopping here keeps the lookups
    // below from running on it.
    ASSERT_FALSE(facts.is_null());
    const CertFields fields = CertFields::parse(holder());

    // The pair that the script's alg() returns: the dotted identifier and the parameters in hex.
    // 0500 is an encoded NULL, so the parameters have to be present, not left out.
    const nlohmann::json sha256Null = {"2.16.840.1.101.3.4.2.1", "0500"};
    EXPECT_EQ(facts["contentType"], "1.2.840.113549.1.7.2");
    EXPECT_EQ(facts["version"], "v1");
    // json::array is needed here: a plain brace list holding one pair that starts with a string
    // would be taken for an object with that string as its key.
    EXPECT_EQ(facts["digestAlgorithms"], nlohmann::json::array({sha256Null}));
    EXPECT_EQ(facts["encapContentType"], "1.2.840.113549.1.7.1");
    // Detached: the CMS names the content type but does not carry the content.
    EXPECT_EQ(facts["eContentPresent"], false);
    EXPECT_EQ(facts["crlsPresent"], false);
    // Signer first, then the qualified-signing CA and the root.
    EXPECT_EQ(facts["certificateHashes"],
              nlohmann::json::array({lowerHex(sha256(holder())), lowerHex(sha256(ChainCerts::mdQSign())),
                                     lowerHex(sha256(ChainCerts::mdTrustCA()))}));

    EXPECT_EQ(facts["signerInfoCount"], 1);
    EXPECT_EQ(facts["signerVersion"], "v1");
    EXPECT_EQ(facts["sid"], "issuer_and_serial_number");
    // Compared as encoded bytes, so a re-encoded name that merely reads the same would not pass.
    EXPECT_EQ(facts["sidIssuer"], lowerHex(fields.issuerDER));
    // subspan(2) drops the tag and a single length byte, which fits serial numbers of fewer than
    // 128 bytes.
    EXPECT_EQ(facts["sidSerial"], lowerHex(ByteView(fields.serialTLV).subspan(2)));  // leading 00 kept
    EXPECT_EQ(facts["digestAlgorithm"], sha256Null);
    EXPECT_EQ(facts["signatureAlgorithm"], nlohmann::json({"1.2.840.113549.1.1.11", "0500"}));

    // DER orders a SET OF by the encoded bytes of its elements. These attributes have content
    // lengths of 24, 28, 47 and 55, and as the length is the second byte, that alone decides the
    // order. Adding or changing an attribute can move the others.
    EXPECT_EQ(facts["signedAttrTypes"], nlohmann::json::array({"1.2.840.113549.1.9.3", "1.2.840.113549.1.9.5",
                                                               "1.2.840.113549.1.9.4", "1.2.840.113549.1.9.16.2.47"}));
    EXPECT_EQ(facts["signedAttrValueCounts"], nlohmann::json::array({1, 1, 1, 1}));
    EXPECT_EQ(facts["contentTypeValue"], "1.2.840.113549.1.7.1");
    EXPECT_EQ(facts["signingTimeTag"], "utc_time");
    EXPECT_EQ(facts["signingTime"], "2025-01-05T12:34:56+00:00");
    EXPECT_EQ(facts["messageDigest"], lowerHex(content.digest));
    // SigningCertificateV2 { certs { ESSCertIDv2 { certHash } } }: default hash algorithm, no
    // issuerSerial, no policies.
    EXPECT_EQ(facts["signingCertificateV2"],
              "30263024302204"
              "20" +
                  lowerHex(sha256(holder())));
    EXPECT_EQ(facts["signature"], lowerHex(built.signature));

    // The caller's attribute, byte for byte, alone under [1].
    EXPECT_EQ(facts["unsignedAttrTypes"], nlohmann::json::array({"1.2.840.113549.1.9.16.2.14"}));
    // Compared with the attribute as the caller built it, so the builder must not re-encode it.
    EXPECT_EQ(facts["unsignedAttrsContents"], lowerHex(built.attribute));
    EXPECT_TRUE(contains(built.cms, DER::encodeTLV(0xA1, built.attribute)));
}

TEST(CMSBuilder, OpenSSLPrintsTheAttributesInOrder) {
    TempDir dir;
    const Content content = writeContent(dir);
    const TimeStampedCMS built = timeStamped(dir, content);
    writeFile(dir / "print.cms", built.cms);
    const ProcessResult printed = runChecked(
        {"openssl", "cms", "-cmsout", "-print", "-inform", "DER", "-in", (dir / "print.cms").string(), "-noout"});
    const std::string& text = printed.out;
    // Each search starts where the previous match began, which turns a list of finds into a check
    // of the order. Starting from signedAttrs: also keeps a later label from matching in the
    // certificates printed before it.
    std::size_t at = 0;
    for (const char* expected :
         {"signedAttrs:", "object: contentType", "object: signingTime", "UTCTIME:Jan  5 12:34:56 2025 GMT",
          "object: messageDigest", "object: id-smime-aa-signingCertificateV2",
          "signatureAlgorithm:", "sha256WithRSAEncryption", "unsignedAttrs:", "object: id-smime-aa-timeStampToken"}) {
        const std::size_t found = text.find(expected, at);
        // Must stop the test: npos carried into the next search would make each later label look
        // missing too.
        ASSERT_NE(found, std::string::npos) << "missing or out of order: " << expected << "\n" << text;
        at = found;
    }
}

TEST(CMSBuilder, InstantsChangeOnlyTheSigningTimeAndTheSignature) {
    TempDir dir;
    const Content content = writeContent(dir);
    // Nothing verifies this token, so it may cover unrelated bytes. Both builds share it, which
    // rules it out as a source of differences.
    const Bytes attribute = timeStampAttribute(opensslToken(dir, bytesOf("any signature")));
    Signer first{dir, {}, {}};
    const Bytes a = PAdESSigner::buildFullCMS(content.digest, holder(), attribute, signingDate, first.block());
    const Bytes signatureA = first.signature;
    Signer second{dir, {}, {}};
    // 49 hours are two days and one hour, so 5 January 12:34:56 becomes 7 January 13:34:56. The
    // text changes but keeps its 13 characters.
    const Bytes b = PAdESSigner::buildFullCMS(content.digest, holder(), attribute, signingDate + std::chrono::hours(49),
                                              second.block());
    // Patching in place below only makes sense when all lengths and offsets agree.
    ASSERT_EQ(a.size(), b.size());
    // The signing time is among the signed attributes, so a new date changes the digest and with
    // it the signature.
    EXPECT_NE(first.digestInfos, second.digestInfos);
    EXPECT_NE(signatureA, second.signature);

    // Put b's signing time and signature into a: the rest is identical.
    Bytes patched = a;
    const Bytes timeA = bytesOf("250105123456Z"), timeB = bytesOf("250107133456Z");
    ASSERT_TRUE(contains(b, timeB));
    std::copy(timeB.begin(), timeB.end(), patched.begin() + static_cast<std::ptrdiff_t>(find(patched, timeA)));
    // The signature is looked up by value, so the test needs no knowledge of where the builder
    // puts it.
    const std::size_t at = find(patched, signatureA);
    ASSERT_LT(at, patched.size());
    std::copy(second.signature.begin(), second.signature.end(), patched.begin() + static_cast<std::ptrdiff_t>(at));
    EXPECT_EQ(patched, b);
}

TEST(CMSBuilder, SigningTimeEncoding) {
    struct Case {
        // Seconds since 1970; negative for the dates around 1950.
        std::int64_t unixTime;
        std::uint8_t tag;
        const char* text;
        const char* iso;  // as asn1crypto reads it back
    };
    // The last four rows are two pairs one second apart, on either side of the points where the
    // encoding changes between tag 0x17 with a two-digit year and tag 0x18 with four digits.
    const Case cases[] = {
        {1736080496, 0x17, "250105123456Z", "2025-01-05T12:34:56+00:00"},
        {2524607999, 0x17, "491231235959Z", "2049-12-31T23:59:59+00:00"},
        // From 2050 on (and before 1950) a two-digit year would be read as the wrong century.
        {2524608000, 0x18, "20500101000000Z", "2050-01-01T00:00:00+00:00"},
        {-631152000, 0x17, "500101000000Z", "1950-01-01T00:00:00+00:00"},
        {-631152001, 0x18, "19491231235959Z", "1949-12-31T23:59:59+00:00"},
    };
    TempDir dir;
    const Content content = writeContent(dir);
    const Bytes attribute = timeStampAttribute(opensslToken(dir, bytesOf("any signature")));
    // The added 999 ms matter most before 1970: -631152001 s plus 0.999 s is still in 1949, but
    // cutting towards zero would give -631152000, which is 1950 and takes the other tag. The
    // conversion has to round down.
    for (const Case& c : cases) {
        // Fractions of a second are cut, not rounded.
        const auto date = Clock::from_time_t(static_cast<std::time_t>(c.unixTime)) + std::chrono::milliseconds(999);
        // A dummy signature of 256 bytes will do, because only the encoding is read and nothing is
        // verified.
        const Bytes cms = PAdESSigner::buildFullCMS(content.digest, holder(), attribute, date,
                                                    [](ByteView) { return Bytes(256, 0x01); });
        // The time is searched for inside its SET wrapper, so tag, length and text are all fixed,
        // not just the digits.
        EXPECT_TRUE(contains(cms, DER::encodeTLV(0x31, DER::encodeTLV(c.tag, bytesOf(c.text))))) << c.text;
        EXPECT_EQ(asn1cryptoFacts(dir, cms)["signingTime"], c.iso) << c.text;
    }
}

TEST(CMSBuilder, CertificateSetKeepsTheSignerFirstWhateverItsIssuer) {
    TempDir dir;
    // A self-signed certificate whose issuer is none of the built-in CAs. Its key is never used,
    // as the signature below is a dummy.
    runChecked({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", (dir / "other.key").string(),
                "-subj", "/CN=Other Issuer Signer", "-days", "2", "-outform", "DER", "-out",
                (dir / "other.der").string()});
    const Bytes other = readFile(dir / "other.der");
    const Content content = writeContent(dir);
    const Bytes attribute = timeStampAttribute(opensslToken(dir, bytesOf("any signature")));
    const Bytes cms = PAdESSigner::buildFullCMS(content.digest, other, attribute, signingDate,
                                                [](ByteView) { return Bytes(256, 0x01); });
    const auto facts = asn1cryptoFacts(dir, cms);
    nlohmann::json expected = nlohmann::json::array({lowerHex(sha256(other))});
    // An empty CA certificate is expected to be left out of the set, not to appear as an empty
    // entry.
    for (const Bytes* ca : {&ChainCerts::mdQSign(), &ChainCerts::mdTrustCA()})
        if (!ca->empty()) expected.push_back(lowerHex(sha256(*ca)));
    EXPECT_EQ(facts["certificateHashes"], expected);
}

TEST(CMSBuilder, Failures) {
    TempDir dir;
    const Content content = writeContent(dir);
    const Bytes attribute = timeStampAttribute(DER::encodeTLV(0x30, {}));
    int calls = 0;
    // Makes a callback that counts its calls and gives a fixed answer. The counter is shared by
    // reference, while the answer is copied into each callback.
    const auto counting = [&calls](Bytes answer) {
        return [&calls, answer](ByteView) {
            ++calls;
            return answer;
        };
    };

    // An empty answer from the callback must not end up in a CMS. It can only be noticed after the
    // call, hence the count of one.
    EXPECT_EQ(
        failureOf([&] { PAdESSigner::buildFullCMS(content.digest, holder(), attribute, signingDate, counting({})); }),
        "Empty signature");
    EXPECT_EQ(calls, 1);

    // Certificate errors come before any signature is asked for.
    calls = 0;
    EXPECT_EQ(failureOf([&] {
                  PAdESSigner::buildFullCMS(content.digest, bytesOf("not a certificate"), attribute, signingDate,
                                            counting(Bytes(256, 1)));
              }),
              "Invalid certificate");
    // The SEQUENCE claims five content bytes and has one. The parser's message has to reach the
    // caller as it is.
    EXPECT_EQ(failureOf([&] {
                  PAdESSigner::buildFullCMS(content.digest, Bytes{0x30, 0x05, 0x30}, attribute, signingDate,
                                            counting(Bytes(256, 1)));
              }),
              "DER truncated payload");
    EXPECT_EQ(calls, 0);

    // The callback's own error ends the CMS unchanged.
    struct CardGone : std::exception {};
    // CardGone is not a CardError, so this would fail if the builder caught foreign exceptions and
    // turned them into its own.
    EXPECT_THROW(PAdESSigner::buildFullCMS(content.digest, holder(), attribute, signingDate,
                                           [](ByteView) -> Bytes { throw CardGone(); }),
                 CardGone);
    EXPECT_THROW(PAdESSigner::buildFullCMS(content.digest, holder(), attribute, signingDate,
                                           [](ByteView) -> Bytes { throw CardError::wrongPIN(2); }),
                 CardError);
}

TEST(CMSBuilder, WithoutAnAuthorityTheTimeStampFailsAfterSigning) {
    // No address configured in a test build: the fetch over the signature fails by name.
    ::unsetenv("KAVRO_TSA_URL");
    // tsaURL throws when no authority is known, which is the state this test needs. If it returns
    // an address the test is skipped, as a real request might succeed. The variable is cleared
    // first so that the environment cannot cause the skip.
    try {
        GTEST_SKIP() << "this build names an authority: " << TrustServices::tsaURL();
    } catch (const TrustServices::NetworkError&) {}
    TempDir dir;
    const Content content = writeContent(dir);
    int calls = 0;
    const std::string failure = failureOf([&] {
        // Unlike buildFullCMS, this call is given neither a date nor an attribute; it has to get
        // the token itself once the signature exists.
        PAdESSigner::buildDetachedCMS(content.digest, holder(), [&](ByteView) {
            ++calls;
            return Bytes(256, 0x01);
        });
    });
    // rfind with position 0 tests for a prefix; the rest of the message is left open.
    EXPECT_EQ(failure.rfind("TSA request failed (", 0), 0u) << failure;
    // The signature is asked for once and before the fetch, because the token covers it. A failed
    // fetch therefore comes after the key has been used.
    EXPECT_EQ(calls, 1);
    // Fetching directly gives the same text, so the builder passes the error on without rewording
    // it.
    EXPECT_EQ(failureOf([] { PAdESSigner::fetchTimestampToken(bytesOf("data")); }), failure);
}
