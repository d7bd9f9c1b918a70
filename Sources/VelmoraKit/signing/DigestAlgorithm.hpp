// The digest algorithms a signature over a DigestInfo can use: the XAdES signer's DigestAlgorithm
// (its option and its XML identifiers) and what the DigestInfo policy answers.
#pragma once

#include "core/Bytes.hpp"

#include <optional>
#include <string_view>

namespace velmora {

enum class DigestAlgorithm { sha256, sha1 };

// "SHA-256", "SHA-1"; fromRawValue takes exactly these.
std::string_view rawValue(DigestAlgorithm algorithm) noexcept;
std::optional<DigestAlgorithm> digestAlgorithmFromRawValue(std::string_view raw) noexcept;
// A user's choice: upper-cased with every "-" removed, "SHA1" is sha1 and anything else (nothing
// included) sha256.
DigestAlgorithm requestedDigestAlgorithm(std::optional<std::string_view> requested) noexcept;

std::string_view digestURI(DigestAlgorithm algorithm) noexcept;
std::string_view signatureURI(DigestAlgorithm algorithm) noexcept;
std::size_t digestLength(DigestAlgorithm algorithm) noexcept;
// DER DigestInfo up to and including the header of the digest's OCTET STRING (NULL parameters).
ByteView digestInfoPrefix(DigestAlgorithm algorithm) noexcept;

Bytes hash(DigestAlgorithm algorithm, ByteView data);
// The DigestInfo of the data's digest: the prefix followed by the digest.
Bytes digestInfo(DigestAlgorithm algorithm, ByteView data);

}  // namespace velmora
