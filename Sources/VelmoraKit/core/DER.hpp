// Minimal DER: the header of one element at an offset (one-byte tags, at most three length bytes)
// and a tag-length-value writer. Read failures throw CardError::signFailed.
#pragma once

#include "core/Bytes.hpp"

#include <cstddef>
#include <cstdint>

namespace velmora::DER {

// Half-open range of offsets into the parsed buffer.
struct Range {
    std::ptrdiff_t lowerBound = 0;
    std::ptrdiff_t upperBound = 0;
    std::ptrdiff_t count() const noexcept { return upperBound - lowerBound; }
    bool operator==(const Range&) const = default;
};

struct Element {
    std::uint8_t tag = 0;
    Range range;    // tag byte to last value byte
    Range content;  // value bytes only
    bool operator==(const Element&) const = default;
};

struct Length {
    std::ptrdiff_t headerLength = 0;  // tag byte plus length bytes
    std::ptrdiff_t contentLength = 0;
    bool operator==(const Length&) const = default;
};

Length parseLength(ByteView bytes, std::ptrdiff_t offset);
Element parseElement(ByteView bytes, std::ptrdiff_t offset);
// Contents are at most 0xFFFFFF bytes (certificates, attributes, digests, signatures).
Bytes encodeTLV(std::uint8_t tag, ByteView value);

// The value bytes of an element.
inline ByteView contentOf(ByteView bytes, const Element& e) {
    return bytes.subspan(static_cast<std::size_t>(e.content.lowerBound), static_cast<std::size_t>(e.content.count()));
}
// The whole element, header included.
inline ByteView elementOf(ByteView bytes, const Element& e) {
    return bytes.subspan(static_cast<std::size_t>(e.range.lowerBound), static_cast<std::size_t>(e.range.count()));
}

}  // namespace velmora::DER
