/*
 * Trims, changes the letter case of and cleans text held as UTF-8 bytes, without asking the
 * locale. Trimming works inward from both ends: one helper recognises a space at a position, the
 * other finds one ending there by trying the first at up to three offsets. Nothing is kept between
 * calls.
 */
#include "bridge/BridgeText.hpp"

#include "core/Bytes.hpp"
#include "core/TextEncoding.hpp"

#include <cstdint>

namespace velmora::bridgetext {

namespace {

// The byte length of a horizontal space at `at`, or 0.
std::size_t spaceAt(std::string_view t, std::size_t at) {
    // Past the end this reads as 0, so a sequence cut short by the end of the text matches none of
    // the spaces below.
    const auto b = [&](std::size_t i) { return at + i < t.size() ? static_cast<std::uint8_t>(t[at + i]) : 0; };
    if (b(0) == ' ' || b(0) == '\t') return 1;
    if (b(0) == 0xC2 && b(1) == 0xA0) return 2;                  // U+00A0
    if (b(0) == 0xE1 && b(1) == 0x9A && b(2) == 0x80) return 3;  // U+1680
    if (b(0) == 0xE2 && b(1) == 0x80 && ((b(2) >= 0x80 && b(2) <= 0x8A) || b(2) == 0xAF))
        return 3;                                                // U+2000-200A, 202F
    if (b(0) == 0xE2 && b(1) == 0x81 && b(2) == 0x9F) return 3;  // U+205F
    if (b(0) == 0xE3 && b(1) == 0x80 && b(2) == 0x80) return 3;  // U+3000
    return 0;
}

// The byte length of a horizontal space that ends just before `end`, or 0.
std::size_t spaceBefore(std::string_view t, std::size_t end) {
    // The length must match exactly: in "à" (C3 A0) neither A0 nor C3 A0 is a space, so the letter
    // keeps its last byte.
    for (std::size_t n = 1; n <= 3 && n <= end; ++n)
        if (spaceAt(t, end - n) == n) return n;
    return 0;
}

}  // namespace

std::string_view trimHorizontal(std::string_view text) {
    std::size_t start = 0;
    while (std::size_t n = spaceAt(text, start)) start += n;
    std::size_t end = text.size();
    while (end > start) {
        const std::size_t n = spaceBefore(text, end);
        if (n == 0 || end - n < start) break;
        end -= n;
    }
    return text.substr(start, end - start);
}

std::string asciiLower(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

std::string asciiUpper(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return out;
}

bool asciiEqualsIgnoringCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && asciiLower(a) == asciiLower(b);
}

std::string withoutControls(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    const ByteView bytes(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
    for (std::size_t i = 0; i < bytes.size();) {
        char32_t scalar = 0;
        i += text::scalarAt(bytes, i, scalar);
        // Tested on decoded scalars, since bytes 80 to 9F also occur inside ordinary letters: C3
        // 80 is "À" and stays, while C2 85 is U+0085 and becomes one space.
        const bool control = scalar < 0x20 || (scalar >= 0x7F && scalar <= 0x9F);
        text::appendUTF8(out, control ? U' ' : scalar);
    }
    return out;
}

}  // namespace velmora::bridgetext
