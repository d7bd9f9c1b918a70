// What the XAdES-C references read from certificates, CRLs and OCSP answers, over CRLs made by
// python3-cryptography and answers made by openssl ocsp, with their own readings beside.
#include "signing/XAdESProperties.hpp"

#include "CMSPeers.hpp"
#include "Support/TestSupport.hpp"
#include "core/ChainCerts.hpp"

#include <gtest/gtest.h>

using namespace velmora;
using namespace velmora::test;
namespace props = velmora::XAdESProperties;
using cms::pki;

namespace {

// Compares what the XAdES-C readers extract from certificates, CRLs and OCSP answers with fixed
// texts and with openssl's view of the same bytes. One helper wraps a chosen address text in
// certificate-like bytes and another has Python write a real CRL, so a case can vary a single
// detail. Tests that expect a local time pin TZ before calling a reader, because the texts carry
// the zone's offset. The last test covers the gate in front of any CRL download and needs a build
// with embedded CA certificates.
Bytes withDistributionPoint(const std::string& tail) {
    Bytes der = {0x30, 0x82, 0x01, 0x00, 0x06, 0x03, 0x55, 0x1D, 0x1F, 0x04, 0x20, 0x30, 0x1E, 0x86, 0x1C};
    append(der, bytesOf(tail));
    return der;
}

// A CRL from python3-cryptography, signed by the test signing CA.
Bytes makeCRL(const TempDir& dir, const std::string& options) {
    // With -c, sys.argv[1] is the PKI folder, [2] the output file and [3] the options, name=value
    // pairs split at semicolons. Empty pieces are skipped, so an empty string gives a CRL dated
    // 2026 without a number extension.
    static const char* script = R"PY(
import datetime, sys
from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
opts = dict(o.split('=', 1) for o in sys.argv[3].split(';') if o)
ca = x509.load_pem_x509_certificate(open(sys.argv[1] + '/signing-ca.pem', 'rb').read())
key = serialization.load_pem_private_key(open(sys.argv[1] + '/signing-ca.key.pem', 'rb').read(), None)
this = datetime.datetime(int(opts.get('year', '2026')), 7, 1, 12, 30, 0, tzinfo=datetime.timezone.utc)
b = (x509.CertificateRevocationListBuilder().issuer_name(ca.subject)
     .last_update(this).next_update(this + datetime.timedelta(days=30)))
if 'number' in opts:
    b = b.add_extension(x509.CRLNumber(int(opts['number'])), False)
open(sys.argv[2], 'wb').write(b.sign(key, hashes.SHA256()).public_bytes(serialization.Encoding.DER))
)PY";
    runChecked({"/usr/bin/python3", "-c", script, pki("").string(), (dir / "made.crl").string(), options});
    // The next call overwrites made.crl, so anything that reads the file itself must do so before
    // another CRL is made.
    return readFile(dir / "made.crl");
}

std::string displayIssuerOfCA() {
    return "CN=TEST e-ID Qualified Signing CA,2.5.4.11=TEST PKI - not for production use,O=TEST National e-ID "
           "Authority,C=XT";
}

}  // namespace

TEST(XAdESProperties, CRLAddressOfACertificate) {
    const auto manifest = nlohmann::json::parse(readText(pki("pki.json")));
    EXPECT_EQ(props::crlURL(readFile(pki("holder.der"))), manifest["crlUrl"].get<std::string>());
    EXPECT_EQ(props::crlURL(readFile(pki("signing-ca.der"))), std::nullopt) << "the CAs name no address";

    const std::pair<Bytes, std::optional<std::string>> cases[] = {
        {withDistributionPoint("http://h/a.crl"), "http://h/a.crl"},
        {withDistributionPoint("http://h/a.crt\x30\x0A"), "http://h/a.crt"},
        {withDistributionPoint("http://h/a.cer\"x.crl"), "http://h/a.cer"},
        {withDistributionPoint("http://h/a.crlhttp://i/b.crl next"), "http://h/a.crlhttp://i/b.crl"},
        // Binary bytes are no white space: the greedy class runs on to the last ending.
        {withDistributionPoint("http://h/a.crl\x30\x82.crl"), std::string("http://h/a.crl0\xEF\xBF\xBD.crl")},
        {withDistributionPoint("https://h/a.crl"), std::nullopt},
        {withDistributionPoint("ldap://h/cn=x?certificateRevocationList"), std::nullopt},
        {withDistributionPoint("http://h/a.pem"), std::nullopt},
        {withDistributionPoint("http:// http://h/a.crl"), "http://h/a.crl"},
        {withDistributionPoint("http://" + std::string(190, 'x') + ".crl"), std::nullopt},
        {bytesOf("no identifier http://h/a.crl"), std::nullopt},
    };
    for (const auto& [der, expected] : cases) EXPECT_EQ(props::crlURL(der), expected) << textOf(der);
}

