/*
 * Maps each digest choice to its text names, identifiers, digest length and DigestInfo encoding.
 * The lookups hold no mutable state and can be called in any order; digestInfo builds on two of
 * them, joining the digestInfoPrefix bytes to the result of hash. Each switch on the algorithm
 * tests for sha1 alone, so a new enumerator would silently be treated as SHA-256 until every
 * function is extended.
 */
#include "signing/DigestAlgorithm.hpp"

#include <array>
#include <cctype>
#include <string>

namespace velmora {

namespace {

constexpr std::array<std::uint8_t, 19> sha256Prefix = {0x30, 0x31, 0x30, 0x0D, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                                                       0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20};
constexpr std::array<std::uint8_t, 15> sha1Prefix = {0x30, 0x21, 0x30, 0x09, 0x06, 0x05, 0x2B, 0x0E,
                                                     0x03, 0x02, 0x1A, 0x05, 0x00, 0x04, 0x14};

}  // namespace

std::string_view rawValue(DigestAlgorithm algorithm) noexcept {
    return algorithm == DigestAlgorithm::sha1 ? "SHA-1" : "SHA-256";
}

// The match is case-sensitive: "sha-256" gives nullopt here, though requestedDigestAlgorithm
// accepts it.
std::optional<DigestAlgorithm> digestAlgorithmFromRawValue(std::string_view raw) noexcept {
    if (raw == "SHA-256") return DigestAlgorithm::sha256;
    if (raw == "SHA-1") return DigestAlgorithm::sha1;
    return std::nullopt;
}

DigestAlgorithm requestedDigestAlgorithm(std::optional<std::string_view> requested) noexcept {
    if (!requested) return DigestAlgorithm::sha256;
    std::string normalised;
    // "sha-1" becomes "SHA1", while "SHA-512" becomes "SHA512" and falls back to sha256 without an
    // error. The unsigned char cast matters because toupper is undefined for negative char values.
    for (char c : *requested)
        if (c != '-') normalised.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
    return normalised == "SHA1" ? DigestAlgorithm::sha1 : DigestAlgorithm::sha256;
}

std::string_view digestURI(DigestAlgorithm algorithm) noexcept {
    return algorithm == DigestAlgorithm::sha1 ? "http://www.w3.org/2000/09/xmldsig#sha1"
                                              : "http://www.w3.org/2001/04/xmlenc#sha256";
}

std::string_view signatureURI(DigestAlgorithm algorithm) noexcept {
    return algorithm == DigestAlgorithm::sha1 ? "http://www.w3.org/2000/09/xmldsig#rsa-sha1"
                                              : "http://www.w3.org/2001/04/xmldsig-more#rsa-sha256";
}

std::size_t digestLength(DigestAlgorithm algorithm) noexcept { return algorithm == DigestAlgorithm::sha1 ? 20 : 32; }

// The view refers to a constant with static storage, so it outlives the call.
ByteView digestInfoPrefix(DigestAlgorithm algorithm) noexcept {
    if (algorithm == DigestAlgorithm::sha1) return sha1Prefix;
    return sha256Prefix;
}

Bytes hash(DigestAlgorithm algorithm, ByteView data) {
    return algorithm == DigestAlgorithm::sha1 ? sha1(data) : sha256(data);
}

// Takes the raw data, not its digest, which would be hashed twice. SHA-256 yields 19 + 32 = 51
// bytes, SHA-1 15 + 20 = 35.
Bytes digestInfo(DigestAlgorithm algorithm, ByteView data) {
    const ByteView prefix = digestInfoPrefix(algorithm);
    Bytes out(prefix.begin(), prefix.end());
    append(out, hash(algorithm, data));
    return out;
}

}  // namespace velmora
