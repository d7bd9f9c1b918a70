// Unicode helpers of the phone signer's text rules (ICU for categories, case and graphemes).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace velmora::detail {

// Categories Cc and Cf.
bool isControlScalar(char32_t c) noexcept;
// Category Z, U+0009 to U+000D and U+0085.
bool isWhiteSpaceOrNewline(char32_t c) noexcept;

// The scalars of the text (ill-formed UTF-8 read as U+FFFD) without control characters.
std::u32string visibleScalars(std::string_view text);
std::string utf8Of(std::u32string_view scalars);
// Scalars of the text, ill-formed sequences counted as U+FFFD each.
std::size_t scalarCount(std::string_view text);
// Full Unicode lower-casing (root locale).
std::string lowercased(std::string_view text);
// Grapheme clusters of UTF-8 text, counted up to limit + 1 at most.
std::size_t graphemeCount(std::string_view utf8, std::size_t limit);

}  // namespace velmora::detail
