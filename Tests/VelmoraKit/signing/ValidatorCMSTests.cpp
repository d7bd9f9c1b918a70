// Reading the signatures' CMS for verification: what openssl cms -sign and this system's CMS builder
// write, read back against python3-asn1crypto and openssl; the signer chosen by its identifier; BER
// re-encoded; time-stamp times against openssl ts; hand-built oddities and damaged input.
#include "signing/Validator.hpp"

#include "CMSPeers.hpp"
#include "PDFVerdicts.hpp"
#include "core/DER.hpp"
#include "signing/PAdESSigner.hpp"

#include <cpcsc.h>

#include <gtest/gtest.h>

#include <chrono>

namespace velmora {
namespace {

using test::TempDir;
namespace cms = test::cms;

// Nested calls build a structure from the inside out, with the length worked out at each level:
// tlv(0x30, {0x02, 0x01, 0x01}) gives 30 03 02 01 01.
Bytes tlv(std::uint8_t tag, const Bytes& content) { return DER::encodeTLV(tag, content); }

// An empty part adds nothing, which is how the builders below leave out optional fields.
Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) append(out, p);
    return out;
}

// The signature is detached: openssl leaves the content out of the CMS, so both are kept together
// for the verification.
struct OpenSSLSignature {
    Bytes content;
    Bytes cms;
};

// openssl cms -sign over the content with the holder's key; further options as given.
OpenSSLSignature opensslSign(const TempDir& dir, const std::string& content, std::vector<std::string> options = {}) {
    // The content file stays in the directory, and later checks hand it to openssl as dir /
    // "content.bin". Another call with the same directory overwrites it along with the CMS.
    test::writeText(dir / "content.bin", content);
    std::vector<std::string> argv = {"openssl",
                                     "cms",
                                     "-sign",
                                     "-binary",
                                     "-md",
                                     "sha256",
                                     "-nosmimecap",
                                     "-outform",
                                     "DER",
                                     "-in",
                                     (dir / "content.bin").string(),
                                     "-signer",
                                     cms::pki("holder.pem").string(),
                                     "-inkey",
                                     cms::pki("holder.key.pem").string(),
                                     "-out",
                                     (dir / "openssl.cms").string()};
    argv.insert(argv.end(), options.begin(), options.end());
    test::runChecked(argv);
    return {bytesOf(content), test::readFile(dir / "openssl.cms")};
}

// python3-asn1crypto's reading (BER accepted): the signed attributes' content, the raw values, the
// signature, and the subjects of the certificate set in order.
nlohmann::json asn1Facts(const TempDir& dir, ByteView bytes) {
    // Reads the first SignerInfo and the first value of each attribute, keyed by dotted OID.
    // contents leaves out the outer tag and length, which is the form parts->attrsContent has. The
    // hex is upper case so that it can be compared as text with hexString.
    static const char* script = R"PY(
import json, sys
from asn1crypto import cms
info = cms.ContentInfo.load(open(sys.argv[1], 'rb').read())
si = info['content']['signer_infos'][0]
values = {a['type'].dotted: a['values'][0] for a in si['signed_attrs']}
print(json.dumps({
    'attrs': si['signed_attrs'].contents.hex().upper(),
    'digest': values['1.2.840.113549.1.9.4'].native.hex().upper(),
    'time': values['1.2.840.113549.1.9.5'].chosen.contents.decode(),
    'signature': si['signature'].native.hex().upper(),
    'certificates': [c.chosen.subject.human_friendly for c in info['content']['certificates']],
}))
)PY";
    test::writeFile(dir / "facts.cms", Bytes(bytes.begin(), bytes.end()));
    const auto r = test::runChecked({"/usr/bin/python3", "-c", script, (dir / "facts.cms").string()});
    return r.exitCode == 0 ? nlohmann::json::parse(r.out) : nlohmann::json();
}

