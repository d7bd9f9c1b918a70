// PAdES signing: the PDF incremental update with its signature dictionary, and the detached CMS
// SignedData (CAdES signed attributes, RFC 3161 signature time-stamp) that goes into it. The signature
// value itself always comes from a caller's closure (the card or a paired phone); no key is held here.
#pragma once

#include "core/Bytes.hpp"
#include "signing/PDFStampPlacement.hpp"

#include <chrono>
#include <functional>
#include <optional>

namespace velmora {

class PAdESSigner {
public:
    // Receives the 51-byte SHA-256 DigestInfo of the signed attributes and returns the raw RSA
    // PKCS#1 v1.5 signature; called once per CMS. Its errors end the signature unchanged.
    using SignBlock = std::function<Bytes(ByteView digestInfo)>;

    PAdESSigner() = default;

    // The document followed by one incremental update holding a PAdES signature (signature dictionary,
    // signature field, form entries, cross-reference section and trailer); the input bytes are kept
    // unchanged in front. Without tsaUnsignedAttr the CMS builder fetches the time-stamp. A placement
    // asks for a visible stamp (StampPDF::compose) labelled with the certificate's common name;
    // without one the signature is invisible. signBlock is called once, after the document has been
    // read and the update laid out (stamp included), so a refused document never reaches it.
    // Refusals are CardError::signFailed; errors of the CMS builder and signBlock pass through.
    Bytes signPDF(ByteView pdf, ByteView certDER, const std::optional<Bytes>& tsaUnsignedAttr,
                  const std::optional<PDFStampPlacement>& appearance, const SignBlock& signBlock) const;

    // The CMS for a 32-byte content digest. With tsaUnsignedAttr the attribute is embedded as given
    // and nothing is fetched; otherwise a time-stamp over the signature is fetched from the
    // configured authority. Throws CardError::signFailed and passes on the closure's errors.
    static Bytes buildFullCMS(ByteView contentDigest, ByteView certDER, const std::optional<Bytes>& tsaUnsignedAttr,
                              std::chrono::system_clock::time_point signingDate, const SignBlock& signBlock);
    // buildFullCMS at the current time, always time-stamped by the authority.
    static Bytes buildDetachedCMS(ByteView contentDigest, ByteView certDER, const SignBlock& signBlock);
    // A TimeStampToken over the data from the configured authority.
    static Bytes fetchTimestampToken(ByteView data);
};

namespace detail {
// The signing clock: the one instant of a signature (its /M, the CMS signing time, the stamp's date
// line). Alone in its file, so that a test program can define it itself and fix the time.
std::chrono::system_clock::time_point signingTime();
}  // namespace detail

}  // namespace velmora
