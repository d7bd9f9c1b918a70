// Framing of records on a carrier that moves bytes in pieces of its own size: a 2-byte big-endian
// length (1 to 16,384), then the record. A value; its owner serialises its use.
#pragma once

#include "core/Bytes.hpp"

#include <cstdint>
#include <exception>
#include <vector>

namespace velmora {

class PhoneSignerRecordStream {
public:
    static constexpr std::size_t maxRecordBytes = 16'384;

    class Failure : public std::exception {
    public:
        enum class Kind { oversized };
        Kind kind() const noexcept { return Kind::oversized; }
        const char* what() const noexcept override { return "oversized"; }
        bool operator==(const Failure&) const noexcept { return true; }
    };

    // The records this piece completes, in order (maybe none); a partial frame stays buffered. A length
    // of 0 or over 16,384 is a broken stream: everything buffered and the records of this call are
    // dropped, and Failure is thrown; the stream is then empty and usable again.
    std::vector<Bytes> append(ByteView piece);

    // Failure for an empty record or one over 16,384 bytes.
    static Bytes frame(ByteView record);
    // The frame cut into pieces of max(size, 1) bytes, the last one possibly shorter.
    static std::vector<Bytes> chunks(ByteView record, std::int64_t size);

private:
    Bytes buffer_;
};

}  // namespace velmora
