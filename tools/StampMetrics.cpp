// stamp-metrics FONT.ttf OUT.txt
//
// Writes the stamp's metrics file from a TrueType font: one line "code-point glyph width" per code
// point its Unicode cmap subtables map (format 4, then format 12 over it), sorted by code point,
// the width being the glyph's hmtx advance in thousandths of an em, halves rounded up. The stamp
// draws glyphs by their index, and indices differ between font versions, so the file is generated
// from the exact font that ships beside it, never written by hand.
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

// Turns a TrueType font into a text table of code points, glyph indices and scaled advances. Font
// holds the file's bytes and a directory of its tables, and every read goes through one bounds
// check that throws on a short file. codeMap picks the Unicode subtables and lets the two format
// readers fill one sorted map. main joins that map with the advances and replaces the output file
// only once the whole text has been written.
class Font {
public:
    explicit Font(std::vector<std::uint8_t> bytes) : bytes_(std::move(bytes)) {
        const std::uint32_t tables = u16(4);
        for (std::uint32_t i = 0; i < tables; ++i) {
            // Directory records follow the 12-byte header, 16 bytes each: tag, checksum (not read
            // here), offset, length. Record 2 starts at byte 44.
            const std::size_t record = 12 + 16 * std::size_t{i};
            const std::string tag(reinterpret_cast<const char*>(at(record, 4)), 4);
            tables_[tag] = {u32(record + 8), u32(record + 12)};
        }
    }

    std::size_t table(const std::string& tag) const {
        auto it = tables_.find(tag);
        if (it == tables_.end()) throw std::runtime_error("the font has no " + tag + " table");
        at(it->second.first, it->second.second);  // inside the file
        return it->second.first;
    }

    std::uint32_t u16(std::size_t pos) const {
        // Font numbers are big-endian: bytes 01 02 give 258.
        const std::uint8_t* p = at(pos, 2);
        return std::uint32_t{p[0]} << 8 | p[1];
    }
    std::uint32_t u32(std::size_t pos) const { return u16(pos) << 16 | u16(pos + 2); }

private:
    const std::uint8_t* at(std::size_t pos, std::size_t length) const {
        // Testing pos first keeps the subtraction from wrapping, and comparing against the
        // remainder avoids an overflowing pos + length. In a 10-byte file, pos 8 with length 4
        // fails because 4 > 2.
        if (pos > bytes_.size() || length > bytes_.size() - pos) throw std::runtime_error("truncated font");
        return bytes_.data() + pos;
    }

    std::vector<std::uint8_t> bytes_;
    std::map<std::string, std::pair<std::uint32_t, std::uint32_t>> tables_;  // tag -> offset, length
};

using CodeMap = std::map<std::uint32_t, std::uint32_t>;  // code point -> glyph

void readFormat4(const Font& f, std::size_t sub, CodeMap& out) {
    // The field stores twice the segment count. Four parallel arrays follow, with two padding
    // bytes after the end codes: 3 segments put ends at 14, starts at 22, deltas at 28 and range
    // offsets at 34 from the subtable.
    const std::size_t segments = f.u16(sub + 6) / 2;
    const std::size_t ends = sub + 14;
    const std::size_t starts = ends + 2 * segments + 2;
    const std::size_t deltas = starts + 2 * segments;
    const std::size_t rangeOffsets = deltas + 2 * segments;
    for (std::size_t s = 0; s < segments; ++s) {
        const std::uint32_t end = f.u16(ends + 2 * s);
        const std::uint32_t start = f.u16(starts + 2 * s);
        const std::uint32_t delta = f.u16(deltas + 2 * s);
        const std::size_t rangeAt = rangeOffsets + 2 * s;
        const std::uint32_t range = f.u16(rangeAt);
        // 0xFFFF is left out because the closing segment uses it as a terminator, not as a
        // character.
        for (std::uint32_t c = start; c <= end && c != 0xFFFF; ++c) {
            std::uint32_t glyph;
            if (range == 0) {
                // Deltas work modulo 65536, so a large one acts as negative: 65 + 65507 wraps to
                // glyph 36.
                glyph = (c + delta) & 0xFFFF;
            } else {
                // The offset counts from its own array entry, not from the subtable. With the
                // entry at 100, range 8 and start 65, code 67 is read at 112. Zero means no glyph,
                // so the delta must not be added to it.
                glyph = f.u16(rangeAt + range + 2 * (c - start));
                if (glyph != 0) glyph = (glyph + delta) & 0xFFFF;
            }
            if (glyph != 0) out[c] = glyph;
        }
    }
}

