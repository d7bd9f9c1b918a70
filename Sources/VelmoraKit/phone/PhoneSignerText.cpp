/*
 * Decodes, filters, lower-cases and counts text, with ICU supplying the Unicode data. Work on
 * scalars goes through one lenient decoder, so bad bytes become U+FFFD and are no error;
 * visibleScalars filters that result and utf8Of can turn it back into bytes. ICU failures come
 * back as ordinary values: lowercased gives the decoded text with its case unchanged,
 * graphemeCount a number above the limit.
 */
#include "phone/PhoneSignerText.hpp"

#include "core/Bytes.hpp"
#include "core/TextEncoding.hpp"

#include <unicode/ubrk.h>
#include <unicode/uchar.h>
#include <unicode/ucasemap.h>
#include <unicode/utext.h>

#include <memory>

namespace velmora::detail {

namespace {

ByteView bytesOfText(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace

bool isControlScalar(char32_t c) noexcept {
    const auto category = u_charType(static_cast<UChar32>(c));
    return category == U_CONTROL_CHAR || category == U_FORMAT_CHAR;
}

bool isWhiteSpaceOrNewline(char32_t c) noexcept {
    // Tab, the line breaks up to carriage return and U+0085 have category Cc, so the category test
    // below would miss them.
    if ((c >= 0x09 && c <= 0x0D) || c == 0x85) return true;
    const auto category = u_charType(static_cast<UChar32>(c));
    return category == U_SPACE_SEPARATOR || category == U_LINE_SEPARATOR || category == U_PARAGRAPH_SEPARATOR;
}

std::u32string visibleScalars(std::string_view text) {
    std::u32string scalars = text::scalarsLenient(bytesOfText(text));
    // U+200D is a format character too, so an emoji sequence joined with it falls apart into its
    // members here.
    std::erase_if(scalars, [](char32_t c) { return isControlScalar(c); });
    return scalars;
}

std::string utf8Of(std::u32string_view scalars) {
    std::string out;
    out.reserve(scalars.size());
    for (char32_t c : scalars) text::appendUTF8(out, c);
    return out;
}

std::size_t scalarCount(std::string_view text) { return text::scalarsLenient(bytesOfText(text)).size(); }

std::string lowercased(std::string_view text) {
    const std::string source = text::utf8Lenient(bytesOfText(text));
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<UCaseMap, decltype(&ucasemap_close)> map(ucasemap_open("", 0, &status), ucasemap_close);
    if (U_FAILURE(status)) return source;
    std::string out(source.size() + 16, '\0');
    for (int attempt = 0; attempt < 2; ++attempt) {
        status = U_ZERO_ERROR;
        // Lower-casing can lengthen text: U+0130 takes two bytes and becomes three. On overflow
        // ICU still returns the needed length, so the second round gets a buffer of exactly that
        // size; the lack of room for a terminating zero is only a warning, which U_FAILURE
        // ignores.
        const int32_t length = ucasemap_utf8ToLower(map.get(), out.data(), static_cast<int32_t>(out.size()),
                                                    source.data(), static_cast<int32_t>(source.size()), &status);
        if (status == U_BUFFER_OVERFLOW_ERROR) {
            out.assign(static_cast<std::size_t>(length), '\0');
            continue;
        }
        if (U_FAILURE(status)) return source;
        out.resize(static_cast<std::size_t>(length));
        return out;
    }
    return source;
}

std::size_t graphemeCount(std::string_view utf8, std::size_t limit) {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<UText, decltype(&utext_close)> text(
        utext_openUTF8(nullptr, utf8.data(), static_cast<int64_t>(utf8.size()), &status), utext_close);
    if (U_FAILURE(status)) return limit + 1;
    std::unique_ptr<UBreakIterator, decltype(&ubrk_close)> breaks(ubrk_open(UBRK_CHARACTER, "", nullptr, 0, &status),
                                                                  ubrk_close);
    if (U_FAILURE(status)) return limit + 1;
    ubrk_setUText(breaks.get(), text.get(), &status);
    if (U_FAILURE(status)) return limit + 1;
    // With limit 3 and ten clusters the loop stops at 4, enough to tell that the text is too long.
    std::size_t count = 0;
    ubrk_first(breaks.get());
    while (ubrk_next(breaks.get()) != UBRK_DONE && count <= limit) ++count;
    return count;
}

}  // namespace velmora::detail
