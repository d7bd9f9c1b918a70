// The two certificates of the national e-ID hierarchy that the system trusts and places as the issuer
// chain of the signatures it produces: the root CA and the qualified-signing CA it issued.
//
// They are embedded when the library is built (from DER files named at configure time, or the
// generated test CAs in a test build) and never read from a run-time path. A build without them has
// no national trust anchors: both buffers are empty, so no chain check can succeed and signatures
// carry only the chain certificates that exist.
#pragma once

#include "core/Bytes.hpp"

namespace velmora::ChainCerts {

// DER of the root CA; empty when the build embeds none.
const Bytes& mdTrustCA();
// DER of the qualified-signing CA; empty when the build embeds none.
const Bytes& mdQSign();

}  // namespace velmora::ChainCerts