TEST(XAdESProperties, CRLInformation) {
    // POSIX zone strings count westwards, so EET-2 is two hours ahead of UTC, and without a
    // summer-time rule the offset stays +02:00 all year.
    const ScopedEnv zone("TZ", "EET-2");
    TempDir dir;
    const auto pkiCRL = props::crlInfo(readFile(pki("crl/signing-ca.crl")));
    ASSERT_TRUE(pkiCRL);
    EXPECT_EQ(pkiCRL->issuer, displayIssuerOfCA());
    EXPECT_EQ(pkiCRL->number, "7");
    EXPECT_EQ(pkiCRL->issueTime.substr(0, 11), "2026-07-01T");

    struct Case {
        std::string options, number, issueTime;
    };
    // The script's 12:30 UTC becomes 14:30 local. A CRL without a number reads as "0", the same as
    // one numbered 0. The long number is 2^128 - 1, which fits no built-in 64-bit integer, so the
    // decimal text must come from big-number conversion. From 2050 on X.509 writes GeneralizedTime
    // instead of UTCTime, which the 2051 case covers.
    const Case cases[] = {
        {"number=7", "7", "2026-07-01T14:30:00+02:00"},
        {"", "0", "2026-07-01T14:30:00+02:00"},
        {"number=340282366920938463463374607431768211455", "340282366920938463463374607431768211455",
         "2026-07-01T14:30:00+02:00"},
        {"number=0;year=2051", "0", "2051-07-01T14:30:00+02:00"},
    };
    for (const Case& c : cases) {
        const Bytes crl = makeCRL(dir, c.options);
        const auto info = props::crlInfo(crl);
        ASSERT_TRUE(info) << c.options;
        EXPECT_EQ(info->number, c.number) << c.options;
        EXPECT_EQ(info->issueTime, c.issueTime) << c.options;
        EXPECT_EQ(info->issuer, displayIssuerOfCA());
        const ProcessResult text =
            runChecked({"openssl", "crl", "-inform", "DER", "-in", (dir / "made.crl").string(), "-noout", "-text"});
        // openssl's reading of the same CRL (large numbers in hexadecimal; "0" means no extension
        // unless one was written).
        const std::string shown = c.number.size() > 18 ? "0xFFFFFFFF" : c.number;
        // Tells apart the two cases whose number reads "0": with empty options openssl must show
        // no CRL Number, with number=0 it must show one.
        const bool written = c.options.find("number") != std::string::npos;
        EXPECT_EQ(text.out.find("CRL Number: \n                " + shown) != std::string::npos, written) << text.out;
    }
    const Bytes crl = makeCRL(dir, "number=7");
    // Broken input gives no value instead of an exception: first a CRL cut inside its outer
    // SEQUENCE, then an inner element that is a lone tag without a length, then no bytes.
    EXPECT_FALSE(props::crlInfo(Bytes(crl.begin(), crl.begin() + 12)));
    EXPECT_FALSE(props::crlInfo(Bytes{0x30, 0x03, 0x30, 0x01, 0x02}));
    EXPECT_FALSE(props::crlInfo({}));
}

TEST(XAdESProperties, OCSPInformationByNameAndByKey) {
    const ScopedEnv zone("TZ", "EET-2");
    TempDir dir;
    // One request serves both rounds below; only the way the responder names itself differs
    // between the two answers.
    runChecked({"openssl", "ocsp", "-issuer", pki("signing-ca.pem").string(), "-cert", pki("holder.pem").string(),
                "-no_nonce", "-reqout", (dir / "req.der").string()});
    for (const bool byKey : {false, true}) {
        std::vector<std::string> argv = {"openssl",  "ocsp",
                                         "-index",   pki("ocsp-index.txt").string(),
                                         "-rsigner", pki("ocsp-signer.pem").string(),
                                         "-rkey",    pki("ocsp-signer.key.pem").string(),
                                         "-CA",      pki("signing-ca.pem").string(),
                                         "-reqin",   (dir / "req.der").string(),
                                         "-respout", (dir / "resp.der").string()};
        // Makes the responder identify itself by a hash of its key, so the answer carries no name
        // and responderName must be empty.
        if (byKey) argv.push_back("-resp_key_id");
        runChecked(argv);
        const Bytes response = readFile(dir / "resp.der");
        const auto info = props::ocspInfo(response);
        ASSERT_TRUE(info) << byKey;
        const ProcessResult text =
            runChecked({"openssl", "ocsp", "-respin", (dir / "resp.der").string(), "-resp_text", "-noverify"});
        if (byKey) {
            EXPECT_EQ(info->responderName, "");
            EXPECT_NE(text.out.find("Responder Id: "), std::string::npos);
        } else {
            const auto subject = runChecked({"openssl", "x509", "-in", pki("ocsp-signer.pem").string(), "-noout",
                                             "-subject", "-nameopt", "RFC2253"});
            std::string expected = subject.out.substr(subject.out.find('=') + 1);
            expected.pop_back();
            const auto ou = expected.find("OU=");
            if (ou != std::string::npos) expected.replace(ou, 3, "2.5.4.11=");
            EXPECT_EQ(info->responderName, expected);
        }
        // The answer is produced while the test runs, so only the shape is checked: 19 characters
        // of date and time, then 6 of offset, make 25.
        EXPECT_EQ(info->producedAt.size(), 25u) << info->producedAt;
        EXPECT_EQ(info->producedAt.substr(19), "+02:00");
        EXPECT_FALSE(props::ocspInfo(Bytes(response.begin(), response.begin() + response.size() / 2)));
    }
    EXPECT_FALSE(props::ocspInfo(Bytes{0x30, 0x03, 0x0A, 0x01, 0x06})) << "an unauthorized answer has no responseBytes";
    EXPECT_FALSE(props::ocspInfo({}));
}