// The certificate set rewritten root first (signing CA, then the holder), as some signers send it.
Bytes rootFirst(const TempDir& dir, ByteView bytes) {
    // Rewriting the set does not disturb the signature, because that covers the signed attributes
    // and not the certificates. The certificates keep the order of the arguments. Lengths below
    // 0x80 take one byte; longer ones get a count byte first, so 1000 becomes 82 03 E8.
    static const char* script = R"PY(
import sys
from asn1crypto import cms
def tlv(tag, content):
    n = len(content)
    if n < 0x80: head = bytes([n])
    else:
        b = n.to_bytes((n.bit_length() + 7) // 8, 'big')
        head = bytes([0x80 | len(b)]) + b
    return bytes([tag]) + head + content
info = cms.ContentInfo.load(open(sys.argv[1], 'rb').read())
sd = info['content']
# Written by hand: a SET OF dumped by the library would come out sorted.
certificates = tlv(0xA0, b''.join(open(p, 'rb').read() for p in sys.argv[3:]))
body = sd['version'].dump() + sd['digest_algorithms'].dump() + sd['encap_content_info'].dump() + certificates
body += sd['signer_infos'].dump()
out = tlv(0x30, info['content_type'].dump() + tlv(0xA0, tlv(0x30, body)))
open(sys.argv[2], 'wb').write(out)
)PY";
    test::writeFile(dir / "in.cms", Bytes(bytes.begin(), bytes.end()));
    test::runChecked({"/usr/bin/python3", "-c", script, (dir / "in.cms").string(), (dir / "root-first.cms").string(),
                      cms::pki("root-ca.der").string(), cms::pki("signing-ca.der").string(),
                      cms::pki("holder.der").string()});
    return test::readFile(dir / "root-first.cms");
}

// Calls the converter twice: once without a buffer to learn the size, then with one of that size.
// An empty result stands for failure in either call.
Bytes toDER(ByteView ber) {
    std::size_t length = 0;
    if (c_cms_to_der(ber.data(), ber.size(), nullptr, &length) != 0) return {};
    Bytes out(length);
    if (c_cms_to_der(ber.data(), ber.size(), out.data(), &length) != 0) return {};
    // length goes in as the room available and comes back as the bytes written, so the buffer is
    // trimmed to the second call's answer.
    out.resize(length);
    return out;
}

// Each value read from the CMS is checked against a source outside the validator: asn1crypto's
// reading, the digest of the content, or the certificate file. The report built from the same
// bytes is then checked for its verdicts and its readable fields.
TEST(ValidatorCMS, ReadsWhatOpenSSLWrites) {
    TempDir dir;
    const OpenSSLSignature s = opensslSign(dir, "the signed bytes", {"-certfile", cms::pki("chain.pem").string()});
    const auto parts = Validator::parseCMS(s.cms);
    ASSERT_TRUE(parts);
    const nlohmann::json facts = asn1Facts(dir, s.cms);
    EXPECT_EQ(hexString(parts->attrsContent), facts["attrs"].get<std::string>());
    EXPECT_EQ(hexString(parts->messageDigest), facts["digest"].get<std::string>());
    // Holds because opensslSign asks for -md sha256; another digest option would break this line
    // and not the parser.
    EXPECT_EQ(parts->messageDigest, sha256(s.content));
    EXPECT_EQ(parts->signingTime, facts["time"].get<std::string>());
    EXPECT_EQ(hexString(parts->signature), facts["signature"].get<std::string>());
    EXPECT_FALSE(parts->hasTimestamp);
    EXPECT_FALSE(parts->tstGenTime);
    EXPECT_EQ(Validator::signerCertificate(*parts), test::readFile(cms::pki("holder.der")));

    const Validator::Report r = Validator::verifyPDFSignature(s.cms, s.content, "Signature1", "PAdES");
    EXPECT_TRUE(r.contentIntact);
    EXPECT_TRUE(r.signatureValid);
    EXPECT_TRUE(r.chainTrusted);
    EXPECT_EQ(r.signer, "ANA TESTOVA");
    // With no time-stamp in the CMS, the level stays at B-B.
    EXPECT_EQ(r.level, "PAdES-B-B");
    EXPECT_EQ(r.signingTime, Validator::readableDate(facts["time"].get<std::string>()));
    EXPECT_EQ(r.certificateDetails.at("Subject \u00B7 Personal identifier"), "2000101000017");
    EXPECT_EQ(r.signerIDNP(), "2000101000017");
    // The count is in bytes, not characters: 18 up to the dash, 3 for the dash in UTF-8, a space,
    // and 11 for the signer's name make 33.
    EXPECT_EQ(r.summary().substr(0, 33), "Signature1: VALID \u2014 ANA TESTOVA");

    // The two verdicts are independent. Other content no longer matches the message digest, but
    // the signature covers the signed attributes, and those are unchanged.
    const Validator::Report other = Validator::verifyPDFSignature(s.cms, bytesOf("other bytes"), "Signature1", "PAdES");
    EXPECT_FALSE(other.contentIntact);
    EXPECT_TRUE(other.signatureValid);
}

