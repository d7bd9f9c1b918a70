// Finds signature dictionaries in a PDF the way a reader meets objects: "n g obj" headers, values
// parsed by the PDF syntax (strings, names, arrays, nested dictionaries, comments) and stream data
// skipped, so text inside content streams or strings is never taken for a signature.
#pragma once

#include "core/Bytes.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace velmora::PDFSignatureScan {

struct Span {
    std::size_t begin = 0;  // offset of the first byte
    std::size_t end = 0;    // one past the last byte
    bool operator==(const Span&) const = default;
};

// A /ByteRange entry whose value is an array of four unsigned integers, in a dictionary of an
// indirect object.
struct SignatureDictionary {
    std::size_t byteRangeAt = 0;                            // offset of "/ByteRange"
    std::optional<std::array<std::uint64_t, 4>> byteRange;  // nothing when a number does not fit
    std::optional<Span> contents;                           // the "<...>" /Contents of the same dictionary
    bool contentsIsHex = false;                             // only hex digits and white space inside
    bool objectEnds = false;                                // the object is closed by "endobj"
    std::uint64_t objectNumber = 0;                         // of the indirect object holding it
    bool operator==(const SignatureDictionary&) const = default;
};

// A dictionary with a /T literal string and a /V reference (a form field and its value).
struct FieldLink {
    std::uint64_t valueObject = 0;  // n of "/V n g R"
    Span name;                      // the bytes between the parentheses of /T, escapes not decoded
    bool operator==(const FieldLink&) const = default;
};

struct Result {
    std::vector<SignatureDictionary> signatures;  // in file order of the /ByteRange entries
    std::vector<FieldLink> fields;                // in file order
};

// Never fails; damaged parts are skipped.
Result scan(ByteView pdf);

// The bytes of a hex string (its "<" and ">" included) with white space skipped; nothing for a
// character that is not a hex digit, an odd count of digits or none.
std::optional<Bytes> decodeHexString(ByteView string);

}  // namespace velmora::PDFSignatureScan
