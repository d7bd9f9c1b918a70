#include "signing/PhoneSignerDigestPolicy.hpp"

#include "signing/Validator.hpp"

#include <algorithm>
#include <array>

namespace velmora::PhoneSignerDigestPolicy {

namespace {

// DigestInfo up to and including the header of the digest's OCTET STRING.
constexpr std::array<std::uint8_t, 19> sha256Prefix = {0x30, 0x31, 0x30, 0x0D, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                                                       0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20};
constexpr std::array<std::uint8_t, 15> sha1Prefix = {0x30, 0x21, 0x30, 0x09, 0x06, 0x05, 0x2B, 0x0E,
                                                     0x03, 0x02, 0x1A, 0x05, 0x00, 0x04, 0x14};

template <std::size_t N>
bool hasForm(ByteView digestInfo, const std::array<std::uint8_t, N>& prefix, std::size_t digestLength) {
    return digestInfo.size() == N + digestLength && std::equal(prefix.begin(), prefix.end(), digestInfo.begin());
}

std::size_t digestLength(DigestAlgorithm algorithm) { return algorithm == DigestAlgorithm::sha256 ? 32 : 20; }

}  // namespace

std::optional<DigestAlgorithm> algorithm(ByteView digestInfo) {
    if (hasForm(digestInfo, sha256Prefix, 32)) return DigestAlgorithm::sha256;
    if (hasForm(digestInfo, sha1Prefix, 20)) return DigestAlgorithm::sha1;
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
