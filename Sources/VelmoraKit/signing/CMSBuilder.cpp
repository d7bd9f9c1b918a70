// The detached CMS SignedData of a PAdES signature: CAdES signed attributes, the signer's certificate
// and the embedded issuer chain, and an RFC 3161 signature time-stamp as the one unsigned attribute.
#include "signing/PAdESSigner.hpp"

#include "core/CardError.hpp"
#include "core/ChainCerts.hpp"
#include "core/DER.hpp"
#include "signing/CertFields.hpp"
#include "signing/TrustRequests.hpp"

#include <array>
#include <cstdio>
#include <ctime>
#include <initializer_list>

namespace velmora {

namespace {

// Whole OBJECT IDENTIFIER elements.
constexpr std::array<std::uint8_t, 11> oidSHA256 = {0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x01};
constexpr std::array<std::uint8_t, 11> oidSHA256WithRSA = {0x06, 0x09, 0x2A, 0x86, 0x48, 0x86,
                                                           0xF7, 0x0D, 0x01, 0x01, 0x0B};
constexpr std::array<std::uint8_t, 11> oidData = {0x06, 0x09, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x07, 0x01};
constexpr std::array<std::uint8_t, 11> oidSignedData = {0x06, 0x09, 0x2A, 0x86, 0x48, 0x86,
                                                        0xF7, 0x0D, 0x01, 0x07, 0x02};
constexpr std::array<std::uint8_t, 11> oidContentType = {0x06, 0x09, 0x2A, 0x86, 0x48, 0x86,
                                                         0xF7, 0x0D, 0x01, 0x09, 0x03};
constexpr std::array<std::uint8_t, 11> oidMessageDigest = {0x06, 0x09, 0x2A, 0x86, 0x48, 0x86,
                                                           0xF7, 0x0D, 0x01, 0x09, 0x04};
constexpr std::array<std::uint8_t, 11> oidSigningTime = {0x06, 0x09, 0x2A, 0x86, 0x48, 0x86,
                                                         0xF7, 0x0D, 0x01, 0x09, 0x05};
constexpr std::array<std::uint8_t, 13> oidSigningCertificateV2 = {0x06, 0x0B, 0x2A, 0x86, 0x48, 0x86, 0xF7,
                                                                  0x0D, 0x01, 0x09, 0x10, 0x02, 0x2F};
constexpr std::array<std::uint8_t, 13> oidTimeStampToken = {0x06, 0x0B, 0x2A, 0x86, 0x48, 0x86, 0xF7,
                                                            0x0D, 0x01, 0x09, 0x10, 0x02, 0x0E};
constexpr std::array<std::uint8_t, 2> derNull = {0x05, 0x00};
constexpr std::array<std::uint8_t, 3> integerOne = {0x02, 0x01, 0x01};

Bytes concat(std::initializer_list<ByteView> parts) {
    Bytes out;
    for (ByteView p : parts) append(out, p);
    return out;
}

Bytes sequence(std::initializer_list<ByteView> parts) { return DER::encodeTLV(0x30, concat(parts)); }
Bytes set(std::initializer_list<ByteView> parts) { return DER::encodeTLV(0x31, concat(parts)); }

// Attribute ::= SEQUENCE { attrType OID, attrValues SET { value } }
Bytes attribute(ByteView type, ByteView value) { return sequence({type, set({value})}); }

// AlgorithmIdentifier with explicit NULL parameters, as every verifier of RSA signatures expects.
Bytes algorithm(ByteView oid) { return sequence({oid, derNull}); }

// RFC 5652 11.3: UTCTime for 1950 to 2049, GeneralizedTime outside, so that no verifier reads a
// signing date of 2050 or later as a date of the last century.
Bytes signingTimeValue(std::chrono::system_clock::time_point date) {
    const std::time_t seconds = std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(date));
    std::tm utc{};
    if (gmtime_r(&seconds, &utc) == nullptr) throw CardError::signFailed("Invalid signing date");
    const long year = utc.tm_year + 1900L;
    if (year < 0 || year > 9999) throw CardError::signFailed("Invalid signing date");
    const bool utcTime = year >= 1950 && year <= 2049;
    char text[32];
    const int n =
        std::snprintf(text, sizeof text, "%0*ld%02d%02d%02d%02d%02dZ", utcTime ? 2 : 4, utcTime ? year % 100 : year,
                      utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec);
    if (n != (utcTime ? 13 : 15)) throw CardError::signFailed("Invalid signing date");
    const ByteView value(reinterpret_cast<const std::uint8_t*>(text), static_cast<std::size_t>(n));
    return DER::encodeTLV(utcTime ? 0x17 : 0x18, value);
}

// The four CAdES signed attributes in their DER SET OF order (their encodings grow in length:
// 30 18, 30 1C or 30 1E, 30 2F, 30 37), so no sorting is needed.
Bytes signedAttributes(ByteView contentDigest, ByteView certDER, std::chrono::system_clock::time_point date) {
    const Bytes contentType = attribute(oidContentType, oidData);
    const Bytes signingTime = attribute(oidSigningTime, signingTimeValue(date));
    const Bytes messageDigest = attribute(oidMessageDigest, DER::encodeTLV(0x04, contentDigest));
    // SigningCertificateV2 { certs { ESSCertIDv2 { certHash } } }: SHA-256 is the default hash
    // algorithm and is therefore omitted; no issuerSerial, no policies.
    const Bytes essCertID = sequence({DER::encodeTLV(0x04, sha256(certDER))});
    const Bytes signingCertificate = attribute(oidSigningCertificateV2, sequence({sequence({essCertID})}));
    return concat({contentType, signingTime, messageDigest, signingCertificate});
}

}  // namespace

