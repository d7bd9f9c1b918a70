// The bounded BER/DER tree reader for everything file protection reads from outside (older password
// files, certificate-encrypted files, the card's key directories, recipient certificates), and the
// TLV writer of the files it writes. Hard limits on size, depth, element count and copied bytes;
// every failure is a FileProtectionError.
#pragma once

#include "core/Bytes.hpp"

#include <cstdint>
#include <vector>

namespace velmora {

struct ProtectionASN1 {
    std::uint8_t tag = 0;  // the identifier octet (low-tag-number form only)
    Bytes content;         // value octets of a primitive element; empty when constructed
    // The whole element as it stood in the input; kept only for elements of at most 64 KiB that are
    // not universal OCTET STRINGs, else empty.
    Bytes encoded;
    std::vector<ProtectionASN1> children;  // of a constructed element, in input order

    static constexpr std::size_t parseLimit = 67'116'928;
    static constexpr std::size_t elementsLimit = 32'768;

    // One element spanning the whole input exactly.
    static ProtectionASN1 parse(ByteView bytes);
    // Top-level elements laid end to end, optionally followed by zero bytes (at most 128 elements).
    static std::vector<ProtectionASN1> elements(ByteView bytes);

    // A short non-negative INTEGER value (1 to 4 content bytes, first below 0x80). Ignores the tag.
    std::int32_t integerValue() const;
    // The bytes of an OCTET STRING, primitive or constructed; with `allowingContextTag` also of a
    // context-specific [0] in either form.
    Bytes octets(bool allowingContextTag) const;

    bool isConstructed() const noexcept { return (tag & 0x20) != 0; }

    // The DER element: tag, minimal definite length, content.
    static Bytes encode(std::uint8_t tag, ByteView content);
};

}  // namespace velmora