// The signer is the certificate that the SignerInfo names, wherever it stands in the set.
TEST(ValidatorCMS, SignerChosenByItsIdentifier) {
    TempDir dir;
    const Bytes holder = test::readFile(cms::pki("holder.der"));
    // A SignerInfo can name its certificate in two ways, by issuer and serial number or by key
    // identifier. Both must lead to the holder, who stands last in the rewritten set.
    for (bool keyIdentifier : {false, true}) {
        SCOPED_TRACE(keyIdentifier ? "subjectKeyIdentifier" : "issuerAndSerialNumber");
        // openssl adds no certificates of its own, so the set consists of the three that rootFirst
        // puts in.
        std::vector<std::string> options = {"-nocerts"};
        if (keyIdentifier) options.push_back("-keyid");
        const OpenSSLSignature s = opensslSign(dir, "content for the set order", options);
        const Bytes reordered = rootFirst(dir, s.cms);
        const nlohmann::json facts = asn1Facts(dir, reordered);
        ASSERT_EQ(facts["certificates"].size(), 3u);
        // Confirms that the root really comes first. Otherwise simply taking the first certificate
        // could pass the test as well.
        EXPECT_NE(facts["certificates"][0].get<std::string>().find("Root"), std::string::npos) << facts.dump();
        // openssl accepts the rewritten CMS too, so a failure further down would lie with the
        // validator and not with the rewriting.
        const auto verified = cms::verifyCMS(dir, reordered, dir / "content.bin");
        EXPECT_EQ(verified.exitCode, 0) << verified.err;

        const auto parts = Validator::parseCMS(reordered);
        ASSERT_TRUE(parts);
        EXPECT_EQ(Validator::signerCertificate(*parts), holder);
        const Validator::Report r = Validator::verifyPDFSignature(reordered, s.content, "Signature1", "PAdES");
        EXPECT_TRUE(r.contentIntact && r.signatureValid && r.chainTrusted) << r.summary();
        EXPECT_EQ(r.signer, "ANA TESTOVA");
    }
    // A set without the named certificate: the first one is taken, and the signature does not verify.
    auto parts = Validator::parseCMS(rootFirst(dir, opensslSign(dir, "x", {"-nocerts"}).cms));
    ASSERT_TRUE(parts);
    // Tag 0x80 is the key identifier form of the signer's name, here twenty bytes of 0x11 that fit
    // none of the three certificates. The choice then falls back to the first in the set, the
    // root.
    parts->sid = tlv(0x80, Bytes(20, 0x11));
    EXPECT_EQ(Validator::signerCertificate(*parts), test::readFile(cms::pki("root-ca.der")));
}

// BER as NSS and openssl -stream write it: re-encoded as DER by the native layer, the signed
// attributes byte for byte as signed, and accepted by openssl.
TEST(ValidatorCMS, BERIsReencodedAsDER) {
    TempDir dir;
    const OpenSSLSignature s = opensslSign(dir, "streamed", {"-stream"});
    // A second byte of 0x80 is the mark of an indefinite length. If openssl wrote definite lengths
    // here, the rest of the test would pass without trying the conversion.
    ASSERT_EQ(s.cms[1], 0x80) << "openssl -stream writes indefinite lengths";
    const Bytes der = toDER(s.cms);
    ASSERT_FALSE(der.empty());
    EXPECT_NO_THROW(DER::parseElement(der, 0));
    // The signature was made over these bytes, so any change to them during conversion would
    // invalidate it.
    EXPECT_EQ(asn1Facts(dir, der)["attrs"], asn1Facts(dir, s.cms)["attrs"]);
    const auto verified = cms::verifyCMS(dir, der, dir / "content.bin");
    EXPECT_EQ(verified.exitCode, 0) << verified.err;

    // Zero padding after the CMS (as in /Contents) is ignored.
    Bytes padded = s.cms;
    // An indefinite length ends with two zero bytes of its own, so the end of the CMS has to come
    // from its structure. Stripping trailing zeros would take part of the CMS away too.
    padded.resize(padded.size() + 300, 0);
    const Validator::Report r = Validator::verifyPDFSignature(padded, s.content, "Signature1", "PAdES");
    EXPECT_TRUE(r.contentIntact && r.signatureValid) << r.summary();

    // An empty sequence of indefinite length is well-formed BER but no CMS, and the conversion
    // fails.
    EXPECT_TRUE(toDER(Bytes{0x30, 0x80, 0x00, 0x00}).empty());
    std::size_t length = 0;
    EXPECT_EQ(c_cms_to_der(nullptr, 0, nullptr, &length), -1);
    // On input, length is the room in the buffer. Three bytes are too few, and the call reports -1
    // instead of writing a part.
    length = 3;
    Bytes small(3);
    EXPECT_EQ(c_cms_to_der(s.cms.data(), s.cms.size(), small.data(), &length), -1) << "too little room";
}

