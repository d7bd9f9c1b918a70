// The offline verifier's public face: one verified signature as a plain report with its one-line
// verdict, and the small certificate and date helpers that other parts show to users. The document
// entry points (PDF, XAdES) belong to the same namespace and are declared with their code.
#pragma once

#include "core/Bytes.hpp"

#include <cstddef>
#include <cstdint>

#include <map>
#include <utility>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::Validator {

// One signature found in a document.
struct Report {
    std::vector<std::string> missingDetachedReferences;     // detached files referred to but not supplied
    std::map<std::string, std::string> certificateDetails;  // display label -> value
    std::string kind;                                       // "PAdES", or set by the XAdES verifier
    std::string name;                                       // field name, or "Signature" + ordinal
    std::string signer;                                     // subject common name; "?" when unknown
    bool contentIntact = false;
    // Everything that could be checked is intact: contentIntact apart from missing detached files.
    bool contentIntactApartFromMissing = false;
    bool signatureValid = false;
    bool chainTrusted = false;
    std::string signingTime;                   // readable, or "-" when absent
    std::optional<std::string> timestampTime;  // readable time of a time-stamp token that was read
    std::string level;                         // e.g. "PAdES-B-T"
    // False when the signed bytes end before the end of the file: the verdict is about an earlier
    // revision and the file was changed after signing.
    bool coversWholeFile = true;

    // "<name>: VALID|INVALID|INCOMPLETE — <signer>, <level>, signed <time>[, tst <time>], chain
    // trusted|not trusted[, original document unavailable][, content modified!][, bad signature!]
    // [, document changed after signing!]". The chain never changes the status.
    std::string summary() const;
    // A supplied file, an enveloped object, the signed properties or the structure failed: not
    // explained by missing detached files alone.
    bool contentChanged() const {
        return !contentIntact && (missingDetachedReferences.empty() || !contentIntactApartFromMissing);
    }
    // The certificate's "Subject · Personal identifier" when it is exactly 13 ASCII digits.
    std::optional<std::string> signerIDNP() const;

    bool operator==(const Report&) const = default;
};

// The subject's common name, else the whole subject line (empty for a name without attributes);
// nothing only when no subject can be cut out of the bytes.
std::optional<std::string> subjectCN(ByteView certificateDER);

// UTCTime (yyMMddHHmmssZ), GeneralizedTime without fractions (yyyyMMddHHmmssZ) or ISO 8601 with an
// offset (yyyy-MM-ddTHH:mm:ss followed by Z, +hh:mm or +hh:mm:ss) as a date and time in the local time
// zone, for example "Jan 5, 2025, 14:34:56"; any other text comes back unchanged.
std::string readableDate(std::string_view text);

// PKCS#1 v1.5 RSA check of a signature over a SHA-1 (20-byte) or SHA-256 (32-byte) digest with the
// key of the first certificate in the bytes. False for anything that does not verify, including an
// unreadable certificate or a key that is not RSA.
bool verifyRSASignature(ByteView certificateDER, ByteView digest, ByteView signature) noexcept;

// ---- CMS reading --------------------------------------------------------------------------------

// The facts of a detached SignedData that verification needs.
struct CMSParts {
    Bytes messageDigest;                     // the messageDigest signed attribute; empty when not found
    std::optional<std::string> signingTime;  // raw UTCTime or GeneralizedTime text of signingTime
    Bytes attrsContent;                      // content of the signedAttrs [0] field, as signed
    Bytes signature;                         // the SignerInfo's signature value
    std::optional<Bytes> cert;               // content of the certificates field (concatenated DER)
    bool hasTimestamp = false;               // an id-aa-timeStampToken among the unsigned attributes
    std::optional<std::string> tstGenTime;   // raw GeneralizedTime of that token's TSTInfo
    Bytes sid;                               // the SignerInfo's sid element, header included
    bool operator==(const CMSParts&) const = default;
};

// Reads the first SignerInfo of a DER ContentInfo. Nothing when the bytes are not a usable
// SignedData. Every read stays inside the bytes; nothing is verified here.
std::optional<CMSParts> parseCMS(ByteView contentInfo) noexcept;

// The certificate of the set whose issuer and serial (or subject key identifier) equal the sid;
// the first certificate when none matches; nothing without certificates.
std::optional<Bytes> signerCertificate(const CMSParts& parts);

// ---- PDF verification -----------------------------------------------------------------------------

// One report per signature dictionary of the PDF, in file order; empty when there is none.
std::vector<Report> validatePDF(ByteView pdf) noexcept;
// The verdict of one CMS over the signed content (coverage of the file is the caller's).
Report verifyPDFSignature(ByteView cms, ByteView signedContent, const std::string& name, const std::string& kind);
// The signer certificate chains to the two built-in CA certificates (names and SHA-256 RSA
// signatures only: no dates, key usage, basic constraints or revocation).
bool verifyChain(ByteView signerCertificate) noexcept;
// A /T( name containing "Signature" within 6,000 bytes of the position.
std::optional<std::string> fieldName(ByteView pdf, std::size_t position);

// ---- XAdES verification ----------------------------------------------------------------------------

// The report of the first signature of an XML signature document, with the detached files by name
// (as written after "file:/" in a reference, escapes undone); empty when the bytes are not UTF-8 or
// hold no ds:SignedInfo. Offline: the time-stamp token, the certificate and revocation references and
// the signing-certificate property are not examined. Content counts as intact only when nothing in
// the document can hide or repeat what was checked (comments, CDATA, a document type, a second
// signature element, a reference that is not checked).
std::vector<Report> validateXAdES(ByteView xml, const std::map<std::string, Bytes>& referencedFiles) noexcept;
std::vector<Report> verifyXAdES(std::string_view document,
                                const std::map<std::string, Bytes>& referencedFiles) noexcept;
// The characters after the first name="..." at or after the position, up to the next double quote.
std::optional<std::string> attributeValue(std::string_view name, std::string_view text, std::size_t start);
// Every reference URI of the SignedInfo that begins with the prefix, in order.
std::vector<std::string> referenceURIs(std::string_view signedInfo, std::string_view prefix);
// The trimmed ds:DigestValue inside the reference with exactly this URI.
std::optional<std::string> referenceDigestValue(std::string_view uri, std::string_view signedInfo);
// Whether the ds:DigestMethod inside that reference ends in "#sha1".
bool referenceUsesSHA1(std::string_view uri, std::string_view signedInfo);

// ---- Certificate details --------------------------------------------------------------------------

// Labelled facts of the first certificate in the bytes; empty when nothing can be read.
std::map<std::string, std::string> certificateDetails(ByteView certificate) noexcept;
// (tag, content) of each element inside one element's content; stops at the first that does not fit.
std::vector<std::pair<std::uint8_t, Bytes>> derChildren(ByteView element);
// 0x30, the DER length, the content.
Bytes wrapSequence(ByteView content);
// rfc822Name, dNSName, URI and IA5String texts inside an element, to 20 levels of nesting.
std::vector<std::string> collectStrings(ByteView element, int depth = 0);

}  // namespace velmora::Validator