TEST(XAdESProperties, TimesAsLocalText) {
    const ScopedEnv zone("TZ", "EET-2");
    // Writes the length in one byte, which is valid DER only below 128 bytes; the texts here have
    // at most 17.
    auto element = [](std::uint8_t tag, const std::string& text) {
        Bytes b = {tag, static_cast<std::uint8_t>(text.size())};
        append(b, bytesOf(text));
        return b;
    };
    // Tag 0x17 is UTCTime with a two-digit year: 49 means 2049 and 50 means 1950. The 2049 case
    // also crosses midnight, 23:59:59 plus two hours being 01:59:59 on the next New Year's Day.
    // Text that is no plain time, such as month 13 or a fraction of a second, comes back
    // unchanged. An element that declares more bytes than follow gives an empty text.
    const std::pair<Bytes, std::string> cases[] = {
        {element(0x17, "250301120000Z"), "2025-03-01T14:00:00+02:00"},
        {element(0x17, "491231235959Z"), "2050-01-01T01:59:59+02:00"},
        {element(0x17, "500101000000Z"), "1950-01-01T02:00:00+02:00"},
        {element(0x18, "20250301120000Z"), "2025-03-01T14:00:00+02:00"},
        {element(0x18, "20250301120000.5Z"), "20250301120000.5Z"},
        {element(0x17, "251301120000Z"), "251301120000Z"},
        {element(0x17, ""), ""},
        {Bytes{0x17, 0x0D, 0x32}, ""},
        {Bytes{0x17, 0x01}, ""},
    };
    for (const auto& [bytes, expected] : cases) EXPECT_EQ(props::asn1TimeText(bytes, 0), expected) << hex(bytes);
    // The element is 2 + 13 = 15 bytes long, so offset 20 lies beyond its end.
    EXPECT_EQ(props::asn1TimeText(element(0x17, "250301120000Z"), 20), "");
    // A zone west of UTC with a half hour checks the sign and the minutes of the offset: 12:00 UTC
    // less 3:30 is 08:30.
    const ScopedEnv west("TZ", "XST+3:30");
    EXPECT_EQ(props::localTimeText(std::chrono::system_clock::from_time_t(1740830400)), "2025-03-01T08:30:00-03:30");
}

TEST(XAdESProperties, CRLsAreFetchedOnlyForCertificatesOfTheBuiltInHierarchy) {
    if (ChainCerts::mdQSign().empty()) GTEST_SKIP() << "this build embeds no CA certificates";
    EXPECT_TRUE(props::mayFetchCRL(readFile(pki("holder.der"))));
    EXPECT_TRUE(props::mayFetchCRL(ChainCerts::mdQSign()));
    EXPECT_TRUE(props::mayFetchCRL(ChainCerts::mdTrustCA()));
    EXPECT_FALSE(props::mayFetchCRL(Bytes{0x30, 0x00}));
    EXPECT_FALSE(props::mayFetchCRL({}));
    TempDir dir;
    // Signed with its own new key, so a matching common name is all that connects it to the
    // signing CA.
    runChecked({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", (dir / "k.pem").string(), "-out",
                (dir / "c.der").string(), "-outform", "DER", "-subj", "/CN=TEST e-ID Qualified Signing CA", "-days",
                "1"});
    EXPECT_FALSE(props::mayFetchCRL(readFile(dir / "c.der"))) << "a look-alike name is not the built-in CA";
}
