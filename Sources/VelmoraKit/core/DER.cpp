/*
 * Parses and builds single tag-length-value elements. The element reader takes the header from the
 * length reader, which does not check that the contents fit, and adds that check; its results are
 * offsets into the caller's buffer, not copies. The writer picks the shortest length form and
 * stops at three length bytes, the most that the reader accepts.
 */
#include "core/DER.hpp"

#include "core/CardError.hpp"

#include <stdexcept>

namespace velmora::DER {

Length parseLength(ByteView bytes, std::ptrdiff_t offset) {
    const auto size = static_cast<std::ptrdiff_t>(bytes.size());
    if (offset < 0 || offset >= size || size - offset < 2) throw CardError::signFailed("DER truncated");
    const std::uint8_t first = bytes[static_cast<std::size_t>(offset + 1)];
    if (first < 0x80) return {2, first};
    // Long form: the low seven bits count the length bytes. For 30 82 01 00, n is 2, the content
    // length 256 and the header length 4. An n of 0, the indefinite form, is refused.
    const int n = first & 0x7F;
    if (n < 1 || n > 3) throw CardError::signFailed("DER length");
    if (offset + 1 + n >= size) throw CardError::signFailed("DER length");
    std::ptrdiff_t value = 0;
    for (int i = 0; i < n; ++i) value = (value << 8) | bytes[static_cast<std::size_t>(offset + 2 + i)];
    return {2 + n, value};
}

Element parseElement(ByteView bytes, std::ptrdiff_t offset) {
    const Length length = parseLength(bytes, offset);
    const std::ptrdiff_t remaining = static_cast<std::ptrdiff_t>(bytes.size()) - offset;
    // Subtracts the header first, so the content length is compared with what is really left after
    // it.
    if (remaining < length.headerLength || remaining - length.headerLength < length.contentLength)
        throw CardError::signFailed("DER truncated payload");
    const std::ptrdiff_t end = offset + length.headerLength + length.contentLength;
    return {bytes[static_cast<std::size_t>(offset)], {offset, end}, {offset + length.headerLength, end}};
}

Bytes encodeTLV(std::uint8_t tag, ByteView value) {
    const std::size_t n = value.size();
    // Longer contents never occur (certificates, attributes, digests, signatures); refuse rather than
    // write a length that does not match.
    if (n > 0xFFFFFF) throw std::length_error("DER content longer than 16 MiB");
    Bytes out;
    // One tag byte and at most four length bytes, so the insert below does not reallocate.
    out.reserve(n + 5);
    out.push_back(tag);
    if (n < 0x80) {
        out.push_back(static_cast<std::uint8_t>(n));
    } else if (n <= 0xFF) {
        out.push_back(0x81);
        out.push_back(static_cast<std::uint8_t>(n));
    } else if (n <= 0xFFFF) {
        out.push_back(0x82);
        out.push_back(static_cast<std::uint8_t>(n >> 8));
        out.push_back(static_cast<std::uint8_t>(n));
    } else {
        out.push_back(0x83);
        out.push_back(static_cast<std::uint8_t>(n >> 16));
        out.push_back(static_cast<std::uint8_t>(n >> 8));
        out.push_back(static_cast<std::uint8_t>(n));
    }
    out.insert(out.end(), value.begin(), value.end());
    return out;
}

}  // namespace velmora::DER
