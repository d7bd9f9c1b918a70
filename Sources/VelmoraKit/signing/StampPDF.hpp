// A small, strict reader and writer of classic PDF object syntax, used instead of a general PDF
// parser wherever the signer changes a document's pages: tokens, dictionary entries, references,
// page boxes and the page tree with its inherited attributes; and writing dictionaries, objects and
// hex-encoded streams back as text. Every object it reads is the one the document's
// cross-reference data lists (PDFXref), never a text match; objects in object streams are not
// read, and encrypted documents are not stamped. Anything it does not understand is refused with
// one message, so that nothing is ever written on a guess.
//
// Beside the reader: the visible stamp's font and layout (the 240 by 96 appearance, the annotation
// rectangle on a possibly rotated page) and its composition into PDF objects.
//
// The document text is the PDF bytes viewed as ISO Latin-1 (PDFScan::latin1View); results that
// point into it are views and live as long as the document bytes.
#pragma once

#include "core/Bytes.hpp"
#include "signing/PDFStampPlacement.hpp"
#include "signing/PDFXref.hpp"

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velmora::StampPDF {

// The refusal of every reader operation below (CardError::signFailed).
inline constexpr const char* unsupportedMessage = "This PDF cannot be stamped safely (unsupported page structure)";
// Further refusals of the composition.
inline constexpr const char* certifiedMessage = "A certified PDF cannot receive additional stamps";
inline constexpr const char* fontMissingMessage = "The signature font is missing";
inline constexpr const char* fontCannotShowMessage = "The signature font cannot display a character in the signer name";

using Entries = std::vector<std::pair<std::string, std::string>>;

struct Page {
    std::int64_t number = 0;      // object number of the page
    std::string dict;             // the page object's body as found in the document
    std::array<double, 4> box{};  // left, bottom, right, top of the visible area (default user space)
    int rotation = 0;             // 0, 90, 180 or 270

    bool operator==(const Page&) const = default;
};

// The value of object N (generation 0) as the cross-reference data lists it: for a stream, its
// dictionary. Refused when no entry lists it in use or it lies in an object stream.
std::string_view findObject(const PDFXref& xref, std::int64_t number);
// The tokens of the text (views into it); never fails.
std::vector<std::string_view> tokens(std::string_view text);
// Ordered (key, value) pairs; a value is its tokens joined by single spaces. Refused when malformed,
// for a key with "#" escapes or a repeated key.
Entries entries(std::string_view dictionary);
// The value of the key (with its slash), or nothing when absent.
std::optional<std::string> value(std::string_view dictionary, std::string_view key);
// The object number of exactly "N 0 R" with N > 0.
std::int64_t reference(std::string_view text);
// The numbers of an array that holds only references, in order.
std::vector<std::int64_t> references(std::string_view array);
// A page box given directly or by reference; refused unless four finite numbers with left < right
// and bottom < top.
std::array<double, 4> box(std::string_view valueText, const PDFXref& xref);
// The dictionary rewritten with single spaces and the key set (last) to the value.
std::string setting(std::string_view dictionary, std::string_view key, std::string_view valueText);
// The pages in page-tree order (at least one), from the catalog's dictionary text. Refuses encrypted
// documents.
std::vector<Page> pages(const PDFXref& xref, std::string_view catalog);
// Whether the placement's page exists in the document, read as the signer reads it (the catalog the
// trailer's /Root names, the page tree through the cross-reference data); never fails.
bool hasPage(const PDFStampPlacement& placement, ByteView pdf) noexcept;
// "N 0 obj\n" + body + "\nendobj\n".
std::string objectText(std::int64_t number, std::string_view body);
// Body of a stream object holding the bytes as ASCIIHexDecode data; `extra` goes into its dictionary.
std::string hexStream(ByteView bytes, std::string_view extra);

// ---- Font and layout ----

// A number as "%.5f" writes it in the C locale (always a point, five decimals), whatever locale the
// process has set.
std::string decimal(double value);

// Where the resource folder PDFStamp is looked for, in order: beside the executable, its
// ../share/velmora, /usr/share/velmora, /app/share/velmora, and Velmora_VelmoraKit.resources beside
// the executable.
std::vector<std::filesystem::path> resourceDirectories();
// Replaces the search list (for tests); nothing restores the default one.
void setResourceDirectories(std::optional<std::vector<std::filesystem::path>> directories);
// The bytes of PDFStamp/<name>.<extension> from the first folder of the list that holds it;
// CardError::signFailed (fontMissingMessage) when none does. A file that is there but cannot be
// read throws velmora::Error.
Bytes resourceFile(std::string_view name, std::string_view extension);

struct GlyphMetrics {
    std::uint16_t glyph = 0;  // TrueType glyph index
    std::int32_t width = 0;   // advance in thousandths of the font size
    bool operator==(const GlyphMetrics&) const = default;
};
using Metrics = std::map<std::uint32_t, GlyphMetrics>;  // by Unicode code point

// A line of exactly three integers "code-point glyph width" sets the entry (later lines win);
// other lines are ignored, and so is a line whose code point does not fit in 32 bits, whose glyph
// is not a 16-bit index or whose width does not fit in 32 bits.
void parseMetricsLine(std::string_view line, Metrics& table);
// metrics.txt from the resource folder.
Metrics loadMetrics();

struct UsedGlyph {
    char32_t codePoint = 0;
    std::int32_t width = 0;
    bool operator==(const UsedGlyph&) const = default;
};
struct Layout {
    std::string content;                      // the appearance's content stream
    std::map<std::uint16_t, UsedGlyph> used;  // by glyph, ascending
};
// The six stamp lines drawn in the 240 by 96 form with font /F, each sized to fit its room.
// CardError::signFailed (fontCannotShowMessage) for a character without metrics.
Layout layout(const std::vector<std::string>& lines, const Metrics& metrics);
// Left, bottom, right, top in the page's own space of the placement's rectangle, which is given in
// fractions of the displayed (rotated) page.
std::array<double, 4> annotationRect(const PDFStampPlacement& placement, const Page& page);
// The form matrix that keeps the stamp upright on a page with this rotation (0, 90, 180, 270).
std::string_view formMatrix(int rotation);

// ---- Composition ----

struct Object {
    std::int64_t number = 0;
    std::string text;  // "N 0 obj\n" ... "\nendobj\n"
};
struct Composition {
    std::string field;            // the signature field's object text
    std::vector<Object> objects;  // font, then per stamped page its annotations, form and page
    std::int64_t nextFree = 0;    // first number not used
};
// The objects of a visible signature at the placement: the embedded font, an appearance form per
// stamped page, the widget (chosen page) or a stamp and a link to the signature (every other page
// when allPages), the pages with their /Annots extended, and the field owning the widget. New
// objects are numbered from firstNumber. The field name must be "Signature" followed by digits
// (std::invalid_argument otherwise). Refusals are CardError::signFailed with the messages above,
// in the order the steps meet them.
Composition compose(const PDFXref& xref, std::string_view catalog, std::int64_t fieldNumber,
                    std::int64_t signatureNumber, std::chrono::system_clock::time_point signingDate,
                    std::int64_t firstNumber, std::string_view fieldName, const PDFStampPlacement& placement,
                    std::string_view holder);

}  // namespace velmora::StampPDF
