/*
 * Turns BER or DER bytes into a tree of ProtectionASN1 values and writes single DER elements. Both
 * parse and elements set up one Reader, whose read method calls itself for child elements, moves a
 * shared position forward and draws on two budgets, for elements and for copied bytes, that span
 * the whole call. The accessors integerValue and octets then interpret a finished node and throw
 * the invalid-format error for a shape they do not accept.
 */
#include "protection/ProtectionASN1.hpp"

#include "protection/FileProtectionError.hpp"

namespace velmora {

namespace {

// The root is read at depth 0, so 24 nested levels (0 to 23) are accepted; the limit bounds the
// recursion in read and with it the stack use.
constexpr int maxDepth = 23;
constexpr std::size_t keptElementSize = 65'536;

struct Reader {
    ByteView input;
    std::ptrdiff_t elementsLeft;
    // Input bytes are charged again at every level that keeps a copy: 30 03 02 01 05 costs 3 for
    // the inner INTEGER and 5 for the SEQUENCE around it, 8 in all.
    std::ptrdiff_t copyLeft;

    [[noreturn]] static void invalid() { throw FileProtectionError::invalidFormat(); }

    // Reads one element at `pos`, not beyond `end`; moves `pos` past it.
    ProtectionASN1 read(std::size_t& pos, std::size_t end, int depth) {
        if (depth > maxDepth) invalid();
        if (elementsLeft <= 0) invalid();
        --elementsLeft;
        const std::size_t start = pos;
        // Since pos stays at or below end, this unsigned subtraction cannot wrap.
        if (end - pos < 2) invalid();
        ProtectionASN1 element;
        element.tag = input[pos++];
        // Tag 00 belongs to the end-of-contents pair, which the indefinite loop consumes before it
        // calls read. Low bits 1F announce a tag number in further bytes, which the one-byte tag
        // field cannot hold.
        if (element.tag == 0x00 || (element.tag & 0x1F) == 0x1F) invalid();
        const bool constructed = (element.tag & 0x20) != 0;

        const std::uint8_t first = input[pos++];
        bool indefinite = false;
        std::size_t length = 0;
        if (first < 0x80) {
            length = first;
        } else if (first == 0x80) {
            if (!constructed) invalid();
            indefinite = true;
        } else if (first <= 0x84) {
            const std::size_t count = first & 0x7F;
            if (end - pos < count) invalid();
            // Big-endian: 82 01 2C gives 1 * 256 + 44 = 300. A long form of a small length, such
            // as 81 05, is accepted too.
            for (std::size_t k = 0; k < count; ++k) length = length << 8 | input[pos++];
        } else {
            invalid();
        }
        if (!indefinite && length > end - pos) invalid();

        if (!constructed) {
            element.content.assign(input.begin() + static_cast<std::ptrdiff_t>(pos),
                                   input.begin() + static_cast<std::ptrdiff_t>(pos + length));
            pos += length;
        } else if (indefinite) {
            while (true) {
                if (end - pos >= 2 && input[pos] == 0x00 && input[pos + 1] == 0x00) {
                    pos += 2;
                    break;
                }
                if (pos >= end) invalid();  // no end-of-contents pair before the bound
                // The child's own end is not known yet, so it gets the bound of the enclosing
                // element.
                element.children.push_back(read(pos, end, depth + 1));
            }
        } else {
            // A child that overruns contentEnd fails its own length check, so the loop can only
            // stop exactly there.
            const std::size_t contentEnd = pos + length;
            while (pos < contentEnd) element.children.push_back(read(pos, contentEnd, depth + 1));
        }

        const std::size_t size = pos - start;
        if (element.tag != 0x04 && size <= keptElementSize) {
            copyLeft -= static_cast<std::ptrdiff_t>(size);
            if (copyLeft < 0) invalid();
            element.encoded.assign(input.begin() + static_cast<std::ptrdiff_t>(start),
                                   input.begin() + static_cast<std::ptrdiff_t>(pos));
        }
        return element;
    }
};

}  // namespace

ProtectionASN1 ProtectionASN1::parse(ByteView bytes) {
    if (bytes.size() > parseLimit) throw FileProtectionError::tooLarge();
    Reader reader{bytes, 100'000, 4'194'304};
    std::size_t pos = 0;
    ProtectionASN1 root = reader.read(pos, bytes.size(), 0);
    if (pos != bytes.size()) throw FileProtectionError::invalidFormat();
    return root;
}

std::vector<ProtectionASN1> ProtectionASN1::elements(ByteView bytes) {
    if (bytes.size() > elementsLimit) throw FileProtectionError::tooLarge();
    // One reader serves the entire list, so its budgets apply to all top-level elements together.
    Reader reader{bytes, 4'096, 4'194'304};
    std::vector<ProtectionASN1> list;
    std::size_t pos = 0;
    while (pos < bytes.size()) {
        if (bytes[pos] == 0x00) {
            // Trailing zero bytes (a fixed-size card file) end the list.
            for (; pos < bytes.size(); ++pos)
                if (bytes[pos] != 0x00) throw FileProtectionError::invalidFormat();
            break;
        }
        ProtectionASN1 element = reader.read(pos, bytes.size(), 0);
        if (list.size() == 128) throw FileProtectionError::invalidFormat();
        list.push_back(std::move(element));
    }
    return list;
}

std::int32_t ProtectionASN1::integerValue() const {
    // Four bytes starting below 0x80 reach at most 0x7FFFFFFF, which fits the result. A leading
    // zero is allowed: 00 80 gives 128.
    if (content.empty() || content.size() > 4 || content[0] >= 0x80) throw FileProtectionError::invalidFormat();
    std::int32_t value = 0;
    for (std::uint8_t b : content) value = value << 8 | b;
    return value;
}

Bytes ProtectionASN1::octets(bool allowingContextTag) const {
    const auto joined = [this] {
        Bytes out;
        // Passing false means a context tag counts only on the outermost element; the fragments
        // must be OCTET STRINGs themselves.
        for (const ProtectionASN1& child : children) append(out, child.octets(false));
        return out;
    };
    switch (tag) {
        case 0x04: return content;
        case 0x24: return joined();
        case 0x80:
            if (allowingContextTag) return content;
            break;
        case 0xA0:
            if (allowingContextTag) return joined();
            break;
        default: break;
    }
    throw FileProtectionError::invalidFormat();
}

Bytes ProtectionASN1::encode(std::uint8_t tag, ByteView content) {
    Bytes out{tag};
    const std::size_t n = content.size();
    if (n < 0x80) {
        out.push_back(static_cast<std::uint8_t>(n));
    } else {
        int count = 0;
        // Counts the significant length bytes: 300 is 0x012C, so count is 2 and the header after
        // the tag becomes 82 01 2C.
        for (std::size_t v = n; v != 0; v >>= 8) ++count;
        out.push_back(static_cast<std::uint8_t>(0x80 | count));
        for (int k = count - 1; k >= 0; --k) out.push_back(static_cast<std::uint8_t>(n >> (8 * k)));
    }
    out.reserve(out.size() + n);
    append(out, content);
    return out;
}

}  // namespace velmora
