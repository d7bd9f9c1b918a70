// PDF object syntax over the document text (the bytes viewed as ISO Latin-1): one value, a
// dictionary or an array as spans of the text, and names, strings, integers and references decoded
// the way readers decode them (#xx escapes in names; escapes, octal codes and hexadecimal digits in
// strings). Keys and names are compared decoded, so that another spelling of the same name cannot
// hide an entry; the spans stay untouched, so that whatever is copied into an update is copied
// byte for byte.
//
// Tokens and white space are those of PDFScan::nextToken (ISO 32000-1, 7.2). Nothing here throws:
// what does not parse gives nothing.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::PDFSyntax {

// The largest object number readers accept (ISO 32000-1, Annex C).
inline constexpr std::int64_t largestObjectNumber = 8'388'607;
inline constexpr std::uint32_t largestGeneration = 65'535;

struct Ref {
    std::int64_t number = 0;
    std::uint32_t generation = 0;

    bool operator==(const Ref&) const = default;
    // "N G R"
    std::string text() const;
};

// The span of the one value whose first token is at or after pos: a dictionary or an array with
// everything nested in it, "N G R" as one reference, or a single token (a string only when it is
// closed). Nothing when the text ends first, brackets do not match, or the token cannot start a value.
std::optional<std::string_view> valueAt(std::string_view text, std::size_t pos);

struct Dictionary {
    struct Entry {
        std::string key;          // decoded, with its slash: "/AcroForm"
        std::string_view rawKey;  // as written: "/Acro#46orm"
        std::string_view value;   // the value's span, as written
    };
    std::string_view text;  // "<<" to ">>"
    std::vector<Entry> entries;

    // The value of the key (decoded, with its slash); nothing when absent.
    std::optional<std::string_view> get(std::string_view key) const;
};

// The dictionary that the text holds (white space and comments around it allowed). Nothing when it
// is malformed, a key is not a name that decodes, or two keys decode to the same name.
std::optional<Dictionary> dictionary(std::string_view text);
// The element spans of an array value.
std::optional<std::vector<std::string_view>> array(std::string_view value);
// A name value decoded, with its slash; nothing for another value, a "#" not followed by two
// hexadecimal digits, or an escaped NUL.
std::optional<std::string> name(std::string_view value);
// The bytes of a literal or hexadecimal string value.
std::optional<std::string> string(std::string_view value);
// A text string (ISO 32000-1, 7.9.2.2) as UTF-8: UTF-16BE or UTF-8 after their byte-order marks
// (nothing for UTF-16 that does not decode), otherwise one byte per character (PDFDocEncoding; its
// few differences from Latin-1 lie outside ASCII and are read as Latin-1).
std::optional<std::string> textString(std::string_view value);
// An integer value (optional sign, digits).
std::optional<std::int64_t> integer(std::string_view value);
// "N G R" with 0 < N and G within the generation range.
std::optional<Ref> reference(std::string_view value);

}  // namespace velmora::PDFSyntax