void readFormat12(const Font& f, std::size_t sub, CodeMap& out) {
    const std::uint32_t groups = f.u32(sub + 12);
    for (std::uint32_t g = 0; g < groups; ++g) {
        const std::size_t group = sub + 16 + 12 * std::size_t{g};
        const std::uint32_t first = f.u32(group);
        const std::uint32_t last = f.u32(group + 4);
        const std::uint32_t glyph = f.u32(group + 8);
        // The upper limit also bounds the loop below: with last at 0xFFFFFFFF, c <= last would
        // hold forever.
        if (last < first || last > 0x10FFFF) throw std::runtime_error("bad cmap group");
        for (std::uint32_t c = first; c <= last; ++c) {
            if (glyph + (c - first) != 0) out[c] = glyph + (c - first);
        }
    }
}

// The Unicode subtables: Windows (3,1 / 3,10) and Unicode (0,*) platforms.
CodeMap codeMap(const Font& f) {
    const std::size_t cmap = f.table("cmap");
    std::optional<std::size_t> format4, format12;
    const std::uint32_t count = f.u16(cmap + 2);
    for (std::uint32_t i = 0; i < count; ++i) {
        const std::size_t record = cmap + 4 + 8 * std::size_t{i};
        const std::uint32_t platform = f.u16(record);
        const std::uint32_t encoding = f.u16(record + 2);
        const bool unicode = platform == 0 || (platform == 3 && (encoding == 1 || encoding == 10));
        if (!unicode) continue;
        // Subtable offsets count from the start of cmap, not of the file.
        const std::size_t sub = cmap + f.u32(record + 4);
        const std::uint32_t format = f.u16(sub);
        // The first subtable of each format wins; other formats are passed over.
        if (format == 4 && !format4) format4 = sub;
        if (format == 12 && !format12) format12 = sub;
    }
    if (!format4 && !format12) throw std::runtime_error("the font has no Unicode cmap of format 4 or 12");
    CodeMap out;
    // Format 12 runs second so that its entries overwrite those of format 4 for the same code
    // point.
    if (format4) readFormat4(f, *format4, out);
    if (format12) readFormat12(f, *format12, out);
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: stamp-metrics FONT.ttf OUT.txt\n");
        return 2;
    }
    try {
        std::ifstream in(argv[1], std::ios::binary);
        if (!in) throw std::runtime_error(std::string("cannot read ") + argv[1]);
        const Font font(std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {}));

        const std::uint32_t unitsPerEm = font.u16(font.table("head") + 18);
        const std::uint32_t longMetrics = font.u16(font.table("hhea") + 34);
        const std::uint32_t glyphs = font.u16(font.table("maxp") + 4);
        const std::size_t hmtx = font.table("hmtx");
        // Zero here would mean a division by zero below, or longMetrics - 1 wrapping around.
        if (unitsPerEm == 0 || longMetrics == 0) throw std::runtime_error("bad head or hhea table");
        auto advance = [&](std::uint32_t glyph) {
            // Glyphs past the last full metric share its advance: with 3 metrics, glyph 10 uses
            // entry 2. Each entry is 4 bytes, advance first.
            return font.u16(hmtx + 4 * std::size_t{glyph < longMetrics ? glyph : longMetrics - 1});
        };

        std::string text = "code point, glyph index, advance in thousandths of an em\n";
        for (const auto& [code, glyph] : codeMap(font)) {
            if (glyph >= glyphs) throw std::runtime_error("cmap names a glyph the font does not have");
            // Adding half the divisor rounds to nearest in integers: advance 128 at 2048 units is
            // 62.5 and gives 63. The largest 16-bit advance times 2000 still fits in 32 bits.
            const std::uint32_t width = (advance(glyph) * 2000 + unitsPerEm) / (2 * unitsPerEm);
            text += std::to_string(code) + " " + std::to_string(glyph) + " " + std::to_string(width) + "\n";
        }
        const std::string temporary = std::string(argv[2]) + ".tmp";
        {
            // The inner scope closes the stream before the rename. A failed write throws first,
            // leaving an existing output file as it was.
            std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
            out << text;
            if (!out.flush()) throw std::runtime_error("cannot write " + temporary);
        }
        if (std::rename(temporary.c_str(), argv[2]) != 0)
            throw std::runtime_error(std::string("cannot write ") + argv[2]);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "stamp-metrics: %s\n", e.what());
        return 1;
    }
    return 0;
}
