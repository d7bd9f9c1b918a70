/*
 * Converts between records and length-prefixed frames. Incoming pieces collect in a buffer from
 * which every complete frame is cut, so piece boundaries need not match frame boundaries. The
 * outgoing side keeps no state.
 */
#include "phone/PhoneSignerRecordStream.hpp"

#include <algorithm>

namespace velmora {

std::vector<Bytes> PhoneSignerRecordStream::append(ByteView piece) {
    velmora::append(buffer_, piece);
    std::vector<Bytes> records;
    std::size_t start = 0;
    // One erase at the end, so a piece holding many frames costs linear time.
    while (buffer_.size() - start >= 2) {
        const std::size_t length = static_cast<std::size_t>(buffer_[start]) << 8 | buffer_[start + 1];
        if (length == 0 || length > maxRecordBytes) {
            buffer_.clear();
            throw Failure();
        }
        // With 00 02 A B 00 03 C buffered, the first pass yields A B and moves start to 4; the 3
        // bytes left are fewer than the 5 needed, so they wait for the next piece.
        if (buffer_.size() - start < length + 2) break;
        records.emplace_back(buffer_.begin() + static_cast<std::ptrdiff_t>(start + 2),
                             buffer_.begin() + static_cast<std::ptrdiff_t>(start + 2 + length));
        start += length + 2;
    }
    buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(start));
    return records;
}

Bytes PhoneSignerRecordStream::frame(ByteView record) {
    if (record.empty() || record.size() > maxRecordBytes) throw Failure();
    Bytes out(record.size() + 2);
    // High byte first: 300 bytes give 01 2C.
    out[0] = static_cast<std::uint8_t>(record.size() >> 8);
    out[1] = static_cast<std::uint8_t>(record.size() & 0xFF);
    std::copy(record.begin(), record.end(), out.begin() + 2);
    return out;
}

std::vector<Bytes> PhoneSignerRecordStream::chunks(ByteView record, std::int64_t size) {
    const Bytes framed = frame(record);
    // Clamped before the cast, since a step of 0 would never end the loop and a negative size
    // would turn huge. A 5-byte record with size 3 gives pieces of 3, 3 and 1.
    const std::size_t step = size < 1 ? 1 : static_cast<std::size_t>(size);
    std::vector<Bytes> pieces;
    for (std::size_t at = 0; at < framed.size(); at += step) {
        const std::size_t end = std::min(framed.size(), at + step);
        pieces.emplace_back(framed.begin() + static_cast<std::ptrdiff_t>(at),
                            framed.begin() + static_cast<std::ptrdiff_t>(end));
    }
    return pieces;
}

}  // namespace velmora
