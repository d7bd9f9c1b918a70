// The unsigned properties of XAdES-T and XAdES-C: the signature time-stamp and the complete
// certificate and revocation references (every certificate of the path, the CRLs and the OCSP answer
// that vouch for it, each by its SHA-256 digest). CRLs are downloaded here, from the address in each
// certificate; the time-stamp and the OCSP answer come from the caller.
#pragma once

#include "core/Bytes.hpp"
#include "signing/DigestAlgorithm.hpp"

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::XAdESProperties {

// (issuer certificate, or none; the certificate) -> a DER OCSP response, or none.
using OCSPBlock = std::function<std::optional<Bytes>(const std::optional<Bytes>& issuerDER, ByteView certDER)>;

struct CRLInfo {
    std::string issuer;     // display form
    std::string issueTime;  // thisUpdate as asn1TimeText gives it
    std::string number;     // decimal; "0" without a readable cRLNumber
    bool operator==(const CRLInfo&) const = default;
};

struct OCSPInfo {
    std::string responderName;  // display form; empty for a responder named by key
    std::string producedAt;
    bool operator==(const OCSPInfo&) const = default;
};

// ds:DigestMethod and ds:DigestValue of a digest made with the algorithm.
std::string digestPair(DigestAlgorithm algorithm, ByteView digest);

// xades:SignatureTimeStamp around a DER time-stamp token.
std::string signatureTimeStamp(std::string_view uuid, ByteView token);

// xades:CompleteCertificateRefs and xades:CompleteRevocationRefs for the certificate and its chain
// (issuer first). The OCSP block is asked once, for the certificate under the first chain
// certificate, after the certificate's own CRL; the chain's CRLs follow. Errors of the block pass
// through; a CRL that cannot be had is left out.
std::string completeReferences(std::string_view uuid, ByteView certDER, const std::vector<Bytes>& chainDER,
                               const OCSPBlock& ocspDerBlock);

// Whether the certificate's CRL may be fetched: a built-in CA certificate, or one that chains to
// them. The URL inside any other certificate would let whoever made it choose what this computer
// fetches.
bool mayFetchCRL(ByteView certDER) noexcept;

// The first http:// distribution-point address ending in .crl, .crt or .cer within 200 bytes of the
// cRLDistributionPoints identifier.
std::optional<std::string> crlURL(ByteView certDER);
// One xades:CRLRef for the certificate's CRL, downloaded now; nothing on any failure.
std::optional<std::string> crlReference(ByteView certDER);
// Nothing when the CRL cannot be read.
std::optional<CRLInfo> crlInfo(ByteView crl) noexcept;
// Nothing without responseBytes or when an element runs past the end.
std::optional<OCSPInfo> ocspInfo(ByteView response) noexcept;
// The UTCTime or GeneralizedTime at the offset as localTimeText; text that does not parse as it
// is, "" when there is no element.
std::string asn1TimeText(ByteView bytes, std::size_t offset);

// "yyyy-MM-ddTHH:mm:ss+hh:mm" in the local time zone.
std::string localTimeText(std::chrono::system_clock::time_point time);

}  // namespace velmora::XAdESProperties
