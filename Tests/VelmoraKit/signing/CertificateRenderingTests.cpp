#include "core/DER.hpp"
#include "signing/CertificateRendering.hpp"

#include "Support/TestSupport.hpp"

#include <gtest/gtest.h>

using namespace velmora;
using namespace velmora::CertificateRendering;

namespace {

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

const Bytes C = {0x55, 0x04, 0x06}, O = {0x55, 0x04, 0x0A}, CN = {0x55, 0x04, 0x03}, ORGID = {0x55, 0x04, 0x61},
            OU = {0x55, 0x04, 0x0B}, T = {0x55, 0x04, 0x14}, SN = {0x55, 0x04, 0x05};

}  // namespace

TEST(CertificateRendering, NamesInReverseOrderInBothForms) {
    Bytes n = name({rdn({{C, "EX"}}), rdn({{O, "Example"}}), rdn({{ORGID, "NTR123"}}), rdn({{CN, "Example CA"}})});
    EXPECT_EQ(distinguishedName(n, NameForm::xml), "CN=Example CA,2.5.4.97=NTR123,O=Example,C=EX");
    EXPECT_EQ(distinguishedName(n, NameForm::display), "CN=Example CA,organizationIdentifier=NTR123,O=Example,C=EX");
    Bytes other = name({rdn({{OU, "Unit"}}), rdn({{T, "Dr"}, {SN, "1"}})});
    EXPECT_EQ(distinguishedName(other, NameForm::xml), "T=Dr,serialNumber=1,2.5.4.11=Unit");
    // Bytes outside 01-7E are escaped; RFC 4514 specials are not.
    Bytes escaped = name({rdn({{CN, "\xC8\x99,+=\"x"}})});
    EXPECT_EQ(distinguishedName(escaped, NameForm::display), "CN=\\C8\\99,+=\"x");
    EXPECT_EQ(distinguishedName(Bytes{}, NameForm::xml), "");
}

TEST(CertificateRendering, DecimalAndOIDText) {
    EXPECT_EQ(decimalString(Bytes{0x00, 0xFF}), "255");
    EXPECT_EQ(decimalString(Bytes{0x01, 0x00}), "256");
    EXPECT_EQ(decimalString(Bytes{}), "0");
    EXPECT_EQ(decimalString(test::unhex("0102030405060708090A0B0C0D0E0F10")), "1339673755198158349044581307228491536");
    EXPECT_EQ(oidText("55 04 0B"), "2.5.4.11");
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
        if (hexSerial.size() % 2) hexSerial = "0" + hexSerial;
        EXPECT_EQ(issuerSerial(cert).serialDecimal, decimalString(test::unhex(hexSerial))) << file;
        EXPECT_FALSE(issuerSerial(cert).issuerDisplay.empty());
    }
}
