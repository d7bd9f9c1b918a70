// A document's cross-reference data, read as readers read it: the section the last startxref names
// and every section its /Prev chain leads to (classic tables and cross-reference streams; in hybrid
// files the stream a table's /XRefStm names), newer sections over older ones, a free entry hiding
// what older sections list. Every object that the signer reads or rewrites is found through it, at
// the offset its entry lists, so that text that merely looks like an object (in a stream, a string,
// a comment, after the last revision) is never taken for one.
//
// Where readers could disagree about what a document holds, it refuses instead of choosing: content
// after the last revision, sections that loop or overlap, entries that do not lead to their object's
// header, objects read whose text overlaps. Every byte of the document is read a bounded number of
// times, however the sections and objects are nested.
//
// Objects in object streams are listed (for numbering) but not read: their lookup says compressed.
// The document text must outlive the reader; views it returns point into it. Not thread-safe (lookups
// keep a cache).
#pragma once

#include "signing/PDFSyntax.hpp"

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace velmora {

class PDFXref {
public:
    using Ref = PDFSyntax::Ref;
    using Dictionary = PDFSyntax::Dictionary;

    // Refusals (CardError::signFailed) of the constructor and of lookups.
    static constexpr const char* noEOF = "Cannot find %%EOF";
    static constexpr const char* noTrailer = "Cannot find trailer";
    static constexpr const char* badStartxref = "Bad startxref";
    static constexpr const char* contentAfterEOF =
        "This PDF has content after its last revision; save it again before signing";
    static constexpr const char* damaged = "This PDF's cross-reference data is damaged; save it again before signing";
    static constexpr const char* tooManyObjects = "This PDF has more objects than readers accept; it cannot be signed";

    enum class Kind : std::uint8_t { free, inUse, compressed };
    struct Entry {
        Kind kind = Kind::free;
        std::uint64_t offset = 0;      // in use: header offset; compressed: number of the object stream
        std::uint32_t generation = 0;  // in use: generation; compressed: index in the object stream
    };

    enum class Status { found, missing, compressed };
    struct Object {
        Ref ref;
        std::size_t offset = 0;  // first digit of the header
        std::string_view value;  // the object's value: a dictionary, an array, a single token
    };
    struct Lookup {
        Status status = Status::missing;
        Object object;  // when found
        explicit operator bool() const { return status == Status::found; }
    };

    // Reads the cross-reference data and checks the header of every object the newest entries list.
    // Throws CardError::signFailed with the messages above.
    explicit PDFXref(std::string_view document);
    ~PDFXref();
    PDFXref(const PDFXref&) = delete;
    PDFXref& operator=(const PDFXref&) = delete;

    std::string_view document() const noexcept { return text_; }
    // Offset of the newest section: the /Prev of an update written after it.
    std::size_t startxref() const noexcept { return startxref_; }
    // The newest section's trailer (a cross-reference stream's dictionary) and its kind.
    const Dictionary& trailer() const noexcept { return trailers_.front(); }
    bool newestIsStream() const noexcept { return newestIsStream_; }
    // Every section's dictionary, newest first (a hybrid table's stream after the table's trailer).
    const std::vector<Dictionary>& trailers() const noexcept { return trailers_; }
    // The first number above every listed number and every /Size: new objects start here.
    std::int64_t firstFreeNumber() const noexcept { return firstFree_; }

    // The newest entry listed for the number.
    std::optional<Entry> entry(std::int64_t number) const;
    // The object a reference names: missing when no entry lists it in use with that generation.
    // Throws CardError::signFailed (damaged) when its text overlaps a section or an object read before,
    // or does not end in endobj or stream.
    Lookup object(Ref ref) const;
    // The object's value as a dictionary; nothing when it is missing, compressed or not a dictionary.
    std::optional<Dictionary> dictionary(Ref ref) const;
    // The value itself, or for a reference the value of the object it names; nothing for a reference
    // to a missing or compressed object.
    std::optional<std::string_view> resolve(std::string_view value) const;
    // A dictionary given directly or by reference.
    std::optional<Dictionary> resolveDictionary(std::string_view value) const;

private:
    class Entries;
    struct Section;

    void checkLinearizedStart() const;
    void readChain();
    Section readSection(std::size_t offset, bool first);
    std::size_t claimLimit(std::size_t pos) const;
    void claim(std::size_t begin, std::size_t end) const;
    void checkHeaders() const;

    std::string_view text_;
    std::size_t startxref_ = 0;
    bool newestIsStream_ = false;
    std::vector<Dictionary> trailers_;
    std::int64_t firstFree_ = 1;
    std::unique_ptr<Entries> entries_;
    std::size_t decodeBudget_ = 0;
    // Spans of the text already read (sections, objects): begin -> end.
    mutable std::map<std::size_t, std::size_t> claimed_;
    mutable std::unordered_map<std::int64_t, Object> cache_;
};

}  // namespace velmora
