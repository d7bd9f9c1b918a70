// Hand-written scanners for the fixed text patterns the PDF signer and the stamp reader look for.
// They run over the document bytes viewed as ISO Latin-1 text (one byte, one character, positions
// equal byte offsets), so nothing is decoded or copied, and they never recurse or backtrack: every
// scan is linear in the text it looks at.
//
// Character classes: white space is PDF's own (ISO 32000-1, 7.2.2: NUL, HT, LF, FF, CR, SP; no
// other byte, so that names and strings holding 0x85 or 0xA0 stay whole), a digit is 0-9, a word
// character is a Latin-1 letter (Unicode Alphabetic), a digit or "_".
#pragma once

#include "core/Bytes.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velmora::PDFScan {

// The bytes as Latin-1 text: a view, not a copy.
inline std::string_view latin1View(ByteView bytes) noexcept { return textOf(bytes); }

bool isSpace(char c) noexcept;
bool isDigit(char c) noexcept;
bool isWordChar(char c) noexcept;

// Optional sign, then only decimal digits; nothing when it does not fit in 64 bits.
std::optional<std::int64_t> readInteger(std::string_view text) noexcept;
// A decimal number as PDF writes them (optional sign, digits, optional fraction, optional exponent);
// nothing for anything else.
std::optional<double> readNumber(std::string_view text) noexcept;

// Offset of the first occurrence of needle at or after from, or npos (glibc memmem: linear).
std::size_t find(std::string_view text, std::string_view needle, std::size_t from = 0) noexcept;
// Offset of the last occurrence that starts at or before `before`, or npos.
std::size_t rfind(std::string_view text, std::string_view needle, std::size_t before = std::string_view::npos) noexcept;

// End of the last header of this object: "(?<!\d)N 0 obj" when strict, else "(?<!\d)N\s+0\s+obj\b"
// (\s: white space as above, here and below).
std::optional<std::size_t> lastObjectHeaderEnd(std::string_view text, std::int64_t number, bool strict);

// The number in the last "/Root\s+(\d+)\s+0\s+R\b" of the text.
std::optional<std::int64_t> lastRootReference(std::string_view text);
// The next token at or after pos as [begin, end), white space and comments skipped; nothing at the
// end of the text. Tokens: "<<", ">>", "[", "]", a literal string with its parentheses (nested,
// backslash escapes), a hex string "<...>", a lone "<" or ">", or a regular run (name, number,
// keyword) up to white space or one of "/[]<>(){}%"; "{" and "}" are tokens of their own.
std::optional<std::pair<std::size_t, std::size_t>> nextToken(std::string_view text, std::size_t pos) noexcept;

// The PDF date of an instant in the local time zone: D:yyyyMMddHHmmss followed by Z for UTC, else
// +HH'mm' or -HH'mm'.
std::string pdfDate(std::chrono::system_clock::time_point date);
// The same from broken-down local time and its offset east of UTC in seconds.
std::string pdfDate(const std::tm& local, long offsetSeconds);

}  // namespace velmora::PDFScan