// Tokens with serials 1 to 50 and random imprints: their TSTInfo bytes hold 0x18 in many places
// before the genTime, which is found by structure.
TEST(ValidatorCMS, TimeStampTimesAgreeWithOpenSSL) {
    TempDir dir;
    const Bytes digest = sha256(bytesOf("content"));
    const Bytes holder = test::readFile(cms::pki("holder.der"));
    // A fixed signing time keeps the built CMS independent of the clock. The time compared below
    // comes from the token, not from here.
    const auto date = std::chrono::system_clock::from_time_t(1736080496);
    for (int i = 0; i < 50; ++i) {
        SCOPED_TRACE(i);
        Bytes data(40);
        // Repeatable data that differs in each round: at k = 0 the byte is i * 31 modulo 256,
        // which does not repeat within 50 rounds. For i = 1 and k = 2 the sum is 31 + 34 + 4 = 69.
        for (std::size_t k = 0; k < data.size(); ++k) data[k] = static_cast<std::uint8_t>(i * 31 + k * 17 + k * k);
        const Bytes token = cms::opensslToken(dir, data);
        test::writeFile(dir / "token.der", token);
        const auto text =
            test::runChecked({"openssl", "ts", "-reply", "-in", (dir / "token.der").string(), "-token_in", "-text"});
        // openssl prints the time in readable form; the helper brings it into the form in which
        // the parser returns tstGenTime.
        const std::string genTime = test::verdicts::genTimeOf(text.out);
        ASSERT_FALSE(genTime.empty()) << text.out;

        // The callback returns 256 fixed bytes and no real signature. This test looks only at the
        // time-stamp, whose level and time are reported regardless.
        const Bytes signedData = PAdESSigner::buildFullCMS(digest, holder, cms::timeStampAttribute(token), date,
                                                           [](ByteView) { return Bytes(256, 0x5A); });
        const auto parts = Validator::parseCMS(signedData);
        ASSERT_TRUE(parts);
        EXPECT_TRUE(parts->hasTimestamp);
        EXPECT_EQ(parts->tstGenTime, genTime);
        // The content is left empty, as neither the level nor the time-stamp's time depends on it.
        const Validator::Report r = Validator::verifyPDFSignature(signedData, {}, "Signature1", "PAdES");
        EXPECT_EQ(r.level, "PAdES-B-T");
        EXPECT_EQ(r.timestampTime, Validator::readableDate(genTime));
    }
}

// A SignedData put together by hand, with the pieces a case replaces.
struct Pieces {
    // Present but empty, the two bytes A0 00. This differs from no set at all, which a case gets
    // by assigning {}.
    Bytes certificates = tlv(0xA0, Bytes{});
    std::vector<Bytes> extraBeforeSigners;
    // Left empty, either attribute field is omitted from the SignerInfo along with its wrapper,
    // instead of being written with no content.
    Bytes attributes;
    Bytes unsignedAttributes;
    // If empty, signedData writes one SET holding the SignerInfo made from these pieces. Otherwise
    // the elements are used as given, so a case can supply several or one with the wrong tag.
    std::vector<Bytes> signerSets;
    Bytes extraAfterSigners;
};

// Complete elements with tag and length in front, ready to be joined: 0x09 counts the nine bytes
// that follow, and 0x0B in the later ones counts eleven.
const Bytes digestOID = {0x06, 0x09, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x09, 0x04};
const Bytes timeOID = {0x06, 0x09, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x09, 0x05};
const Bytes tokenOID = {0x06, 0x0B, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x09, 0x10, 0x02, 0x0E};
const Bytes tstInfoOID = {0x06, 0x0B, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x09, 0x10, 0x01, 0x04};

