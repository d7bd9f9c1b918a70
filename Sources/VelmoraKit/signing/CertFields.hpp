// The pieces of an X.509 certificate that the signer identifier and the OCSP CertID need, cut out of
// its DER by position.
#pragma once

#include "core/Bytes.hpp"

namespace velmora {

struct CertFields {
    Bytes serialTLV;      // whole serialNumber INTEGER element, as encoded in the certificate
    Bytes issuerDER;      // whole issuer Name element
    Bytes subjectDER;     // whole subject Name element
    Bytes publicKeyBits;  // subjectPublicKey BIT STRING content without its unused-bits byte

    // Throws CardError::signFailed ("Invalid certificate", "Truncated certificate field", ...); the DER
    // reader's own errors pass through.
    static CertFields parse(ByteView certificateDER);

    bool operator==(const CertFields&) const = default;
};

}  // namespace velmora
