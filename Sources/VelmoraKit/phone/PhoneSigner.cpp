/*
 * Turns raw name bytes into text fit to show on another device: each rule starts from the visible
 * scalars, cuts or trims them, and encodes to UTF-8 last, so a cut never splits a character's
 * bytes. Device names share one 200-scalar cut, which comes before any trimming.
 */
#include "phone/PhoneSigner.hpp"

#include "phone/PhoneSignerText.hpp"

namespace velmora::PhoneSigner {

namespace {
constexpr std::size_t documentHead = 40;
constexpr std::size_t documentTail = 23;
constexpr char32_t ellipsis = 0x2026;

std::u32string displayScalars(std::string_view name) {
    std::u32string visible = detail::visibleScalars(name);
    if (visible.size() > maxNameLength) visible.resize(maxNameLength);
    return visible;
}
}  // namespace

std::string documentName(std::string_view name) {
    std::u32string visible = detail::visibleScalars(name);
    if (visible.empty()) return "-";
    if (visible.size() <= maxDocumentNameLength) return detail::utf8Of(visible);
    // 40 + 1 + 23 fills the limit of 64 exactly: a 65-scalar name loses the two scalars at
    // positions 40 and 41 and gains the ellipsis.
    std::u32string shortened = visible.substr(0, documentHead);
    shortened.push_back(ellipsis);
    shortened.append(visible, visible.size() - documentTail, documentTail);
    return detail::utf8Of(shortened);
}

std::string displayName(std::string_view name) { return detail::utf8Of(displayScalars(name)); }

std::string wireName(std::string_view name) {
    const std::u32string visible = displayScalars(name);
    std::size_t first = 0, last = visible.size();
    while (first < last && detail::isWhiteSpaceOrNewline(visible[first])) ++first;
    while (last > first && detail::isWhiteSpaceOrNewline(visible[last - 1])) --last;
    if (first == last) return "-";
    return detail::utf8Of(std::u32string_view(visible).substr(first, last - first));
}

}  // namespace velmora::PhoneSigner
