// The one place that decides which DigestInfo values a signer accepts (exactly a SHA-256 or a SHA-1
// DigestInfo with NULL parameters, nothing else) and checks the RSA signature that comes back. Used by
// the card gateway, the phone signer and the bridge's remote card. Nothing here throws.
#pragma once

#include "core/Bytes.hpp"
#include "signing/DigestAlgorithm.hpp"

#include <optional>

namespace velmora::PhoneSignerDigestPolicy {

// sha256 for 51 bytes starting with the SHA-256 prefix, sha1 for 35 bytes starting with the SHA-1
// prefix; nothing for anything else (other algorithms, missing NULL, extra bytes, a bare digest).
[[nodiscard]] std::optional<DigestAlgorithm> algorithm(ByteView digestInfo);

// The digest inside an accepted DigestInfo (its last 32 or 20 bytes).
std::optional<Bytes> digest(ByteView digestInfo);

// True when the DigestInfo is accepted and the signature is a PKCS#1 v1.5 RSA signature over exactly
// that DigestInfo by the certificate's key. Any failure (unreadable certificate, non-RSA key, wrong
// signature) is false.
[[nodiscard]] bool verify(ByteView signature, ByteView digestInfo, ByteView certificateDER) noexcept;

}  // namespace velmora::PhoneSignerDigestPolicy
