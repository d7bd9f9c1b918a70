// The offline verifier's public face: one verified signature as a plain report with its one-line
// verdict, and the small certificate and date helpers that other parts show to users. The document
// entry points (PDF, XAdES) belong to the same namespace and are declared with their code.
#pragma once

#include "core/Bytes.hpp"

#include <map>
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
    bool signatureValid = false;
    bool chainTrusted = false;
    std::string signingTime;                   // readable, or "-" when absent
    std::optional<std::string> timestampTime;  // readable time of a time-stamp token that was read
    std::string level;                         // e.g. "PAdES-B-T"

    // "<name>: VALID|INVALID|INCOMPLETE — <signer>, <level>, signed <time>[, tst <time>], chain
    // trusted|not trusted[, original document unavailable | , content modified!][, bad signature!]".
    // The chain never changes the status.
    std::string summary() const;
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

}  // namespace velmora::Validator
