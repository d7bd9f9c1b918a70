// Arbitrary bytes cut into carrier pieces (the first byte picks the piece size): append refuses only
// with oversized, and the records it returns are those of a plain reading of the stream, in order.
#include "phone/PhoneSignerRecordStream.hpp"

#include <cstdint>
#include <cstdlib>

using namespace velmora;
using Stream = PhoneSignerRecordStream;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::size_t piece = data[0] % 64 + 1;
    const ByteView bytes(data + 1, size - 1);

    // The plain reading: frames one after another up to the first bad length or the end.
    std::vector<Bytes> expected;
    std::size_t at = 0, brokenAt = bytes.size() + 1;
    while (bytes.size() - at >= 2) {
        const std::size_t length = static_cast<std::size_t>(bytes[at]) << 8 | bytes[at + 1];
        if (length == 0 || length > Stream::maxRecordBytes) {
            brokenAt = at + 2;
            break;
        }
        if (bytes.size() - at - 2 < length) break;
        expected.emplace_back(bytes.begin() + static_cast<std::ptrdiff_t>(at + 2),
                              bytes.begin() + static_cast<std::ptrdiff_t>(at + 2 + length));
        at += 2 + length;
    }

    Stream stream, reframed;
    std::size_t next = 0;
    for (std::size_t fed = 0; fed < bytes.size(); fed += piece) {
        const ByteView part = bytes.subspan(fed, std::min(piece, bytes.size() - fed));
        std::vector<Bytes> records;
        try {
            records = stream.append(part);
        } catch (const Stream::Failure&) {
            if (fed + part.size() < brokenAt) std::abort();  // refused before the bad length arrived
            return 0;
        }
        for (const auto& record : records) {
            if (next >= expected.size() || record != expected[next++]) std::abort();
            // The same record, framed and cut for the carrier, comes back whole.
            std::vector<Bytes> again;
            for (const auto& chunk : Stream::chunks(record, static_cast<std::int64_t>(piece)))
                for (auto& r : reframed.append(chunk)) again.push_back(std::move(r));
            if (again.size() != 1 || again[0] != record) std::abort();
        }
    }
    if (brokenAt <= bytes.size()) std::abort();  // a bad length must have been refused
    if (next != expected.size()) std::abort();
    return 0;
}