Bytes PAdESSigner::buildFullCMS(ByteView contentDigest, ByteView certDER, const std::optional<Bytes>& tsaUnsignedAttr,
                                std::chrono::system_clock::time_point signingDate, const SignBlock& signBlock) {
    const CertFields cert = CertFields::parse(certDER);
    const Bytes attributes = signedAttributes(contentDigest, certDER, signingDate);

    // RFC 5652 5.4: the signature covers the attributes as a SET, while the SignerInfo carries them
    // under the implicit [0] tag.
    const Bytes digestInfo =
        sequence({algorithm(oidSHA256), DER::encodeTLV(0x04, sha256(DER::encodeTLV(0x31, attributes)))});
    const Bytes signature = signBlock(digestInfo);
    if (signature.empty()) throw CardError::signFailed("Empty signature");

    Bytes unsignedAttribute;
    if (tsaUnsignedAttr) {
        unsignedAttribute = *tsaUnsignedAttr;
    } else {
        const Bytes token = fetchTimestampToken(signature);
        unsignedAttribute = attribute(oidTimeStampToken, token);
    }

    const Bytes signerInfo = sequence({
        integerOne,
        sequence({cert.issuerDER, cert.serialTLV}),
        algorithm(oidSHA256),
        DER::encodeTLV(0xA0, attributes),
        algorithm(oidSHA256WithRSA),
        DER::encodeTLV(0x04, signature),
        DER::encodeTLV(0xA1, unsignedAttribute),
    });

    // Signer first; a build without trust anchors has no chain certificates to add.
    Bytes certificates(certDER.begin(), certDER.end());
    append(certificates, ChainCerts::mdQSign());
    append(certificates, ChainCerts::mdTrustCA());

    const Bytes signedData = sequence({
        integerOne,
        set({algorithm(oidSHA256)}),
        sequence({oidData}),
        DER::encodeTLV(0xA0, certificates),
        set({signerInfo}),
    });
    return sequence({oidSignedData, DER::encodeTLV(0xA0, signedData)});
}

Bytes PAdESSigner::buildDetachedCMS(ByteView contentDigest, ByteView certDER, const SignBlock& signBlock) {
    return buildFullCMS(contentDigest, certDER, std::nullopt, detail::signingTime(), signBlock);
}

Bytes PAdESSigner::fetchTimestampToken(ByteView data) {
    // Accepted only when granted and when the token's imprint is SHA-256 of exactly these bytes.
    return TrustServices::fetchTimeStampToken(data);
}

}  // namespace velmora
