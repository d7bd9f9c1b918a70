/*
 * Converts UTF-8, UTF-16, UTF-32 and Latin-1 bytes to scalars or UTF-8 text. sequenceAt alone
 * decides what well-formed UTF-8 is; the strict check, the lenient copy and the scalar reader step
 * by the length it returns. The lenient ones step over bad input by the length it reports, which
 * is at least 1, so their loops advance. The UTF-16 and UTF-32 readers instead reject the whole
 * input at the first bad unit.
 */
#include "core/TextEncoding.hpp"

namespace velmora::text {

// The size of the scalar picks the length: a lead byte with the top bits, then 6 bits in each
// following byte. U+20AC becomes E2 82 AC. Nothing is tested here, so the caller must pass no
// surrogate and nothing above 0x10FFFF.
void appendUTF8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (c >> 6)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (c >> 12)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (c >> 18)));
        out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
}

namespace {

constexpr char32_t replacement = 0xFFFD;

// Length of the well-formed sequence at i (1-4), or 0 with `bad` set to the length of the maximal
// ill-formed subpart to replace (at least 1), following the Unicode table of well-formed sequences.
std::size_t sequenceAt(ByteView b, std::size_t i, std::size_t& bad, char32_t& scalar) noexcept {
    const std::uint8_t lead = b[i];
    bad = 1;
    if (lead < 0x80) {
        scalar = lead;
        return 1;
    }
    int need;
    // Only the second byte can have a narrower range, set by the lead: E0 and F0 shut out overlong
    // forms, ED shuts out surrogates and F4 shuts out values above 0x10FFFF.
    std::uint8_t lo = 0x80, hi = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        need = 1;
        scalar = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        need = 2;
        scalar = lead & 0x0F;
        if (lead == 0xE0) lo = 0xA0;
        if (lead == 0xED) hi = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        need = 3;
        scalar = lead & 0x07;
        if (lead == 0xF0) lo = 0x90;
        if (lead == 0xF4) hi = 0x8F;
    } else {
        // 80 to C1 and F5 to FF cannot start a sequence; one byte is replaced.
        return 0;
    }
    for (int k = 1; k <= need; ++k) {
        if (i + static_cast<std::size_t>(k) >= b.size()) return 0;
        const std::uint8_t c = b[i + static_cast<std::size_t>(k)];
        const std::uint8_t l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
        if (c < l || c > h) return 0;
        scalar = (scalar << 6) | (c & 0x3F);
        // The bytes accepted so far are the part to replace if the next one fails: E2 82 41 ends
        // with bad at 2, so 41 is then read afresh as a letter.
        bad = static_cast<std::size_t>(k) + 1;
    }
    return static_cast<std::size_t>(need) + 1;
}

}  // namespace

std::size_t scalarAt(ByteView bytes, std::size_t i, char32_t& scalar) noexcept {
    std::size_t bad = 0;
    const std::size_t n = sequenceAt(bytes, i, bad, scalar);
    if (n != 0) return n;
    scalar = replacement;
    return bad;
}

bool isValidUTF8(ByteView bytes) {
    std::size_t i = 0, bad = 0;
    char32_t scalar = 0;
    while (i < bytes.size()) {
        std::size_t n = sequenceAt(bytes, i, bad, scalar);
        if (n == 0) return false;
        i += n;
    }
    return true;
}

std::string utf8Lenient(ByteView bytes) {
    if (isValidUTF8(bytes)) return std::string(textOf(bytes));
    std::string out;
    std::size_t i = 0, bad = 0;
    char32_t scalar = 0;
    while (i < bytes.size()) {
        std::size_t n = sequenceAt(bytes, i, bad, scalar);
        if (n == 0) {
            appendUTF8(out, replacement);
            i += bad;
        } else {
            out.append(reinterpret_cast<const char*>(bytes.data() + i), n);
            i += n;
        }
    }
    return out;
}

std::u32string scalarsLenient(ByteView bytes) {
    std::u32string out;
    // A scalar takes at least one byte, so the string never outgrows this reserve and is not
    // reallocated while it fills.
    out.reserve(bytes.size());
    char32_t scalar = 0;
    for (std::size_t i = 0; i < bytes.size();) {
        i += scalarAt(bytes, i, scalar);
        out.push_back(scalar);
    }
    return out;
}

std::optional<std::string> utf16BigEndian(ByteView bytes) {
    if (bytes.size() % 2 != 0) return std::nullopt;
    std::string out;
    for (std::size_t i = 0; i < bytes.size(); i += 2) {
        char32_t u = static_cast<char32_t>(bytes[i] << 8 | bytes[i + 1]);
        if (u >= 0xD800 && u <= 0xDBFF) {
            if (i + 3 >= bytes.size()) return std::nullopt;
            char32_t low = static_cast<char32_t>(bytes[i + 2] << 8 | bytes[i + 3]);
            if (low < 0xDC00 || low > 0xDFFF) return std::nullopt;
            // Each half carries 10 bits: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
            // The extra step of 2 below passes the low half.
            u = 0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00);
            i += 2;
        } else if (u >= 0xDC00 && u <= 0xDFFF) {
            return std::nullopt;
        }
        appendUTF8(out, u);
    }
    return out;
}

std::optional<std::string> utf32BigEndian(ByteView bytes) {
    if (bytes.size() % 4 != 0) return std::nullopt;
    std::string out;
    for (std::size_t i = 0; i < bytes.size(); i += 4) {
        const std::uint32_t u = static_cast<std::uint32_t>(bytes[i]) << 24 |
                                static_cast<std::uint32_t>(bytes[i + 1]) << 16 |
                                static_cast<std::uint32_t>(bytes[i + 2]) << 8 | bytes[i + 3];
        if (u > 0x10FFFF || (u >= 0xD800 && u <= 0xDFFF)) return std::nullopt;
        appendUTF8(out, static_cast<char32_t>(u));
    }
    return out;
}

std::string latin1(ByteView bytes) {
    std::string out;
    out.reserve(bytes.size());
    // Bytes from 0x80 up take two bytes in the result: E9 becomes C3 A9.
    for (std::uint8_t b : bytes) appendUTF8(out, b);
    return out;
}

}  // namespace velmora::text
