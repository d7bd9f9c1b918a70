// A small, strict reader and writer of classic PDF object syntax, used instead of a general PDF
// parser wherever the signer changes a document's pages: tokens, dictionary entries, references,
// page boxes and the page tree with its inherited attributes; and writing dictionaries, objects and
// hex-encoded streams back as text. Every object it reads is the one the document's
// cross-reference data lists (PDFXref), never a text match; objects in object streams are not
// read, and encrypted documents are not stamped. Anything it does not understand is refused with
// one message, so that nothing is ever written on a guess.
//
// The document text is the PDF bytes viewed as ISO Latin-1 (PDFScan::latin1View); results that
// point into it are views and live as long as the document bytes.
#pragma once

#include "core/Bytes.hpp"
#include "signing/PDFStampPlacement.hpp"
#include "signing/PDFXref.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velmora::StampPDF {

// The refusal of every reader operation below (CardError::signFailed).
inline constexpr const char* unsupportedMessage = "This PDF cannot be stamped safely (unsupported page structure)";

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

}  // namespace velmora::StampPDF
