// Conversions of the string types met in certificates and documents to UTF-8.
#pragma once

#include "core/Bytes.hpp"

#include <optional>
#include <string>

namespace velmora::text {

void appendUTF8(std::string& out, char32_t scalar);
bool isValidUTF8(ByteView bytes);
// The scalar at byte `i` (below bytes.size()) and the bytes it takes; a maximal ill-formed
// subsequence gives U+FFFD and its length. Copies nothing, so a secret is decoded in place.
std::size_t scalarAt(ByteView bytes, std::size_t i, char32_t& scalar) noexcept;
// UTF-8 with every maximal ill-formed subsequence replaced by U+FFFD.
std::string utf8Lenient(ByteView bytes);
// The Unicode scalars of UTF-8 text, each maximal ill-formed subsequence read as U+FFFD.
std::u32string scalarsLenient(ByteView bytes);
// Nothing for an odd length or an unpaired surrogate.
std::optional<std::string> utf16BigEndian(ByteView bytes);
// Nothing for a length that is not a multiple of 4 or a value that is not a Unicode scalar.
std::optional<std::string> utf32BigEndian(ByteView bytes);
// Each byte one character U+0000...U+00FF.
std::string latin1(ByteView bytes);

}  // namespace velmora::text