// Writes the fields in the order CMS prescribes. The marker goes into the serial number and the
// first signature byte, so a test can tell which SignerInfo was read: marker 0x02 gives the
// signature 02 EE.
Bytes signerInfo(const Pieces& p, std::uint8_t marker = 0x01) {
    return tlv(0x30, cat({{0x02, 0x01, 0x01},
                          tlv(0x30, {0x30, 0x00, 0x02, 0x01, marker}),
                          tlv(0x30, {0x06, 0x01, 0x2A}),
                          p.attributes.empty() ? Bytes{} : tlv(0xA0, p.attributes),
                          tlv(0x30, {0x06, 0x01, 0x2A}),
                          tlv(0x04, {marker, 0xEE}),
                          p.unsignedAttributes.empty() ? Bytes{} : tlv(0xA1, p.unsignedAttributes)}));
}

// Lays out the body as version, digest algorithms, content, certificates, extras, signer sets and
// trailing bytes, then wraps it in a ContentInfo. The outer lengths are computed last, so they
// stay correct even when a piece inside is malformed.
Bytes signedData(const Pieces& p) {
    Bytes body = cat({{0x02, 0x01, 0x01}, tlv(0x31, {}), tlv(0x30, {0x06, 0x01, 0x2A}), p.certificates});
    for (const Bytes& extra : p.extraBeforeSigners) append(body, extra);
    if (p.signerSets.empty())
        append(body, tlv(0x31, signerInfo(p)));
    else
        for (const Bytes& set : p.signerSets) append(body, set);
    append(body, p.extraAfterSigners);
    return tlv(0x30, cat({{0x06, 0x01, 0x2A}, tlv(0xA0, tlv(0x30, body))}));
}

// values is a complete element and gets no SET from here; the caller adds it, or leaves it out to
// test that shape.
Bytes attribute(const Bytes& oid, const Bytes& values) { return tlv(0x30, cat({oid, values})); }

// Builds only the parts needed to reach the TSTInfo: its OID and the [0] with the OCTET STRING.
// The imprint and the serial are filled with 0x18, the tag of the time itself, so a search for
// that byte would stop in the imprint and read 18 18 as a time of 24 bytes.
Bytes token(const Bytes& genTime) {
    const Bytes tstInfo = tlv(0x30, cat({{0x02, 0x01, 0x01},
                                         {0x06, 0x01, 0x2A},
                                         tlv(0x30, cat({tlv(0x30, {0x06, 0x01, 0x2A}), tlv(0x04, Bytes(32, 0x18))})),
                                         {0x02, 0x01, 0x18},
                                         tlv(0x18, genTime)}));
    return attribute(tokenOID, tlv(0x31, cat({tstInfoOID, tlv(0xA0, tlv(0x04, tstInfo))})));
}

