/*
 * Reads the cross-reference sections of a PDF and looks objects up through them, throwing
 * signFailed on structures it does not accept. Construction finds startxref, compares it with a
 * linearized start, follows /Prev from the newest section to the oldest, then checks the listed
 * offsets against the object headers. The first entry recorded for a number stays, so the
 * newest-first order decides what wins. Spans already read are kept as claims that limit later
 * reads and expose overlaps; object lookups add claims and cache entries too, even though they are
 * const. Results are views into the document text.
 */
#include "signing/PDFXref.hpp"

#include "core/CardError.hpp"
#include "signing/PDFScan.hpp"

#include <zlib.h>

#include <algorithm>
#include <climits>
#include <cstring>

namespace velmora {

namespace {

// Marked noreturn because callers go on to dereference the optional they have just tested.
[[noreturn]] void refuse(const char* message) { throw CardError::signFailed(message); }

// Readers look for startxref this far from the end of the file; a revision whose startxref lies
// farther back is one they may rebuild differently.
constexpr std::size_t startxrefWindow = 1024;
// Every object number up to the largest one fits in a section of at most this many entries.
constexpr std::int64_t numberRange = PDFSyntax::largestObjectNumber + 1;
// Decoded cross-reference streams, all sections together: far above what real files need (a few
// bytes per object), low enough that a small file cannot make the reader inflate gigabytes.
constexpr std::size_t decodeAllowance = 64u << 20;

bool isSpace(char c) { return PDFScan::isSpace(c); }

std::size_t skipSpaces(std::string_view text, std::size_t pos) {
    while (pos < text.size() && isSpace(text[pos])) ++pos;
    return pos;
}

std::size_t skipDigits(std::string_view text, std::size_t pos) {
    while (pos < text.size() && PDFScan::isDigit(text[pos])) ++pos;
    return pos;
}

bool startsWithAt(std::string_view text, std::size_t pos, std::string_view literal) {
    return pos <= text.size() && text.substr(pos).starts_with(literal);
}

// strchr also finds the terminating NUL of its string, so a NUL character has to be excluded
// separately.
bool isDelimiter(char c) { return std::strchr("/[]<>(){}%", c) != nullptr && c != '\0'; }

// The decimal value of text[begin, end), at most 18 digits (more: nothing).
std::optional<std::uint64_t> digitsValue(std::string_view text, std::size_t begin, std::size_t end) {
    // Eighteen nines are below 2^63, so the loop needs no overflow check.
    if (end - begin > 18) return std::nullopt;
    std::uint64_t v = 0;
    for (std::size_t i = begin; i < end; ++i) v = v * 10 + static_cast<std::uint64_t>(text[i] - '0');
    return v;
}

// "N G obj" at pos (white space before it allowed): the reference and the end of "obj".
std::optional<std::pair<PDFSyntax::Ref, std::size_t>> headerAt(std::string_view text, std::size_t pos) {
    const std::size_t n = skipSpaces(text, pos);
    const std::size_t nEnd = skipDigits(text, n);
    if (nEnd == n) return std::nullopt;
    const std::size_t g = skipSpaces(text, nEnd);
    const std::size_t gEnd = skipDigits(text, g);
    // Equal positions mean an empty run, so both numbers need digits and at least one space
    // between them.
    if (g == nEnd || gEnd == g) return std::nullopt;
    const std::size_t k = skipSpaces(text, gEnd);
    if (k == gEnd || !startsWithAt(text, k, "obj")) return std::nullopt;
    const std::size_t end = k + 3;
    // The keyword must end here: "1 0 obj<<" is a header, "1 0 object" is not.
    if (end < text.size() && !isSpace(text[end]) && !isDelimiter(text[end])) return std::nullopt;
    const auto number = digitsValue(text, n, nEnd);
    const auto generation = digitsValue(text, g, gEnd);
    if (!number || *number > static_cast<std::uint64_t>(INT64_MAX) || !generation ||
        *generation > PDFSyntax::largestGeneration)
        return std::nullopt;
    return std::pair{PDFSyntax::Ref{static_cast<std::int64_t>(*number), static_cast<std::uint32_t>(*generation)}, end};
}

// The offset just past part, which must be a view into the same buffer as whole; the pointer
// difference has no meaning otherwise.
std::size_t endOf(std::string_view whole, std::string_view part) {
    return static_cast<std::size_t>(part.data() + part.size() - whole.data());
}

// One entry of a table: ten digits, a space, five digits, a space, n or f, then either a two-byte
// end of line (SP CR, SP LF, CR LF: 20 bytes) or a lone LF or CR (19 bytes, as older writers end
// them). Its width, or 0.
std::size_t tableEntry(std::string_view text, std::size_t pos, PDFXref::Entry& entry) {
    // The shortest entry is 19 bytes, and this check allows the fixed indexes up to e[18] below.
    // Byte 19 is read only when room is true.
    if (pos + 19 > text.size()) return 0;
    const char* e = text.data() + pos;
    std::uint64_t offset = 0;
    std::uint32_t generation = 0;
    for (std::size_t i = 0; i < 10; ++i) {
        if (e[i] < '0' || e[i] > '9') return 0;
        offset = offset * 10 + static_cast<std::uint64_t>(e[i] - '0');
    }
    for (std::size_t i = 11; i < 16; ++i) {
        if (e[i] < '0' || e[i] > '9') return 0;
        generation = generation * 10 + static_cast<std::uint32_t>(e[i] - '0');
    }
    // In "0000000017 00000 n" the offset takes indexes 0 to 9, the generation 11 to 15 and the
    // letter index 17, which leaves the spaces at 10 and 16.
    if (e[10] != ' ' || e[16] != ' ' || (e[17] != 'n' && e[17] != 'f')) return 0;
    const bool room = pos + 20 <= text.size();
    std::size_t width = 0;
    if (room && ((e[18] == ' ' && (e[19] == '\r' || e[19] == '\n')) || (e[18] == '\r' && e[19] == '\n'))) {
        width = 20;
    } else if (e[18] == '\n' || (e[18] == '\r' && (!room || e[19] != '\n'))) {
        width = 19;
    } else {
        return 0;
    }
    // Five digits reach 99999, above the largest generation. The entry is written after this last
    // check, so a result of 0 leaves it unchanged.
    if (generation > PDFSyntax::largestGeneration) return 0;
    entry.kind = e[17] == 'n' ? PDFXref::Kind::inUse : PDFXref::Kind::free;
    entry.offset = offset;
    entry.generation = generation;
    return width;
}

// After a subsection header's numbers: blanks, then one end of line.
std::size_t afterHeaderLine(std::string_view text, std::size_t pos) {
    while (pos < text.size() && (text[pos] == ' ' || text[pos] == '\t')) ++pos;
    // CR LF is tested before a single CR, otherwise the LF would be left as the first byte of the
    // next entry.
    if (startsWithAt(text, pos, "\r\n")) return pos + 2;
    if (pos < text.size() && (text[pos] == '\n' || text[pos] == '\r')) return pos + 1;
    return std::string_view::npos;
}

// A missing key and a value that is not an integer both give nothing. The value is read as
// written, with no reference looked up.
std::optional<std::int64_t> integerEntry(const PDFSyntax::Dictionary& d, std::string_view key) {
    auto v = d.get(key);
    if (!v) return std::nullopt;
    return PDFSyntax::integer(*v);
}

// Exactly `wanted` bytes inflated from a zlib stream (more data after them is ignored, as readers
// ignore it); nothing when the stream is broken or holds fewer.
std::optional<std::vector<std::uint8_t>> inflated(std::string_view data, std::size_t wanted) {
    std::vector<std::uint8_t> out(wanted);
    if (wanted == 0) return out;
    z_stream z{};
    if (inflateInit(&z) != Z_OK) return std::nullopt;
    // The zlib field is not const, but inflate does not write to its input. It advances next_in
    // itself, so the loop refills just the count.
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    std::size_t inLeft = data.size();
    std::size_t produced = 0;
    int status = Z_OK;
    while (produced < wanted) {
        // zlib counts in uInt while the sizes here are size_t, so longer input and output are
        // handed over in pieces of at most UINT_MAX bytes.
        const auto inChunk = static_cast<uInt>(std::min<std::size_t>(inLeft, UINT_MAX));
        z.avail_in = inChunk;
        z.next_out = out.data() + produced;
        z.avail_out = static_cast<uInt>(std::min<std::size_t>(wanted - produced, UINT_MAX));
        const uInt outBefore = z.avail_out;
        status = inflate(&z, Z_NO_FLUSH);
        produced += outBefore - z.avail_out;
        inLeft -= inChunk - z.avail_in;
        if (status == Z_STREAM_END || (status != Z_OK && status != Z_BUF_ERROR)) break;
        // Z_BUF_ERROR means no progress was possible. With input left another piece can help; with
        // none the stream is cut short, and without this stop the loop would not end.
        if (status == Z_BUF_ERROR && inLeft == 0) break;
    }
    inflateEnd(&z);
    if (produced < wanted) return std::nullopt;
    return out;
}

// The PNG row filters (predictors 10 to 15) and the TIFF predictor 2, one byte per pixel (ISO
// 32000-1, 7.4.4.4), undone in place; rows of `columns` bytes result.
std::optional<std::vector<std::uint8_t>> unpredicted(std::vector<std::uint8_t> data, std::int64_t predictor,
                                                     std::size_t columns) {
    if (predictor == 1) return data;
    if (predictor == 2) {
        // Predictor 2 stores the difference from the byte to the left, so the row 5 1 1 becomes 5
        // 6 7. The first byte of a row stands as it is.
        for (std::size_t row = 0; row + columns <= data.size(); row += columns) {
            for (std::size_t i = 1; i < columns; ++i)
                data[row + i] = static_cast<std::uint8_t>(data[row + i] + data[row + i - 1]);
        }
        return data;
    }
    // With a PNG predictor each row starts with its own filter byte, so a row of 5 columns takes 6
    // bytes of input. That byte picks the filter, and predictors 10 to 15 are handled alike.
    const std::size_t stride = columns + 1;
    const std::size_t rows = data.size() / stride;
    std::vector<std::uint8_t> out(rows * columns);
    for (std::size_t r = 0; r < rows; ++r) {
        const std::uint8_t filter = data[r * stride];
        const std::uint8_t* in = data.data() + r * stride + 1;
        std::uint8_t* cur = out.data() + r * columns;
        const std::uint8_t* up = r > 0 ? cur - columns : nullptr;
        for (std::size_t i = 0; i < columns; ++i) {
            // The neighbours a (left), b (above) and c (above left) come from the output, where
            // they are already restored. Outside the first column or row they count as 0.
            const int a = i > 0 ? cur[i - 1] : 0;
            const int b = up ? up[i] : 0;
            const int c = (up && i > 0) ? up[i - 1] : 0;
            int value = in[i];
            switch (filter) {
                case 0: break;
                case 1: value += a; break;
                case 2: value += b; break;
                case 3: value += (a + b) / 2; break;
                case 4: {
                    // The Paeth filter adds the neighbour closest to a + b - c, and ties go to a,
                    // then b. For a = 10, b = 20, c = 15 the estimate is 15, the distances are 5,
                    // 5 and 0, and c is added.
                    const int p = a + b - c;
                    const int pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
                    value += (pa <= pb && pa <= pc) ? a : (pb <= pc ? b : c);
                    break;
                }
                default: return std::nullopt;
            }
            // Sums wrap modulo 256 as the filters define: 250 + 10 is stored as 4.
            cur[i] = static_cast<std::uint8_t>(value);
        }
    }
    return out;
}

}  // namespace

// The newest entry of every listed number, four bytes a number for the common case (in use,
// generation 0, offset below 2 GiB) and a side table for the rest; blocks are made only where
// numbers are listed.
class PDFXref::Entries {
public:
    std::optional<Entry> get(std::int64_t number) const {
        const std::uint32_t* s = slot(number);
        if (s == nullptr || *s == unset) return std::nullopt;
        // freeSlot has the side bit set as well, so it must be tested first or it would be taken
        // for an index into side_. The default Entry stands for a free number.
        if (*s == freeSlot) return Entry{};
        if (*s & sideBit) return side_[*s & ~sideBit];
        return Entry{Kind::inUse, *s, 0};
    }

