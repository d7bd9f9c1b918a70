// Walks arbitrary bytes as nested DER: the reader must never read out of bounds. Each element is read
// within its parent, as a reader of nested DER reads it: a child that claimed bytes past its parent's
// end would have them walked again as the parent's next sibling, doubling the work at every level.
#include "core/CardError.hpp"
#include "core/DER.hpp"

#include <cstdint>
#include <cstdlib>

using namespace velmora;

namespace {

void walk(ByteView bytes, std::ptrdiff_t from, std::ptrdiff_t to, int depth) {
    const ByteView parent = bytes.first(static_cast<std::size_t>(to));
    std::ptrdiff_t pos = from;
    while (pos < to && depth < 32) {
        DER::Element e;
        try {
            e = DER::parseElement(parent, pos);
        } catch (const CardError&) {
            return;
        }
        if (e.range.lowerBound != pos || e.range.upperBound > to || e.content.lowerBound < e.range.lowerBound + 2 ||
            e.content.lowerBound > e.range.lowerBound + 5 || e.content.upperBound != e.range.upperBound)
            std::abort();
        volatile std::uint8_t sink = 0;
        for (auto b : DER::contentOf(bytes, e)) sink = static_cast<std::uint8_t>(sink ^ b);
        if (e.tag & 0x20) walk(bytes, e.content.lowerBound, e.content.upperBound, depth + 1);
        pos = e.range.upperBound;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    ByteView bytes(data, size);
    for (std::ptrdiff_t offset = -1; offset <= static_cast<std::ptrdiff_t>(size) && offset < 64; ++offset) {
        try {
            (void)DER::parseLength(bytes, offset);
        } catch (const CardError&) {}
    }
    walk(bytes, 0, static_cast<std::ptrdiff_t>(size), 0);
    // Round trip of the writer on a slice of the input.
    if (size > 0) {
        Bytes tlv = DER::encodeTLV(data[0], bytes.subspan(1));
        auto e = DER::parseElement(tlv, 0);
        if (e.content.count() != static_cast<std::ptrdiff_t>(size - 1)) std::abort();
    }
    return 0;
}
