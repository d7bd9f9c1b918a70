/*
 * Checks how distinguished names in DER become attribute lists, display strings and a common name.
 * The small builders nest from the inside out: oid() and a value go into atv(), those into rdn(),
 * and those into name(), which gives the bytes the X509Name functions read. Reading a name is
 * lenient and drops what it cannot parse, while extractName(), which finds the issuer or subject
 * inside a certificate, throws on damaged input. The last test compares both steps with names read
 * by another library.
 */
#include "core/CardError.hpp"
#include "core/DER.hpp"
#include "core/X509Name.hpp"

#include "Support/TestSupport.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

using namespace velmora;
using X509Name::Attribute;

namespace {

// Takes the encoded content, in which the first byte packs two arcs: 55 is 85, or 2 * 40 + 5,
// giving 2.5.
Bytes oid(std::initializer_list<std::uint8_t> content) { return DER::encodeTLV(0x06, Bytes(content)); }

// The tag picks the string type and the value goes in as raw bytes, so a test can pair a type with
// content that is invalid for it.
Bytes atv(const Bytes& oidTLV, std::uint8_t tag, const Bytes& value) {
    Bytes body = oidTLV;
    append(body, DER::encodeTLV(tag, value));
    return DER::encodeTLV(0x30, body);
}

// Values stay in the order given and are not sorted as DER asks of a SET, so the tests control the
// encoding order they check.
Bytes rdn(std::initializer_list<Bytes> atvs) {
    Bytes body;
    for (const auto& a : atvs) append(body, a);
    return DER::encodeTLV(0x31, body);
}

Bytes name(std::initializer_list<Bytes> rdns) {
    Bytes body;
    for (const auto& r : rdns) append(body, r);
    return DER::encodeTLV(0x30, body);
}

const Bytes CN = oid({0x55, 0x04, 0x03}), C = oid({0x55, 0x04, 0x06}), O = oid({0x55, 0x04, 0x0A}),
            SERIAL = oid({0x55, 0x04, 0x05});

// Gives just the bytes of the text; the string type is whatever tag the caller hands to atv().
Bytes printable(std::string_view s) { return bytesOf(s); }

}  // namespace

TEST(X509Name, RendersAttributesInEncodingOrder) {
    Bytes n = name({rdn({atv(C, 0x13, printable("MD"))}), rdn({atv(O, 0x0C, printable("Example"))}),
                    rdn({atv(CN, 0x0C, printable("Alpha"))}), rdn({atv(SERIAL, 0x13, printable("123"))})});
    EXPECT_EQ(X509Name::displayString(n), "C=MD,O=Example,CN=Alpha,serialNumber=123");
    EXPECT_EQ(X509Name::commonName(n), "Alpha");
}

TEST(X509Name, UnknownAndTruncatedOIDsRenderDotted) {
    Bytes n = name({rdn({atv(oid({0x55, 0x04, 0x41}), 0x0C, printable("p"))}),
                    rdn({atv(oid({0x2B, 0x06, 0x01, 0x04, 0x01, 0x82}), 0x0C, printable("q"))}),
                    rdn({atv(oid({}), 0x0C, printable("r"))})});
    // The 82 ending the second OID has its continuation bit set with nothing after it, so that arc
    // is dropped. An OID without content leaves the type empty but keeps the value.
    EXPECT_EQ(X509Name::displayString(n), "2.5.4.65=p,1.3.6.1.4.1=q,=r");
    // Arcs above 127 use seven bits per byte: 86 48 is 6 * 128 + 72 = 840, and 86 F7 0D is 6 *
    // 16384 + 119 * 128 + 13 = 113549.
    EXPECT_EQ(X509Name::dottedOID(Bytes{0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D}), "1.2.840.113549");
}

TEST(X509Name, CommonNameIsTheLastOne) {
    Bytes n = name({rdn({atv(CN, 0x0C, printable("First"))}), rdn({atv(CN, 0x0C, printable("Second"))})});
    EXPECT_EQ(X509Name::commonName(n), "Second");
    // A name without a CN gives no value, which is distinct from an empty one.
    EXPECT_EQ(X509Name::commonName(name({rdn({atv(C, 0x13, printable("MD"))})})), std::nullopt);
}

TEST(X509Name, DecodesValuesByStringType) {
    // In the surrogate pair, D835 gives 35 and DD18 gives 118 in hex, so the code point is 10000 +
    // 35 * 400 + 118 = 1D518. Broken BMP and Universal values turn into empty text, whereas broken
    // UTF-8 keeps its readable part and marks the damage with U+FFFD.
    const std::tuple<std::uint8_t, Bytes, std::string> cases[] = {
        {0x1E, {0x00, 0x41, 0x00, 0x42}, "AB"},                // BMPString
        {0x1E, {0x00, 0x41, 0x00}, ""},                        // odd BMP length
        {0x1E, {0xD8, 0x35}, ""},                              // unpaired surrogate
        {0x1E, {0xD8, 0x35, 0xDD, 0x18}, "\xF0\x9D\x94\x98"},  // surrogate pair
        {0x1C, {0x00, 0x00, 0x00, 0xE9}, "\xC3\xA9"},          // UniversalString
        {0x1C, {0x00, 0x11, 0x00, 0x00}, ""},                  // beyond U+10FFFF
        {0x13, {0xE9}, "\xEF\xBF\xBD"},                        // PrintableString, invalid UTF-8
        {0x0C,
         {0x61, 0xE2, 0x82, 0x62},
         "a\xEF\xBF\xBD"
         "b"},  // truncated sequence: one U+FFFD
        {0x0C, {0xC3, 0xA9}, "\xC3\xA9"},
        {0x14, {0xE9}, "\xC3\xA9"},         // TeletexString as Latin-1
        {0x03, {0x41, 0xFF}, "A\xC3\xBF"},  // any other tag as Latin-1
    };
    for (const auto& [tag, value, expected] : cases) {
        auto attrs = X509Name::attributes(name({rdn({atv(CN, tag, value)})}));
        // An undecodable value still counts as an attribute; only its text is empty.
        ASSERT_EQ(attrs.size(), 1u);
        EXPECT_EQ(attrs[0].value, expected) << "tag " << int(tag) << " value " << test::hex(value);
    }
}