    // Records the entry unless a newer section already listed the number.
    void setIfUnset(std::int64_t number, const Entry& e) {
        // slotFor creates the block on demand and checks no range; the section readers refuse
        // numbers outside numberRange before they record anything.
        std::uint32_t& s = slotFor(number);
        if (s != unset) return;
        if (e.kind == Kind::free) {
            // A free entry takes the slot too, so an older section cannot bring a deleted object
            // back.
            s = freeSlot;
        } else if (e.kind == Kind::inUse && e.generation == 0 && e.offset > 0 && e.offset < sideBit) {
            // Offset 0 would read as unset, and an offset from 2^31 up would look like a side
            // index, so such entries go to the side table below.
            s = static_cast<std::uint32_t>(e.offset);
        } else {
            // Index 0x7FFFFFFF combined with the side bit would equal freeSlot, so the table stops
            // one short of it.
            if (side_.size() >= sideBit - 1) refuse(PDFXref::tooManyObjects);
            s = sideBit | static_cast<std::uint32_t>(side_.size());
            side_.push_back(e);
        }
    }

    // Visits the listed numbers in ascending order, free ones included. The visitor may receive a
    // reference into side_, so it must not add entries.
    template <class Visit>
    void forEach(Visit&& visit) const {
        for (std::size_t b = 0; b < blocks_.size(); ++b) {
            if (!blocks_[b]) continue;
            for (std::size_t i = 0; i < blockSize; ++i) {
                const std::uint32_t v = blocks_[b][i];
                if (v == unset) continue;
                // Index 4 of block 1 is object 4096 + 4 = 4100.
                const auto number = static_cast<std::int64_t>(b * blockSize + i);
                if (v == freeSlot) {
                    visit(number, Entry{});
                } else if (v & sideBit) {
                    visit(number, side_[v & ~sideBit]);
                } else {
                    visit(number, Entry{Kind::inUse, v, 0});
                }
            }
        }
    }

private:
    // Must stay 0, because new blocks are zero-filled and have to read as unset.
    static constexpr std::uint32_t unset = 0;
    static constexpr std::uint32_t freeSlot = 0xFFFFFFFF;
    static constexpr std::uint32_t sideBit = 0x80000000;
    // A block takes 16 KiB, and the whole number range needs 2048 of them.
    static constexpr std::size_t blockSize = 4096;

