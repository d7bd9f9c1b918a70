// Hand-written scanners for the fixed text patterns the PDF signer and the stamp reader look for.
// They run over the document bytes viewed as ISO Latin-1 text (one byte, one character, positions
// equal byte offsets), so nothing is decoded or copied, and they never recurse or backtrack: every
// scan is linear in the text it looks at.
//
// Character classes, as in the patterns they stand for: white space is Unicode white space after
// Latin-1 decoding (09-0D, 20, 85, A0; not NUL), a digit is 0-9, a word character is a Latin-1
// letter (Unicode Alphabetic), a digit or "_".
#pragma once

#include "core/Bytes.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <functional>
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

// One object header: the digits of its number and the offsets of the whole match.
struct Header {
    std::string_view digits;
    std::size_t begin = 0;  // first digit
    std::size_t end = 0;    // just after "obj"
};

// Every "(?<!\d)(\d+) 0 obj" in document order (exactly one space on each side of the 0), until
// the visitor returns false.
void forEachObjectHeader(std::string_view text, const std::function<bool(const Header&)>& visit);

// End of the last header of this object: "(?<!\d)N 0 obj" when strict, else "(?<!\d)N\s+0\s+obj\b".
std::optional<std::size_t> lastObjectHeaderEnd(std::string_view text, std::int64_t number, bool strict);

// M: the largest object number among the headers (0 when none; numbers beyond 2^62 are skipped).
std::int64_t largestObjectNumber(std::string_view text);
// S: the largest "/Size\s+(\d+)\b" value anywhere (1 when none; values beyond 2^62 are skipped).
std::int64_t largestSize(std::string_view text);
// One more than the largest number of "/T\s*\(\s*Signature(\d+)", 1 when there is none.
std::int64_t nextSignatureFieldNumber(std::string_view text);
// The first object whose header is followed within 300 characters (and before its own endobj)
// by "/Type/Page" and not "/Type/Pages".
std::optional<std::int64_t> firstPageObject(std::string_view text);
// The number in the first "/AcroForm\s+(\d+)\s+0\s+R\b" of a catalog text.
std::optional<std::int64_t> acroFormReference(std::string_view catalog);
// The number in the last "/Root\s+(\d+)\s+0\s+R\b" of the text.
std::optional<std::int64_t> lastRootReference(std::string_view text);
// Whether the name occurs as a whole name (not as the start of a longer one), for example /Extensions.
bool containsName(std::string_view text, std::string_view name) noexcept;

// The next token at or after pos as [begin, end), white space and comments skipped; nothing at the
// end of the text. Tokens: "<<", ">>", "[", "]", a literal string with its parentheses (nested,
// backslash escapes), a hex string "<...>", a lone "<" or ">", or a regular run (name, number,
// keyword) up to white space or one of "/[]<>()%".
std::optional<std::pair<std::size_t, std::size_t>> nextToken(std::string_view text, std::size_t pos) noexcept;

// End (just after ">>") of the dictionary that opens with the "<<" at `open`, balancing "<<" and
// ">>" tokens so that strings, hex strings and comments cannot cut it short. Nothing when the text
// ends first.
std::optional<std::size_t> dictionaryEnd(std::string_view text, std::size_t open);

// The dictionary ("<<" to its ">>") of the last "N 0 obj" in the text; nothing when the header,
// its "<<" or the balancing ">>" is missing.
std::optional<std::string_view> objectDictionary(std::string_view text, std::int64_t number);

// The cross-reference section that startxref points at, and the dictionary that describes it.
struct PreviousSection {
    bool stream = false;          // a cross-reference stream rather than an xref table
    std::string_view dictionary;  // "<<" to ">>", a view into the text
};
// Nothing when the offset holds neither an xref table followed by its trailer nor a cross-reference
// stream object (white space before either is allowed).
std::optional<PreviousSection> previousSection(std::string_view text, std::size_t offset);

// One in-use ('n') or free ('f') entry of a cross-reference table.
struct TableEntry {
    std::uint64_t offset = 0;
    std::uint32_t generation = 0;
    bool inUse = false;
};
// The cross-reference table whose "xref" keyword is at offset (white space before it allowed): the
// entry of the object when the table lists it, and the trailer dictionary. Nothing when anything but
// subsection headers and 20-byte entries ("nnnnnnnnnn ggggg n" and SP CR, SP LF or CR LF) comes
// before "trailer", when a subsection runs past the text or when the object is listed twice.
struct TableSection {
    std::optional<TableEntry> entry;
    std::string_view trailer;  // "<<" to ">>", a view into the text
};
std::optional<TableSection> tableSection(std::string_view text, std::size_t offset, std::int64_t number);

// End (just after "obj") of the header "N 0 obj" of this object standing at pos, PDF white space
// before it allowed; nothing when anything else stands there.
std::optional<std::size_t> objectHeaderEndAt(std::string_view text, std::size_t pos, std::int64_t number);
// End of the header of this object when the text holds exactly one, written "N 0 obj"; nothing when
// there is none or more than one. Every spelling a reader could take for a header of the object
// counts: leading zeros, any generation, any white space; the number followed by a comment (before
// or after the generation) counts as a header without the comment being followed.
std::optional<std::size_t> onlyObjectHeaderEnd(std::string_view text, std::int64_t number);
// Whether any name in the text is /ObjStm, "#" escapes decoded.
bool namesObjectStream(std::string_view text);
// The dictionary ("<<" to its ">>") that is the first token at or after pos; nothing when the first
// token is something else or the dictionary does not end.
std::optional<std::string_view> dictionaryAt(std::string_view text, std::size_t pos);

// The PDF date of an instant in the local time zone: D:yyyyMMddHHmmss followed by Z for UTC, else
// +HH'mm' or -HH'mm'.
std::string pdfDate(std::chrono::system_clock::time_point date);
// The same from broken-down local time and its offset east of UTC in seconds.
std::string pdfDate(const std::tm& local, long offsetSeconds);

}  // namespace velmora::PDFScan