TEST(X509Name, MalformedPartsYieldFewerAttributes) {
    // Second RDN: the value's length runs past the end of the name; the third RDN is still read.
    Bytes broken = {0x31, 0x0B, 0x30, 0x09, 0x06, 0x03, 0x55, 0x04, 0x0A, 0x0C, 0x7F, 0x41, 0x42};
    Bytes body = rdn({atv(C, 0x13, printable("MD"))});
    append(body, broken);
    append(body, rdn({atv(CN, 0x0C, printable("Z"))}));
    Bytes n = DER::encodeTLV(0x30, body);
    EXPECT_EQ(X509Name::displayString(n), "C=MD,CN=Z");

    // Multi-valued RDN: one attribute per value, in encoding order.
    Bytes multi = name({rdn({atv(CN, 0x0C, printable("A")), atv(SERIAL, 0x13, printable("1"))})});
    EXPECT_EQ(X509Name::attributes(multi), (std::vector<Attribute>{{"CN", "A"}, {"serialNumber", "1"}}));

    // A name has to start with tag 30; a SET in its place gives an empty result and no error.
    EXPECT_TRUE(X509Name::attributes(Bytes{0x31, 0x00}).empty());
    EXPECT_EQ(X509Name::displayString(Bytes{0x31, 0x00}), "");
    EXPECT_TRUE(X509Name::attributes(Bytes{}).empty());
    EXPECT_TRUE(X509Name::attributes(Bytes{0x30}).empty());
    EXPECT_TRUE(X509Name::attributes(Bytes{0x30, 0x84, 0, 0, 0, 1}).empty());
    // An outer length longer than the buffer: read what is there.
    Bytes longer = name({rdn({atv(CN, 0x0C, printable("A"))})});
    // The name is short enough for byte 1 to be the whole length: 0C becomes 16 in hex, ten more
    // than the buffer holds.
    longer[1] = static_cast<std::uint8_t>(longer[1] + 10);
    EXPECT_EQ(X509Name::displayString(longer), "CN=A");
}

TEST(X509Name, ExtractNameRefusesTruncatedCertificates) {
    // The third input announces 256 and 240 bytes but stops at A0 03. In the last one the outer
    // lengths fit, but the inner sequence holds a lone tag byte.
    for (const Bytes& bad : {Bytes{}, Bytes{0x30}, Bytes{0x30, 0x82, 0x01, 0x00, 0x30, 0x82, 0x00, 0xF0, 0xA0, 0x03},
                             Bytes{0x30, 0x03, 0x30, 0x01, 0x02}}) {
        try {
            X509Name::extractName(bad, true);
            ADD_FAILURE() << "accepted " << test::hex(bad);
        } catch (const CardError& e) {
            EXPECT_EQ(e.text(), "bad certificate name");
        }
    }
}

// Issuer and subject as python3-asn1crypto reads them from certificates another library wrote,
// version-1 certificates and BMP, Universal and Teletex strings included.
TEST(X509Name, AgreesWithAsn1cryptoOnGeneratedCertificates) {
    test::TempDir dir;
    // The script writes a .der and a .json file for each certificate into the temporary directory,
    // so this test needs python3 at that path.
    test::runChecked({"/usr/bin/python3", test::fixture("certs/make_name_certs.py").string(), dir.path().string()});
    // The JSON names types by dotted OID, while attributes() uses short labels for these. A type
    // not in the map is expected to stay dotted.
    const std::map<std::string, std::string> shortNames = {{"2.5.4.3", "CN"},
                                                           {"2.5.4.4", "SN"},
                                                           {"2.5.4.42", "GN"},
                                                           {"2.5.4.5", "serialNumber"},
                                                           {"2.5.4.6", "C"},
                                                           {"2.5.4.7", "L"},
                                                           {"2.5.4.8", "ST"},
                                                           {"2.5.4.10", "O"},
                                                           {"2.5.4.11", "OU"},
                                                           {"2.5.4.12", "T"},
                                                           {"2.5.4.97", "organizationIdentifier"}};
    int seen = 0;
    for (const std::string stem : {"strings", "multivalued", "version1"}) {
        const Bytes cert = test::readFile(dir / (stem + ".der"));
        const auto expected = nlohmann::json::parse(test::readText(dir / (stem + ".json")));
        for (const std::string which : {"issuer", "subject"}) {
            // The flag selects the subject when true and the issuer when false.
            Bytes der = X509Name::extractName(cert, which == "subject");
            std::vector<Attribute> want;
            for (const auto& row : expected[which]) {
                std::string type = row[0].get<std::string>();
                if (auto it = shortNames.find(type); it != shortNames.end()) type = it->second;
                want.push_back({type, row[1].get<std::string>()});
            }
            // Comparing whole vectors checks order and number as well as content.
            EXPECT_EQ(X509Name::attributes(der), want) << stem << " " << which;
            ++seen;
        }
    }
    EXPECT_EQ(seen, 6);
}