    // Lookups may ask for a number from an arbitrary reference, so a number out of range or in a
    // block that was not made gives null.
    const std::uint32_t* slot(std::int64_t number) const {
        if (number < 0 || number >= numberRange) return nullptr;
        const auto n = static_cast<std::size_t>(number);
        if (n / blockSize >= blocks_.size() || !blocks_[n / blockSize]) return nullptr;
        return &blocks_[n / blockSize][n % blockSize];
    }

    std::uint32_t& slotFor(std::int64_t number) {
        const auto n = static_cast<std::size_t>(number);
        if (n / blockSize >= blocks_.size()) blocks_.resize(n / blockSize + 1);
        auto& block = blocks_[n / blockSize];
        if (!block) block = std::make_unique<std::uint32_t[]>(blockSize);  // zeroed: unset
        return block[n % blockSize];
    }

    std::vector<std::unique_ptr<std::uint32_t[]>> blocks_;
    // Entries are appended and not removed, so the indexes kept in the slots stay valid.
    std::vector<Entry> side_;
};

// What readChain needs from one section: the dictionary with its /Prev, and whether the section
// was a stream or a table.
struct PDFXref::Section {
    Dictionary dictionary;
    bool stream = false;
};

// Defined here, where Entries is a complete type, as destroying it through the owning pointer
// requires.
PDFXref::~PDFXref() = default;

PDFXref::PDFXref(std::string_view document) : text_(document), entries_(std::make_unique<Entries>()) {
    const std::string_view text = text_;
    if (PDFScan::rfind(text, "%%EOF") == std::string_view::npos) refuse(noEOF);
    const std::size_t keyword = PDFScan::rfind(text, "startxref");
    if (keyword == std::string_view::npos) refuse(noTrailer);
    const std::size_t eof = PDFScan::find(text, "%%EOF", keyword + 9);
    if (eof == std::string_view::npos) refuse(badStartxref);
    // What lies between the keyword and "%%EOF" must be a single integer once the white space is
    // trimmed.
    std::string_view digits = text.substr(keyword + 9, eof - keyword - 9);
    while (!digits.empty() && isSpace(digits.front())) digits.remove_prefix(1);
    while (!digits.empty() && isSpace(digits.back())) digits.remove_suffix(1);
    const auto offset = PDFScan::readInteger(digits);
    if (!offset || *offset < 0 || static_cast<std::uint64_t>(*offset) >= text.size()) refuse(badStartxref);

    // Readers that miss this startxref, or that meet objects or sections after it, rebuild the
    // document from its text and may show what no cross-reference section lists.
    const std::string_view tail = text.substr(eof + 5);
    if (text.size() - keyword > startxrefWindow || tail.find("obj") != std::string_view::npos ||
        tail.find("xref") != std::string_view::npos || tail.find("trailer") != std::string_view::npos)
        refuse(contentAfterEOF);

    startxref_ = static_cast<std::size_t>(*offset);
    // The steps from here depend on their order: this one compares with startxref_, readChain
    // spends decodeBudget_, and checkHeaders needs the entries of the complete chain.
    checkLinearizedStart();
    // The budget grows with the file by 8 bytes per input byte, so a 1 MiB document may decode 64
    // + 8 = 72 MiB in total.
    decodeBudget_ = decodeAllowance + 8 * text.size();
    readChain();
    checkHeaders();
}

void PDFXref::checkLinearizedStart() const {
    // A file whose first object is a linearization dictionary with /L equal to its length is read by
    // poppler from the section right after that object, not from startxref. The update makes /L
    // wrong, so poppler then follows startxref: both must lead to the same section.
    const std::string_view text = text_;
    auto number = PDFScan::nextToken(text, 0);
    auto generation = number ? PDFScan::nextToken(text, number->second) : std::nullopt;
    auto keyword = generation ? PDFScan::nextToken(text, generation->second) : std::nullopt;
    // A file that does not open with an object is not linearized, and there is no second starting
    // point to compare.
    if (!keyword || text.substr(keyword->first, keyword->second - keyword->first) != "obj") return;
    auto value = PDFSyntax::valueAt(text, keyword->second);
    auto dict = value ? PDFSyntax::dictionary(*value) : std::nullopt;
    if (!dict || !dict->get("/Linearized")) return;
    auto length = integerEntry(*dict, "/L");
    if (!length || *length < 0 || static_cast<std::uint64_t>(*length) != text.size()) return;
    // The end of the first object is sought in the first 1024 bytes. When it is not there,
    // position 0 takes part in the comparison instead.
    const std::size_t end = PDFScan::find(text.substr(0, startxrefWindow), "endobj");
    const std::size_t first = end == std::string_view::npos ? 0 : skipSpaces(text, end + 6);
    // White space is skipped on both sides, so two offsets that differ just by blanks before the
    // same section still agree.
    if (first != skipSpaces(text, startxref_)) refuse(damaged);
}

void PDFXref::readChain() {
    // Sections never overlap (claim refuses it), so a chain holds at most one section per 16 bytes.
    const std::size_t longestChain = text_.size() / 16 + 1;
    std::size_t offset = startxref_;
    for (std::size_t count = 0;; ++count) {
        if (count >= longestChain) refuse(damaged);
        // A /Prev that leads back into a section already read is refused by claimLimit, so a loop
        // in the chain ends at its first repetition.
        const Section section = readSection(offset, count == 0);
        if (count == 0) newestIsStream_ = section.stream;
        auto prev = section.dictionary.get("/Prev");
        if (!prev) break;
        auto next = PDFSyntax::integer(*prev);
        // The offset must lie inside the document before it is converted and used as a position.
        if (!next || *next < 0 || static_cast<std::uint64_t>(*next) >= text_.size()) refuse(damaged);
        offset = static_cast<std::size_t>(*next);
    }
}

// Reads the table or stream at offset, records its entries, appends its dictionary to trailers_
// and raises firstFree_. A hybrid table also pulls in the stream named by /XRefStm, whose
// dictionary follows the table's own.
PDFXref::Section PDFXref::readSection(std::size_t offset, bool first) {
    // The first section answers for startxref and the trailer; any later one for the chain.
    const char* structure = first ? badStartxref : damaged;
    const char* dictionaryFault = first ? noTrailer : damaged;
    // Starts just below the current firstFree_, so the final maximum cannot lower it. With /Size
    // 10 and a listed object 12, firstFree_ ends at 13 or higher.
    std::int64_t highest = firstFree_ - 1;
    auto listed = [&](std::int64_t number) {
        if (number > PDFSyntax::largestObjectNumber) refuse(tooManyObjects);
        highest = std::max(highest, number);
    };
    auto sized = [&](const Dictionary& d) {
        if (auto size = integerEntry(d, "/Size")) {
            if (*size > numberRange) refuse(tooManyObjects);
            firstFree_ = std::max(firstFree_, *size);
        }
    };

    // A cross-reference stream at the offset: its dictionary, after its entries were recorded
    // (through `record`). Every failure is `fault`.
    auto readStream = [&](std::size_t at, const char* fault, const char* dictFault, auto&& record) -> Dictionary {
        // The view stops at the next claimed span, so a damaged section cannot be parsed on into
        // one that was read before.
        const std::size_t limit = claimLimit(at);
        const std::string_view view = text_.substr(0, limit);
        auto header = headerAt(view, at);
        if (!header) refuse(fault);
        // The stream's own object number counts as taken even if its entries leave it out.
        listed(header->first.number);
        auto dictText = PDFSyntax::valueAt(view, header->second);
        if (!dictText) refuse(dictFault);
        auto dict = PDFSyntax::dictionary(*dictText);
        if (!dict) refuse(dictFault);
        auto type = dict->get("/Type");
        if (!type || PDFSyntax::name(*type) != "/XRef") refuse(fault);
        std::size_t p = skipSpaces(view, endOf(text_, *dictText));
        if (!startsWithAt(view, p, "stream")) refuse(fault);
        p += 6;
        // The data starts after CR LF or a lone LF. A CR by itself is refused, since it leaves
        // open where the data begins.
        if (startsWithAt(view, p, "\r\n")) {
            p += 2;
        } else if (startsWithAt(view, p, "\n")) {
            p += 1;
        } else {
            refuse(fault);
        }
        const auto length = integerEntry(*dict, "/Length");
        // Comparing with the bytes left after p avoids a sum that could wrap for a huge /Length.
        if (!length || *length < 0 || static_cast<std::uint64_t>(*length) > view.size() - p) refuse(fault);
        const std::string_view data = view.substr(p, static_cast<std::size_t>(*length));
        // endstream must follow right after /Length bytes, apart from white space. A wrong length
        // is refused and no other end is searched for.
        std::size_t q = skipSpaces(view, p + data.size());
        if (!startsWithAt(view, q, "endstream")) refuse(fault);
        q = skipSpaces(view, q + 9);
        if (!startsWithAt(view, q, "endobj")) refuse(fault);
        // The claim covers the object from its number through endobj, so a later section or object
        // cannot share these bytes.
        claim(skipSpaces(view, at), q + 6);

        // /W, /Size, /Index.
        auto w = dict->get("/W") ? PDFSyntax::array(*dict->get("/W")) : std::nullopt;
        if (!w || w->size() != 3) refuse(fault);
        std::size_t widths[3];
        for (std::size_t i = 0; i < 3; ++i) {
            auto v = PDFSyntax::integer((*w)[i]);
            // A field is gathered into a 64-bit value, hence at most 8 bytes.
            if (!v || *v < 0 || *v > 8) refuse(fault);
            widths[i] = static_cast<std::size_t>(*v);
        }
        const std::size_t width = widths[0] + widths[1] + widths[2];
        // With zero-width rows the data would put no bound on the number of entries.
        if (width == 0) refuse(fault);
        auto size = integerEntry(*dict, "/Size");
        if (!size || *size < 0) refuse(fault);
        if (*size > numberRange) refuse(tooManyObjects);
        sized(*dict);
        std::vector<std::pair<std::int64_t, std::int64_t>> ranges;
        if (auto index = dict->get("/Index")) {
            auto items = PDFSyntax::array(*index);
            if (!items || items->size() % 2 != 0) refuse(fault);
            for (std::size_t i = 0; i < items->size(); i += 2) {
                auto start = PDFSyntax::integer((*items)[i]);
                auto count = PDFSyntax::integer((*items)[i + 1]);
                if (!start || !count || *start < 0 || *count < 0) refuse(fault);
                // Written as a subtraction so that start + count cannot overflow. "/Index [0 1 5
                // 2]" lists the numbers 0, 5 and 6.
                if (*start > numberRange || *count > numberRange - *start) refuse(tooManyObjects);
                ranges.emplace_back(*start, *count);
            }
        } else {
            ranges.emplace_back(0, *size);
        }
        std::size_t rows = 0;
        for (const auto& [start, count] : ranges) {
            rows += static_cast<std::size_t>(count);
            // Overlapping ranges count twice here. The cap holds needed to 8388608 rows of 24
            // bytes, which cannot overflow the multiplication below.
            if (rows > static_cast<std::size_t>(numberRange)) refuse(tooManyObjects);
        }
        const std::size_t needed = rows * width;
        // The budget is charged before memory is allocated, and it is shared by the whole chain,
        // so many small sections cannot each claim the full allowance.
        if (needed > decodeBudget_) refuse(fault);
        decodeBudget_ -= needed;

        // Filter and predictor.
        std::vector<std::uint8_t> bytes;
        auto filter = dict->get("/Filter");
        if (!filter) {
            if (data.size() < needed) refuse(fault);
            bytes.assign(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(needed));
        } else {
            std::string_view filterName = *filter;
            // A filter may be written as a name or as an array with one name. Chains of several
            // filters are refused.
            if (auto items = PDFSyntax::array(*filter)) {
                if (items->size() != 1) refuse(fault);
                filterName = (*items)[0];
            }
            if (PDFSyntax::name(filterName) != "/FlateDecode") refuse(fault);
            std::int64_t predictor = 1, colors = 1, bits = 8, columns = 1;
            if (auto parms = dict->get("/DecodeParms")) {
                std::string_view parmsText = *parms;
                if (auto items = PDFSyntax::array(*parms)) {
                    if (items->size() != 1) refuse(fault);
                    parmsText = (*items)[0];
                }
                // A null entry means no parameters, which leaves the defaults above in force.
                if (parmsText != "null") {
                    auto p2 = PDFSyntax::dictionary(parmsText);
                    if (!p2) refuse(fault);
                    predictor = integerEntry(*p2, "/Predictor").value_or(1);
                    colors = integerEntry(*p2, "/Colors").value_or(1);
                    bits = integerEntry(*p2, "/BitsPerComponent").value_or(8);
                    columns = integerEntry(*p2, "/Columns").value_or(1);
                }
            }
            if (colors != 1 || bits != 8 || columns < 1 || columns > 4096) refuse(fault);
            if (predictor != 1 && predictor != 2 && (predictor < 10 || predictor > 15)) refuse(fault);
            const auto cols = static_cast<std::size_t>(columns);
            // Rows are rounded up, because the predictor's columns need not equal the entry width.
            // For 50 bytes and 4 columns that is 13 rows, or 13 * 5 = 65 bytes to inflate with a
            // PNG predictor.
            const std::size_t lines = (needed + cols - 1) / cols;
            const std::size_t raw = predictor >= 10 ? lines * (cols + 1) : (predictor == 2 ? lines * cols : needed);
            auto decoded = inflated(data, raw);
            if (!decoded) refuse(fault);
            auto plain = unpredicted(std::move(*decoded), predictor, cols);
            // Rounding up can leave surplus bytes in the last row. They are not read, since the
            // entries below take exactly needed bytes.
            if (!plain || plain->size() < needed) refuse(fault);
            bytes = std::move(*plain);
        }

        std::size_t at2 = 0;
        // Reads the next field as a big-endian number and moves on: the bytes 01 2C give 300. A
        // width of 0 reads nothing and gives 0.
        auto field = [&](std::size_t w2) {
            std::uint64_t v = 0;
            for (std::size_t i = 0; i < w2; ++i) v = v << 8 | bytes[at2++];
            return v;
        };
        for (const auto& [start, count] : ranges) {
            for (std::int64_t i = 0; i < count; ++i) {
                // Without a type field the entries count as type 1, an object in use.
                const std::uint64_t type = widths[0] == 0 ? 1 : field(widths[0]);
                const std::uint64_t f2 = field(widths[1]);
                const std::uint64_t f3 = field(widths[2]);
                const std::int64_t number = start + i;
                listed(number);
                // The default entry is what type 0, a free number, ends up recording.
                Entry e;
                if (type == 1) {
                    if (f3 > PDFSyntax::largestGeneration) refuse(fault);
                    e = Entry{Kind::inUse, f2, static_cast<std::uint32_t>(f3)};
                } else if (type == 2) {
                    if (f2 > static_cast<std::uint64_t>(PDFSyntax::largestObjectNumber) || f3 > UINT32_MAX)
                        refuse(fault);
                    // For a compressed object, offset holds the number of the object stream and
                    // not a position. checkHeaders and object rely on the kind to tell the two
                    // apart.
                    e = Entry{Kind::compressed, f2, static_cast<std::uint32_t>(f3)};
                } else if (type != 0) {
                    // Other types name the null object, but poppler and qpdf take them for damage and
                    // rebuild the table from the text, where a decoy copy of an object can win.
                    refuse(damaged);
                }
                // The caller's record decides conflicts: a plain stream uses setIfUnset, a hybrid
                // one compares with the table first.
                record(number, e);
            }
        }
        return std::move(*dict);
    };

    Section section;
    const std::size_t limit = claimLimit(offset);
    const std::string_view view = text_.substr(0, limit);
    const std::size_t p = skipSpaces(view, offset);
    // The keyword decides the form. Without it the position has to hold a cross-reference stream
    // object.
    if (!startsWithAt(view, p, "xref")) {
        section.stream = true;
        section.dictionary = readStream(offset, structure, dictionaryFault,
                                        [&](std::int64_t n, const Entry& e) { entries_->setIfUnset(n, e); });
        trailers_.push_back(section.dictionary);
        firstFree_ = std::max(firstFree_, highest + 1);
        return section;
    }

    // A table: subsection headers and their entries up to the trailer keyword, validated whole
    // before any entry is recorded.
    struct Subsection {
        std::int64_t first;
        std::int64_t count;
        std::size_t pos;
    };
    std::vector<Subsection> subsections;
    std::size_t q = p + 4;
    if (q >= view.size() || !isSpace(view[q])) refuse(structure);
    while (true) {
        q = skipSpaces(view, q);
        if (startsWithAt(view, q, "trailer")) break;
        const std::size_t firstEnd = skipDigits(view, q);
        const auto firstNumber = PDFScan::readInteger(view.substr(q, firstEnd - q));
        // The two header numbers must be separated by blanks on one line, as in "0 6" for six
        // entries from object 0.
        std::size_t c = firstEnd;
        while (c < view.size() && (view[c] == ' ' || view[c] == '\t')) ++c;
        const std::size_t countEnd = skipDigits(view, c);
        const auto count = PDFScan::readInteger(view.substr(c, countEnd - c));
        if (!firstNumber || !count || c == firstEnd) refuse(structure);
        std::size_t pos = afterHeaderLine(view, countEnd);
        if (pos == std::string_view::npos) refuse(structure);
        // An entry takes at least 19 bytes, so a count the remaining text cannot hold is refused
        // before the loop starts.
        if (static_cast<std::uint64_t>(*count) > (view.size() - pos) / 19) refuse(structure);
        if (*firstNumber > numberRange || *count > numberRange - *firstNumber) refuse(tooManyObjects);
        subsections.push_back({*firstNumber, *count, pos});
        // Recorded as read: a table that turns out malformed further on is refused whole anyway.
        Entry e;
        for (std::int64_t i = 0; i < *count; ++i) {
            const std::size_t w = tableEntry(view, pos, e);
            if (w == 0) refuse(structure);
            // This can run before the section is claimed, because a refusal throws out of the
            // constructor and the partial table goes with it.
            entries_->setIfUnset(*firstNumber + i, e);
            pos += w;
        }
        // An empty subsection lists no number, and without this test its first number minus one
        // would be counted.
        if (*count > 0) listed(*firstNumber + *count - 1);
        q = pos;
    }
    auto dictText = PDFSyntax::valueAt(view, q + 7);
    if (!dictText) refuse(dictionaryFault);
    auto dict = PDFSyntax::dictionary(*dictText);
    if (!dict) refuse(dictionaryFault);
    // Has to come before the /XRefStm stream is read, since that read depends on this claim to
    // refuse a stream that overlaps the table.
    claim(p, endOf(text_, *dictText));
    sized(*dict);
    section.dictionary = std::move(*dict);
    trailers_.push_back(section.dictionary);

    // In a hybrid file the table's stream lists what the table leaves out (objects in object
    // streams). The table's own entries go first, free ones included: readers that know nothing of
    // the stream read only the table. Where both list an object in use they must agree.
    if (auto xrefStm = section.dictionary.get("/XRefStm")) {
        // The table is parsed again into own because entries_ cannot tell whether a number came
        // from this table or from a newer section. The positions were validated in the first pass,
        // so the widths are not 0 here.
        std::vector<std::optional<Entry>> own;
        for (const Subsection& s : subsections) {
            std::size_t pos = s.pos;
            Entry e;
            for (std::int64_t i = 0; i < s.count; ++i) {
                pos += tableEntry(view, pos, e);
                const auto n = static_cast<std::size_t>(s.first + i);
                if (own.size() <= n) own.resize(n + 1);
                own[n] = e;
            }
        }
        auto at = PDFSyntax::integer(*xrefStm);
        if (!at || *at < 0 || static_cast<std::uint64_t>(*at) >= text_.size()) refuse(damaged);
        trailers_.push_back(
            readStream(static_cast<std::size_t>(*at), damaged, damaged, [&](std::int64_t n, const Entry& e) {
                const auto listed = static_cast<std::size_t>(n);
                if (listed < own.size() && own[listed]) {
                    const Entry& table = *own[listed];
                    // Two different places for one object in use are refused. In the other cases
                    // the table's entry stands and the stream's is dropped, even when the table
                    // lists the number as free.
                    if (table.kind == Kind::inUse && e.kind == Kind::inUse &&
                        (table.offset != e.offset || table.generation != e.generation))
                        refuse(damaged);
                    return;
                }
                // Still setIfUnset, because a newer section may have listed the number before this
                // one.
                entries_->setIfUnset(n, e);
            }));
    }
    firstFree_ = std::max(firstFree_, highest + 1);
    return section;
}

// Claims are disjoint and ordered by their start, so only the last one starting at or before pos
// can contain it. With claims 100 to 200 and 500 to 600, position 150 is refused, 200 may read up
// to 500, and 650 up to the end of the text.
std::size_t PDFXref::claimLimit(std::size_t pos) const {
    auto next = claimed_.upper_bound(pos);
    if (next != claimed_.begin() && std::prev(next)->second > pos) refuse(damaged);
    return next == claimed_.end() ? text_.size() : next->first;
}

void PDFXref::claim(std::size_t begin, std::size_t end) const {
    // Callers read within claimLimit, so the span cannot reach into a later claim.
    claimed_.emplace(begin, end);
}

// Runs over the final entries, so one replaced by a newer section is not checked. An object in use
// must have a header with its own number and generation at the offset.
void PDFXref::checkHeaders() const {
    entries_->forEach([&](std::int64_t number, const Entry& e) {
        if (e.kind == Kind::inUse) {
            if (e.offset >= text_.size()) refuse(damaged);
            auto header = headerAt(text_, static_cast<std::size_t>(e.offset));
            if (!header || header->first != Ref{number, e.generation}) refuse(damaged);
        } else if (e.kind == Kind::compressed) {
            // The holder of a compressed object must itself be in use with generation 0, which
            // also rules out an object stream inside another one.
            auto stream = entries_->get(static_cast<std::int64_t>(e.offset));
            if (!stream || stream->kind != Kind::inUse || stream->generation != 0) refuse(damaged);
        }
    });
}

std::optional<PDFXref::Entry> PDFXref::entry(std::int64_t number) const { return entries_->get(number); }

// An absent or free number or another generation gives the default Lookup, and a compressed object
// gives its status without a value. Text that does not parse at the listed offset throws.
PDFXref::Lookup PDFXref::object(Ref ref) const {
    Lookup lookup;
    const auto e = entries_->get(ref.number);
    if (!e || e->kind == Kind::free) return lookup;
    if (e->kind == Kind::compressed) {
        if (ref.generation == 0) lookup.status = Status::compressed;
        return lookup;
    }
    // Has to precede the cache, which is keyed by the number alone and would return the object for
    // a wrong generation.
    if (e->generation != ref.generation) return lookup;
    // The cache also has to be asked before claimLimit: the first load claims the object's span,
    // so reading the same offset again would be refused.
    if (auto hit = cache_.find(ref.number); hit != cache_.end()) {
        lookup.status = Status::found;
        lookup.object = hit->second;
        return lookup;
    }
    const auto offset = static_cast<std::size_t>(e->offset);
    const std::string_view view = text_.substr(0, claimLimit(offset));
    auto header = headerAt(view, offset);
    if (!header) refuse(damaged);
    auto value = PDFSyntax::valueAt(view, header->second);
    if (!value) refuse(damaged);
    // The value must be followed by endobj or stream. "1 0 obj 5 6 endobj" is refused because the
    // token after the value 5 is 6.
    auto after = PDFScan::nextToken(view, endOf(text_, *value));
    const std::string_view keyword = after ? view.substr(after->first, after->second - after->first) : "";
    if (keyword != "endobj" && keyword != "stream") refuse(damaged);
    // The claim ends with the value, so the data of a stream object is not part of it.
    claim(offset, endOf(text_, *value));
    lookup.status = Status::found;
    lookup.object = Object{ref, skipSpaces(text_, offset), *value};
    cache_.emplace(ref.number, lookup.object);
    return lookup;
}

std::optional<PDFXref::Dictionary> PDFXref::dictionary(Ref ref) const {
    const Lookup found = object(ref);
    if (!found) return std::nullopt;
    return PDFSyntax::dictionary(found.object.value);
}

// A value that is not a reference comes back unchanged. Just one step is followed: if the object's
// value is a reference again, that reference is returned as it is.
std::optional<std::string_view> PDFXref::resolve(std::string_view value) const {
    auto ref = PDFSyntax::reference(value);
    if (!ref) return value;
    const Lookup found = object(*ref);
    if (!found) return std::nullopt;
    return found.object.value;
}

// Accepts a dictionary written in place or behind a reference. A value that does not resolve and
// one that is not a dictionary both give nothing.
std::optional<PDFXref::Dictionary> PDFXref::resolveDictionary(std::string_view value) const {
    auto resolved = resolve(value);
    if (!resolved) return std::nullopt;
    return PDFSyntax::dictionary(*resolved);
}

}  // namespace velmora