TEST(ValidatorCMS, HandBuiltShapes) {
    // Read as an element, 30 30 announces 48 bytes of content where only six follow.
    EXPECT_FALSE(Validator::parseCMS(Bytes(8, 0x30)));
    Pieces none;
    none.signerSets = {tlv(0x04, {0x00})};
    EXPECT_FALSE(Validator::parseCMS(signedData(none))) << "no signerInfos SET";

    Pieces p;
    p.attributes = cat({attribute(digestOID, tlv(0x04, Bytes(32, 0xAB))),  // no SET around the value
                        attribute(timeOID, tlv(0x31, tlv(0x18, bytesOf("20250105123456Z"))))});
    p.unsignedAttributes = token(bytesOf("20250105123456Z"));
    auto parts = Validator::parseCMS(signedData(p));
    ASSERT_TRUE(parts);
    EXPECT_EQ(parts->messageDigest, Bytes(32, 0xAB));
    EXPECT_EQ(parts->signingTime, "20250105123456Z");
    EXPECT_EQ(parts->tstGenTime, "20250105123456Z");
    EXPECT_EQ(parts->signature, (Bytes{0x01, 0xEE}));
    // The set is there but has no content, so the result is an empty value and not a missing one.
    EXPECT_EQ(parts->cert, Bytes{});

    // A signing time of another type is not one; a genTime of 30 bytes is not read.
    p.attributes = attribute(timeOID, tlv(0x31, tlv(0x0C, bytesOf("250105123456Z"))));
    p.unsignedAttributes = token(Bytes(30, '1'));
    parts = Validator::parseCMS(signedData(p));
    ASSERT_TRUE(parts);
    EXPECT_FALSE(parts->signingTime);
    EXPECT_TRUE(parts->messageDigest.empty());
    // The presence of a token and its time are reported separately: an unreadable genTime does not
    // hide the time-stamp.
    EXPECT_TRUE(parts->hasTimestamp);
    EXPECT_FALSE(parts->tstGenTime);

    // A message digest given twice, or with two values, is no message digest.
    p.attributes = cat({attribute(digestOID, tlv(0x31, tlv(0x04, Bytes(32, 1)))),
                        attribute(digestOID, tlv(0x31, tlv(0x04, Bytes(32, 2))))});
    // The two digests differ, and neither is preferred; the result is empty, just as if the
    // attribute were absent.
    EXPECT_TRUE(Validator::parseCMS(signedData(p))->messageDigest.empty());
    p.attributes = attribute(digestOID, tlv(0x31, cat({tlv(0x04, Bytes(32, 1)), tlv(0x04, Bytes(32, 2))})));
    EXPECT_TRUE(Validator::parseCMS(signedData(p))->messageDigest.empty());

    // Two certificate sets: the first; two signerInfos sets: the last.
    Pieces twice;
    // The set is kept as raw content without tag and length, so any bytes will do here, and
    // "first" comes back exactly as written.
    twice.certificates = tlv(0xA0, bytesOf("first"));
    twice.extraBeforeSigners = {tlv(0xA0, bytesOf("second"))};
    twice.signerSets = {tlv(0x31, signerInfo(twice, 0x01)), tlv(0x31, signerInfo(twice, 0x02))};
    parts = Validator::parseCMS(signedData(twice));
    ASSERT_TRUE(parts);
    EXPECT_EQ(parts->cert, bytesOf("first"));
    EXPECT_EQ(parts->signature, (Bytes{0x02, 0xEE}));

    // A certificate set whose length runs past the bytes keeps what is there.
    Pieces cut;
    // The default empty set has to go. With two sets the first one counts, so it would win over
    // the damaged one.
    cut.certificates = {};
    // The length byte 0x7F promises 127 bytes and three follow. Placed last in the body, the set
    // has nothing behind it that could be taken for its content.
    cut.extraAfterSigners = cat({{0xA0, 0x7F}, bytesOf("abc")});
    parts = Validator::parseCMS(signedData(cut));
    ASSERT_TRUE(parts);
    EXPECT_EQ(parts->cert, bytesOf("abc"));
}

// Every truncation and every single-byte change of a real time-stamped CMS stays inside the bytes.
TEST(ValidatorCMS, DamagedInputStaysInside) {
    // The input is a complete CMS with a token, so the damage reaches the nested time-stamp
    // structures as well as the outer ones.
    TempDir dir;
    const Bytes token = cms::opensslToken(dir, bytesOf("data"));
    const Bytes real = PAdESSigner::buildFullCMS(
        sha256(bytesOf("c")), test::readFile(cms::pki("holder.der")), cms::timeStampAttribute(token),
        std::chrono::system_clock::from_time_t(1736080496), [](ByteView) { return Bytes(256, 0x5A); });
    const auto whole = Validator::parseCMS(real);
    // Makes sure that the undamaged bytes parse down to the genTime. Otherwise the loops might
    // exercise only the first refusal.
    ASSERT_TRUE(whole && whole->tstGenTime);
    // Cuts at lengths 0, 7, 14 and so on, starting with no input at all. The results are dropped
    // because a cut may be refused or read in part; what counts is that both calls return without
    // throwing.
    for (std::size_t n = 0; n < real.size(); n += 7) {
        const Bytes cutBytes(real.begin(), real.begin() + static_cast<std::ptrdiff_t>(n));
        (void)Validator::parseCMS(cutBytes);
        (void)Validator::verifyPDFSignature(cutBytes, {}, "S", "PAdES");
    }
    for (std::size_t i = 0; i < real.size(); i += 3) {
        Bytes changed = real;
        // XOR with a value other than zero changes the byte whatever it was. The leading 0x30, for
        // example, becomes 0x95 and is no longer a SEQUENCE tag.
        changed[i] ^= 0xA5;
        if (const auto parts = Validator::parseCMS(changed); parts && parts->cert) {
            // The certificates are a part of the input, so a larger size would mean that a damaged
            // length had been believed.
            EXPECT_LE(parts->cert->size(), real.size());
        }
    }
}

}  // namespace
}  // namespace velmora
