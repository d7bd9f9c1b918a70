/*
 * Accepts a DigestInfo by its exact size and prefix, with one test per supported hash. digest asks
 * algorithm how many bytes to cut from the end, and verify runs both before it hands the bare
 * digest to the RSA check.
 */
#include "signing/PhoneSignerDigestPolicy.hpp"

#include "signing/Validator.hpp"

#include <algorithm>

namespace velmora::PhoneSignerDigestPolicy {

namespace {

bool hasForm(ByteView digestInfo, DigestAlgorithm algorithm) {
    const ByteView prefix = digestInfoPrefix(algorithm);
    // The size is compared first, so the prefix comparison cannot run past the end of a short
    // input. For SHA-256 that is 19 + 32 = 51 bytes.
    return digestInfo.size() == prefix.size() + digestLength(algorithm) &&
           std::equal(prefix.begin(), prefix.end(), digestInfo.begin());
}

}  // namespace

std::optional<DigestAlgorithm> algorithm(ByteView digestInfo) {
    if (hasForm(digestInfo, DigestAlgorithm::sha256)) return DigestAlgorithm::sha256;
    if (hasForm(digestInfo, DigestAlgorithm::sha1)) return DigestAlgorithm::sha1;
    return std::nullopt;
}

std::optional<Bytes> digest(ByteView digestInfo) {
    const auto kind = algorithm(digestInfo);
    if (!kind) return std::nullopt;
    const ByteView tail = digestInfo.last(digestLength(*kind));
    return Bytes(tail.begin(), tail.end());
}

bool verify(ByteView signature, ByteView digestInfo, ByteView certificateDER) noexcept {
    try {
        const auto kind = algorithm(digestInfo);
        const auto value = digest(digestInfo);
        if (!kind || !value || value->size() != digestLength(*kind)) return false;
        return Validator::verifyRSASignature(certificateDER, *value, signature);
    } catch (...) {
        return false;  // allocation failure
    }
}

}  // namespace velmora::PhoneSignerDigestPolicy
