/*
 * Checks how certificate names, serial numbers and object identifiers are turned into text. Small
 * names are built in DER by rdn and name and passed to distinguishedName, so each expected string
 * can be traced back to its input bytes. The certificates read from VELMORA_TEST_PKI_DIR exercise
 * issuerSerial, once on shortened copies and once against the serial that the openssl command line
 * tool prints, so that test needs the tool to be installed.
 */
#include "core/DER.hpp"
#include "signing/CertificateRendering.hpp"

#include "Support/TestSupport.hpp"

#include <gtest/gtest.h>

using namespace velmora;
using namespace velmora::CertificateRendering;

namespace {

// Each pair becomes a SEQUENCE of OID and UTF8String, and all pairs share one SET. They stay in
// the order given, which the two-attribute case below relies on.
Bytes rdn(std::initializer_list<std::pair<Bytes, std::string>> atvs) {
    Bytes body;
    for (const auto& [oid, value] : atvs) {
        Bytes atv = DER::encodeTLV(0x06, oid);
        append(atv, DER::encodeTLV(0x0C, bytesOf(value)));
        append(body, DER::encodeTLV(0x30, atv));
    }
    return DER::encodeTLV(0x31, body);
}

Bytes name(std::initializer_list<Bytes> rdns) {
    Bytes body;
    for (const auto& r : rdns) append(body, r);
    return DER::encodeTLV(0x30, body);
}

// OID contents without tag or length, which rdn adds. The first byte packs two arcs: 0x55 is 85 =
// 2*40 + 5, so 55 04 61 reads 2.5.4.97.
const Bytes C = {0x55, 0x04, 0x06}, O = {0x55, 0x04, 0x0A}, CN = {0x55, 0x04, 0x03}, ORGID = {0x55, 0x04, 0x61},
            OU = {0x55, 0x04, 0x0B}, T = {0x55, 0x04, 0x14}, SN = {0x55, 0x04, 0x05};

}  // namespace

TEST(CertificateRendering, NamesInReverseOrderInBothForms) {
    Bytes n = name({rdn({{C, "EX"}}), rdn({{O, "Example"}}), rdn({{ORGID, "NTR123"}}), rdn({{CN, "Example CA"}})});
    EXPECT_EQ(distinguishedName(n, NameForm::xml), "CN=Example CA,2.5.4.97=NTR123,O=Example,C=EX");
    EXPECT_EQ(distinguishedName(n, NameForm::display), "CN=Example CA,organizationIdentifier=NTR123,O=Example,C=EX");
    Bytes other = name({rdn({{OU, "Unit"}}), rdn({{T, "Dr"}, {SN, "1"}})});
    // Only the order of the RDNs is reversed: T and SN share one RDN and keep their order.
    EXPECT_EQ(distinguishedName(other, NameForm::xml), "T=Dr,serialNumber=1,2.5.4.11=Unit");
    // Bytes outside 01-7E are escaped; RFC 4514 specials are not.
    Bytes escaped = name({rdn({{CN, "\xC8\x99,+=\"x"}})});
    EXPECT_EQ(distinguishedName(escaped, NameForm::display), "CN=\\C8\\99,+=\"x");
    EXPECT_EQ(distinguishedName(Bytes{}, NameForm::xml), "");
    // Control bytes are invalid in XML and act on terminals: escaped like the bytes above 7E.
    Bytes control = name({rdn({{CN, std::string("a\x01\tb\x1B[2J\x1F\x7F~ ", 12)}})});
    EXPECT_EQ(distinguishedName(control, NameForm::xml), "CN=a\\01\\09b\\1B[2J\\1F\\7F~ ");
    // The explicit length keeps the leading NUL; without it the string would end there and be
    // empty.
    Bytes nul = name({rdn({{CN, std::string("\0x", 2)}})});
    EXPECT_EQ(distinguishedName(nul, NameForm::display), "CN=\\00x");
}

// Certificates whose elements run past their end or past each other: partial text, no read outside.
TEST(CertificateRendering, TruncatedCertificatesGivePartialText) {
    const Bytes cert = test::readFile(std::filesystem::path(VELMORA_TEST_PKI_DIR) / "holder.der");
    const IssuerSerial whole = issuerSerial(cert);
    for (std::size_t n = 0; n < 200 && n < cert.size(); ++n) {
        const Bytes cut(cert.begin(), cert.begin() + static_cast<std::ptrdiff_t>(n));
        const IssuerSerial part = issuerSerial(cut);
        // A cut may lose a field, but a field that is returned must equal the whole one, never a
        // shortened value.
        if (!part.serialDecimal.empty()) {
            EXPECT_EQ(part.serialDecimal, whole.serialDecimal) << n;
        }
        if (!part.issuerDisplay.empty()) {
            EXPECT_EQ(part.issuerDisplay, whole.issuerDisplay) << n;
        }
    }
}

TEST(CertificateRendering, DecimalAndOIDText) {
    EXPECT_EQ(decimalString(Bytes{0x00, 0xFF}), "255");
    EXPECT_EQ(decimalString(Bytes{0x01, 0x00}), "256");
    EXPECT_EQ(decimalString(Bytes{}), "0");
    // Sixteen bytes exceed any 64-bit integer, so the conversion must carry across bytes.
    EXPECT_EQ(decimalString(test::unhex("0102030405060708090A0B0C0D0E0F10")), "1339673755198158349044581307228491536");
    EXPECT_EQ(oidText("55 04 0B"), "2.5.4.11");
    // Arcs are base 128 with a continuation bit: 86 48 gives 6*128 + 72 = 840.
    EXPECT_EQ(oidText("2A 86 48 86 F7 0D"), "1.2.840.113549");
    EXPECT_EQ(oidText("zz"), "zz");
}

TEST(CertificateRendering, IssuerAndSerialAgreeWithOpenSSL) {
    const auto pki = std::filesystem::path(VELMORA_TEST_PKI_DIR);
    for (const char* file : {"holder.der", "signing-ca.der", "tsa.der"}) {
        const Bytes cert = test::readFile(pki / file);
        auto r =
            test::runChecked({"openssl", "x509", "-inform", "DER", "-in", (pki / file).string(), "-noout", "-serial"});
        // openssl prints serial=HEX
        std::string hexSerial = r.out.substr(r.out.find('=') + 1);
        while (!hexSerial.empty() && std::isspace(static_cast<unsigned char>(hexSerial.back()))) hexSerial.pop_back();
        // Pads to whole bytes for unhex: ABC becomes 0ABC, the same value.
        if (hexSerial.size() % 2) hexSerial = "0" + hexSerial;
        EXPECT_EQ(issuerSerial(cert).serialDecimal, decimalString(test::unhex(hexSerial))) << file;
        EXPECT_FALSE(issuerSerial(cert).issuerDisplay.empty());
    }
}
