/*
 * Escapes and unescapes text for XML by walking it one Unicode scalar at a time against small
 * replacement tables. Text and attribute values share one routine and differ only in their table,
 * and unescaping reads the attribute table backwards. The check for names uses the same test for
 * forbidden characters as the escaping, so a name it accepts goes through escaping without losing
 * a character.
 */
#include "signing/XMLEscaping.hpp"

#include "core/TextEncoding.hpp"

#include <array>
#include <utility>

namespace velmora::XMLEscaping {

namespace {

bool forbidden(char32_t c) { return (c < 0x20 && c != 0x09 && c != 0x0A && c != 0x0D) || c == 0xFFFE || c == 0xFFFF; }

// Each scalar of the value with its UTF-8 bytes; an ill-formed sequence comes as U+FFFD.
template <class Emit>
void forEachScalar(std::string_view value, Emit&& emit) {
    const ByteView bytes(reinterpret_cast<const std::uint8_t*>(value.data()), value.size());
    std::size_t i = 0;
    while (i < bytes.size()) {
        char32_t scalar = 0;
        const std::size_t length = text::scalarAt(bytes, i, scalar);
        // A genuine U+FFFD in the input takes the same branch as an ill-formed sequence, and both
        // yield the same three bytes.
        emit(scalar, scalar == 0xFFFD ? std::string_view("\xEF\xBF\xBD") : value.substr(i, length));
        i += length;
    }
}

template <std::size_t N>
std::string escape(std::string_view value, const std::array<std::pair<char, const char*>, N>& table) {
    std::string out;
    out.reserve(value.size());
    forEachScalar(value, [&](char32_t scalar, std::string_view encoded) {
        // Tested before the table, so a forbidden character is replaced and never copied.
        if (forbidden(scalar)) {
            out += "\xEF\xBF\xBD";
            return;
        }
        for (const auto& [c, replacement] : table)
            if (scalar == static_cast<unsigned char>(c)) {
                // Replacements go straight to the output and are not scanned again, so the
                // ampersand they bring in is not escaped twice.
                out += replacement;
                return;
            }
        out += encoded;
    });
    return out;
}

// A literal CR would be turned into LF by an XML parser, hence the character reference. Quotes
// need no escape in character data.
constexpr std::array<std::pair<char, const char*>, 4> textEscapes = {{
    {'&', "&amp;"},
    {'<', "&lt;"},
    {'>', "&gt;"},
    {'\r', "&#xD;"},
}};

// TAB and LF are listed here because attribute normalization would turn them into spaces when the
// document is parsed.
constexpr std::array<std::pair<char, const char*>, 6> attributeEscapes = {{
    {'&', "&amp;"},
    {'<', "&lt;"},
    {'"', "&quot;"},
    {'\t', "&#x9;"},
    {'\n', "&#xA;"},
    {'\r', "&#xD;"},
}};

}  // namespace

std::string text(std::string_view value) { return escape(value, textEscapes); }

std::string attribute(std::string_view value) { return escape(value, attributeEscapes); }

// One pass from left to right, in which an unescaped character is never looked at again: &amp;lt;
// becomes &lt; and not a bare bracket.
std::string unescapeAttribute(std::string_view value) {
    std::string out;
    out.reserve(value.size());
    std::size_t i = 0;
    while (i < value.size()) {
        bool replaced = false;
        if (value[i] == '&') {
            for (const auto& [c, escaped] : attributeEscapes) {
                const std::string_view e(escaped);
                if (value.substr(i, e.size()) == e) {
                    out.push_back(c);
                    i += e.size();
                    replaced = true;
                    break;
                }
            }
        }
        if (!replaced) out.push_back(value[i++]);
    }
    return out;
}

bool canCarry(std::string_view value) {
    // Must come first: forEachScalar reports an ill-formed sequence as U+FFFD, which is not
    // forbidden, so the loop below would accept it.
    if (!text::isValidUTF8(bytesOf(value))) return false;
    bool carried = true;
    forEachScalar(value, [&](char32_t scalar, std::string_view) {
        if (forbidden(scalar)) carried = false;
    });
    return carried;
}

}  // namespace velmora::XMLEscaping
