/*
 * Encodes bytes as a QR symbol and scores module patterns. `encode` picks the smallest version
 * that fits, has `codewords` build the padded data with its Reed-Solomon bytes, and lets a Grid
 * draw function patterns, then data, then mask and format bits. The order matters: data placement
 * and masking skip modules marked as function patterns, so these must be marked first. Masks are
 * tried on one grid and undone by applying them again, and the penalty decides between them.
 */
#include "phone/QRCode.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>

namespace velmora {

namespace {

constexpr int minVersion = 1;
constexpr int maxVersion = 40;

// Level M of the error correction characteristics: codewords per block, number of blocks.
struct BlockLayout {
    int ecPerBlock;
    int blocks;
};
// Indexed by version. Together with rawCodewords this fixes the data capacity: version 8 has 242
// codewords, of which 4 blocks of 22 are error correction, so 154 remain for data.
constexpr std::array<BlockLayout, maxVersion + 1> levelM = {{
    {0, 0},  // no version 0
    {10, 1},  {16, 1},  {26, 1},  {18, 2},  {24, 2},  {16, 4},  {18, 4},  {22, 4},  {22, 5},  {26, 5},
    {30, 5},  {22, 8},  {22, 9},  {24, 9},  {24, 10}, {28, 10}, {28, 11}, {26, 13}, {26, 14}, {26, 16},
    {26, 17}, {28, 17}, {28, 18}, {28, 20}, {28, 21}, {28, 23}, {28, 25}, {28, 26}, {28, 28}, {28, 29},
    {28, 31}, {28, 33}, {28, 35}, {28, 37}, {28, 38}, {28, 40}, {28, 43}, {28, 45}, {28, 47}, {28, 49},
}};

// Centre coordinates of the alignment patterns per version (rows and columns alike).
const std::vector<int>& alignmentCentres(int version) {
    // Built once on first use, so the returned reference stays valid for later calls. Version 1
    // has no alignment patterns and its list is empty.
    static const std::array<std::vector<int>, maxVersion + 1> table = {{
        {},
        {},
        {6, 18},
        {6, 22},
        {6, 26},
        {6, 30},
        {6, 34},
        {6, 22, 38},
        {6, 24, 42},
        {6, 26, 46},
        {6, 28, 50},
        {6, 30, 54},
        {6, 32, 58},
        {6, 34, 62},
        {6, 26, 46, 66},
        {6, 26, 48, 70},
        {6, 26, 50, 74},
        {6, 30, 54, 78},
        {6, 30, 56, 82},
        {6, 30, 58, 86},
        {6, 34, 62, 90},
        {6, 28, 50, 72, 94},
        {6, 26, 50, 74, 98},
        {6, 30, 54, 78, 102},
        {6, 28, 54, 80, 106},
        {6, 32, 58, 84, 110},
        {6, 30, 58, 86, 114},
        {6, 34, 62, 90, 118},
        {6, 26, 50, 74, 98, 122},
        {6, 30, 54, 78, 102, 126},
        {6, 26, 52, 78, 104, 130},
        {6, 30, 56, 82, 108, 134},
        {6, 34, 60, 86, 112, 138},
        {6, 30, 58, 86, 114, 142},
        {6, 34, 62, 90, 118, 146},
        {6, 30, 54, 78, 102, 126, 150},
        {6, 24, 50, 76, 102, 128, 154},
        {6, 28, 54, 80, 106, 132, 158},
        {6, 32, 58, 84, 110, 136, 162},
        {6, 26, 54, 82, 110, 138, 166},
        {6, 30, 58, 86, 114, 142, 170},
    }};
    return table[static_cast<std::size_t>(version)];
}

int rawDataModules(int version) {
    // Modules left once finders, timing lines and format areas are taken off, still without regard
    // to alignment patterns. Version 1 gives (16 + 128) * 1 + 64 = 208 modules, or 26 codewords.
    int result = (16 * version + 128) * version + 64;
    if (version >= 2) {
        // a is the number of alignment centres along one side. Version 7 has 3, and 1744 - 140 -
        // 36 = 1568 modules remain; the 36 are its two version fields of 18 modules.
        int a = version / 7 + 2;
        result -= (25 * a - 10) * a - 55;
        if (version >= 7) result -= 36;
    }
    return result;
}

// The division drops the remainder modules: version 2 has 359, which makes 44 codewords and 7
// modules that carry no data.
int rawCodewords(int version) { return rawDataModules(version) / 8; }

int dataCodewords(int version) {
    const auto& layout = levelM[static_cast<std::size_t>(version)];
    return rawCodewords(version) - layout.ecPerBlock * layout.blocks;
}

// GF(256) over x^8 + x^4 + x^3 + x^2 + 1.
std::uint8_t gfMultiply(std::uint8_t a, std::uint8_t b) {
    int product = 0;
    for (int bit = 7; bit >= 0; --bit) {
        // Doubles the product and, when bit 8 comes up, folds it back below 256: 0x80 times 2
        // becomes 0x100 ^ 0x11D = 0x1D.
        product = (product << 1) ^ ((product >> 7) * 0x11D);
        product ^= ((b >> bit) & 1) * a;
    }
    return static_cast<std::uint8_t>(product);
}

// Coefficients of (x - a^0)(x - a^1)...(x - a^(degree-1)), highest power first, the leading 1 left out.
std::vector<std::uint8_t> generatorPolynomial(int degree) {
    std::vector<std::uint8_t> result(static_cast<std::size_t>(degree), 0);
    // Starts as the polynomial 1, and each round multiplies it by (x - root). The degree must be
    // at least 1, since back() needs an element. For degree 2 the array goes [0, 1], [1, 1], [3,
    // 2], which stands for x^2 + 3x + 2.
    result.back() = 1;
    std::uint8_t root = 1;
    for (int i = 0; i < degree; ++i) {
        for (std::size_t j = 0; j < result.size(); ++j) {
            result[j] = gfMultiply(result[j], root);
            // Going upwards, result[j + 1] still holds its value from before this round, which the
            // multiplication by x needs.
            if (j + 1 < result.size()) result[j] ^= result[j + 1];
        }
        root = gfMultiply(root, 0x02);
    }
    return result;
}

// The remainder of data(x) * x^degree divided by the generator.
std::vector<std::uint8_t> reedSolomonRemainder(const std::vector<std::uint8_t>& data,
                                               const std::vector<std::uint8_t>& generator) {
    std::vector<std::uint8_t> result(generator.size(), 0);
    for (std::uint8_t byte : data) {
        // The leading coefficient decides which multiple of the generator cancels it. As the
        // generator's leading 1 is not stored, the front element is simply shifted out.
        std::uint8_t factor = byte ^ result.front();
        result.erase(result.begin());
        result.push_back(0);
        for (std::size_t i = 0; i < result.size(); ++i) result[i] ^= gfMultiply(generator[i], factor);
    }
    return result;
}

// Collects bits, highest first, and packs them into bytes. bytes() drops an incomplete last byte,
// so the caller has to pad to a multiple of eight before.
class BitWriter {
public:
    void put(std::uint32_t value, int count) {
        for (int i = count - 1; i >= 0; --i) bits_.push_back(((value >> i) & 1) != 0);
    }
    std::size_t length() const { return bits_.size(); }
    std::vector<std::uint8_t> bytes() const {
        std::vector<std::uint8_t> result(bits_.size() / 8, 0);
        for (std::size_t i = 0; i < result.size() * 8; ++i)
            if (bits_[i]) result[i / 8] |= static_cast<std::uint8_t>(0x80 >> (i % 8));
        return result;
    }

private:
    std::vector<bool> bits_;
};

// Data codewords followed by error correction codewords, interleaved across the blocks.
std::vector<std::uint8_t> codewords(ByteView bytes, int version) {
    // The version must already fit the bytes; otherwise the unsigned subtraction for the
    // terminator below would wrap around.
    const std::size_t capacityBits = static_cast<std::size_t>(dataCodewords(version)) * 8;
    BitWriter writer;
    // Byte mode, then the byte count, whose field grows from 8 to 16 bits at version 10. `encode`
    // reckons with the same header, and the two must agree.
    writer.put(0b0100, 4);
    writer.put(static_cast<std::uint32_t>(bytes.size()), version <= 9 ? 8 : 16);
    for (std::uint8_t b : bytes) writer.put(b, 8);
    // Fourteen bytes in version 1 take 4 + 8 + 112 = 124 of 128 bits, and the terminator fills the
    // rest.
    writer.put(0, static_cast<int>(std::min<std::size_t>(4, capacityBits - writer.length())));
    writer.put(0, static_cast<int>((8 - writer.length() % 8) % 8));
    for (std::uint8_t pad = 0xEC; writer.length() < capacityBits; pad ^= 0xEC ^ 0x11) writer.put(pad, 8);
    const std::vector<std::uint8_t> data = writer.bytes();

    const auto& layout = levelM[static_cast<std::size_t>(version)];
    const int total = rawCodewords(version);
    // Codewords that do not divide evenly lengthen the last blocks by one data byte. In version 8,
    // 242 over 4 blocks leaves 2, so two short blocks hold 38 data bytes and two long ones 39.
    const int shortBlocks = layout.blocks - total % layout.blocks;
    const int shortLength = total / layout.blocks;  // data plus error correction
    const auto generator = generatorPolynomial(layout.ecPerBlock);

    std::vector<std::vector<std::uint8_t>> blocks;
    std::size_t offset = 0;
    for (int i = 0; i < layout.blocks; ++i) {
        const std::size_t dataLength =
            static_cast<std::size_t>(shortLength - layout.ecPerBlock + (i < shortBlocks ? 0 : 1));
        std::vector<std::uint8_t> block(data.begin() + static_cast<std::ptrdiff_t>(offset),
                                        data.begin() + static_cast<std::ptrdiff_t>(offset + dataLength));
        offset += dataLength;
        // Computed before the gap byte goes in, so the filler has no part in the error correction.
        const auto ec = reedSolomonRemainder(block, generator);
        // Short blocks get a gap where the long blocks' last data byte sits, so that one index walks all.
        if (i < shortBlocks) block.push_back(0);
        block.insert(block.end(), ec.begin(), ec.end());
        blocks.push_back(std::move(block));
    }

    std::vector<std::uint8_t> result;
    result.reserve(static_cast<std::size_t>(total));
    // Column of the filler byte, passed over for short blocks. When the codewords divide evenly,
    // every block is short and the whole column is left out.
    const std::size_t gap = static_cast<std::size_t>(shortLength - layout.ecPerBlock);
    for (std::size_t i = 0; i < blocks.front().size(); ++i)
        for (int b = 0; b < layout.blocks; ++b)
            if (i != gap || b >= shortBlocks) result.push_back(blocks[static_cast<std::size_t>(b)][i]);
    return result;
}

// A symbol under construction: module colours and which modules belong to function patterns.
class Grid {
public:
    // size_ must stay declared before the two vectors, because area() reads it while they are
    // being built.
    explicit Grid(int version) : size_(4 * version + 17), dark_(area(), 0), function_(area(), 0) {}

    int size() const { return size_; }
    bool dark(int x, int y) const { return dark_[index(x, y)] != 0; }
    bool isFunction(int x, int y) const { return function_[index(x, y)] != 0; }
    const std::vector<std::uint8_t>& cells() const { return dark_; }

    void setFunction(int x, int y, bool dark) {
        dark_[index(x, y)] = dark ? 1 : 0;
        function_[index(x, y)] = 1;
    }
    void set(int x, int y, bool dark) { dark_[index(x, y)] = dark ? 1 : 0; }
    void flip(int x, int y) { dark_[index(x, y)] ^= 1; }

    void drawFunctionPatterns(int version) {
        for (int i = 0; i < size_; ++i) {
            setFunction(6, i, i % 2 == 0);
            setFunction(i, 6, i % 2 == 0);
        }
        drawFinder(3, 3);
        drawFinder(size_ - 4, 3);
        drawFinder(3, size_ - 4);

        const auto& centres = alignmentCentres(version);
        const std::size_t n = centres.size();
        for (std::size_t i = 0; i < n; ++i)
            for (std::size_t j = 0; j < n; ++j) {
                // These three corners hold finders. Version 7 with its 3 centres thus gets 9 - 3 =
                // 6 alignment patterns.
                const bool onFinder = (i == 0 && j == 0) || (i == 0 && j == n - 1) || (i == n - 1 && j == 0);
                if (!onFinder) drawAlignment(centres[i], centres[j]);
            }

        drawFormat(0);  // reserves the areas; the real bits come with the mask
        if (version >= 7) drawVersion(version);
    }

    void drawFormat(int mask) {
        // Five data bits are followed by ten check bits. For mask 1 the remainder is 0x137, so
        // bits becomes 0x537 ^ 0x5412 = 0x5125. Without the XOR, mask 0 would give fifteen light
        // modules, as its data and remainder are zero.
        const int data = (0b00 << 3) | mask;  // level M is 00
        int remainder = data;
        for (int i = 0; i < 10; ++i) remainder = (remainder << 1) ^ ((remainder >> 9) * 0x537);
        const int bits = ((data << 10) | remainder) ^ 0x5412;
        auto bit = [bits](int i) { return ((bits >> i) & 1) != 0; };

        // First copy, around the top left finder; it jumps over row and column 6, where the timing
        // lines run.
        for (int i = 0; i <= 5; ++i) setFunction(8, i, bit(i));
        setFunction(8, 7, bit(6));
        setFunction(8, 8, bit(7));
        setFunction(7, 8, bit(8));
        for (int i = 9; i < 15; ++i) setFunction(14 - i, 8, bit(i));

        for (int i = 0; i < 8; ++i) setFunction(size_ - 1 - i, 8, bit(i));
        for (int i = 8; i < 15; ++i) setFunction(8, size_ - 15 + i, bit(i));
        setFunction(8, size_ - 8, true);
    }

    void placeData(const std::vector<std::uint8_t>& data) {
        const std::size_t totalBits = data.size() * 8;
        std::size_t i = 0;
        for (int right = size_ - 1; right >= 1; right -= 2) {
            if (right == 6) right = 5;  // the vertical timing pattern
            // Strips alternate between up and down, beginning upwards, since size_ is one more
            // than a multiple of four. With size 21, right = 20 goes up and 18 down; 8 goes up
            // and, after the jump over column 6, 5 goes down.
            const bool upward = ((right + 1) & 2) == 0;
            for (int step = 0; step < size_; ++step) {
                const int y = upward ? size_ - 1 - step : step;
                for (int x = right; x > right - 2; --x) {
                    if (isFunction(x, y)) continue;
                    // Remainder modules past the last bit stay light here but are still masked
                    // later.
                    if (i < totalBits) set(x, y, ((data[i / 8] >> (7 - i % 8)) & 1) != 0);
                    ++i;
                }
            }
        }
    }

    void applyMask(int mask) {
        for (int y = 0; y < size_; ++y)
            for (int x = 0; x < size_; ++x)
                if (!isFunction(x, y) && masked(mask, x, y)) flip(x, y);
    }

private:
    static bool masked(int mask, int x, int y) {
        switch (mask) {
            case 0: return (x + y) % 2 == 0;
            case 1: return y % 2 == 0;
            case 2: return x % 3 == 0;
            case 3: return (x + y) % 3 == 0;
            case 4: return (x / 3 + y / 2) % 2 == 0;
            case 5: return x * y % 2 + x * y % 3 == 0;
            case 6: return (x * y % 2 + x * y % 3) % 2 == 0;
            default: return ((x + y) % 2 + x * y % 3) % 2 == 0;
        }
    }

    void drawFinder(int cx, int cy) {
        for (int dy = -4; dy <= 4; ++dy)
            for (int dx = -4; dx <= 4; ++dx) {
                const int x = cx + dx, y = cy + dy;
                // Ring 4 is the light separator; on the sides facing the edge it lies outside the
                // symbol.
                if (x < 0 || x >= size_ || y < 0 || y >= size_) continue;
                const int ring = std::max(std::abs(dx), std::abs(dy));
                setFunction(x, y, ring != 2 && ring != 4);
            }
    }

    void drawAlignment(int cx, int cy) {
        for (int dy = -2; dy <= 2; ++dy)
            for (int dx = -2; dx <= 2; ++dx) setFunction(cx + dx, cy + dy, std::max(std::abs(dx), std::abs(dy)) != 1);
    }

    void drawVersion(int version) {
        // Six version bits are followed by twelve check bits; version 7 gives 0x7C94. The two
        // copies mirror each other across the diagonal, one left of the top right finder, one
        // above the bottom left.
        int remainder = version;
        for (int i = 0; i < 12; ++i) remainder = (remainder << 1) ^ ((remainder >> 11) * 0x1F25);
        const int bits = (version << 12) | remainder;
        for (int i = 0; i < 18; ++i) {
            const bool dark = ((bits >> i) & 1) != 0;
            const int a = size_ - 11 + i % 3, b = i / 3;
            setFunction(a, b, dark);
            setFunction(b, a, dark);
        }
    }

    std::size_t area() const { return static_cast<std::size_t>(size_) * static_cast<std::size_t>(size_); }
    std::size_t index(int x, int y) const {
        return static_cast<std::size_t>(y) * static_cast<std::size_t>(size_) + static_cast<std::size_t>(x);
    }

    int size_;
    std::vector<std::uint8_t> dark_;
    std::vector<std::uint8_t> function_;
};

// Runs and finder-like patterns of one row or column; module(i) gives its colour.
template <typename Module>
void addLinePenalty(int size, Module module, QRCode::Penalty& penalty) {
    std::array<int, 7> history{};  // run lengths, newest first, padding included
    int pushed = 0;
    auto push = [&](int length) {
        for (std::size_t i = history.size() - 1; i > 0; --i) history[i] = history[i - 1];
        history[0] = length;
        ++pushed;
    };
    // history[0] is a light run that has just ended; history[1...5] dark, light, dark, light, dark.
    auto finderLike = [&] {
        // history starts with zeros, which would match the ratios below, so n must be positive
        // before anything counts.
        const int n = history[1];
        if (n <= 0 || history[2] != n || history[3] != 3 * n || history[4] != n || history[5] != n) return;
        // Each side with enough light counts separately, so a pattern with four light units on
        // both sides adds 80.
        if (history[0] >= 4 * n && history[6] >= n) penalty.finderLike += 40;
        if (history[6] >= 4 * n && history[0] >= n) penalty.finderLike += 40;
    };
    auto run = [&](int length) {
        // Five modules cost 3 and each further one 1, so a run of seven costs 5.
        if (length >= 5) penalty.runs += 3 + (length - 5);
    };

    // The line is read as if preceded and followed by `size` light modules.
    bool colour = false;
    int length = 0;
    for (int i = 0; i < size; ++i) {
        const bool dark = module(i);
        if (dark == colour) {
            ++length;
            continue;
        }
        run(length);
        // Only the first run gets the leading padding, and run() above sees the length without it.
        // A line that begins dark first pushes a light run of 0 + size, which keeps light and dark
        // alternating in history.
        push(length + (pushed == 0 ? size : 0));
        if (!colour) finderLike();
        colour = dark;
        length = 1;
    }
    run(length);
    if (colour) {
        push(length);
        push(size);
    } else {
        push(length + (pushed == 0 ? size : 0) + size);
    }
    finderLike();
}

QRCode::Penalty penaltyOf(const std::vector<std::uint8_t>& cells, int size) {
    auto at = [&](int x, int y) {
        return cells[static_cast<std::size_t>(y) * static_cast<std::size_t>(size) + static_cast<std::size_t>(x)] != 0;
    };
    QRCode::Penalty result;
    for (int a = 0; a < size; ++a) {
        auto row = [&](int i) { return at(i, a); };
        auto column = [&](int i) { return at(a, i); };
        addLinePenalty(size, row, result);
        addLinePenalty(size, column, result);
    }
    for (int y = 0; y + 1 < size; ++y)
        for (int x = 0; x + 1 < size; ++x) {
            const bool c = at(x, y);
            if (at(x + 1, y) == c && at(x, y + 1) == c && at(x + 1, y + 1) == c) result.blocks += 3;
        }

    const long long t = static_cast<long long>(size) * size;
    if (t > 0) {
        long long d = 0;
        for (std::uint8_t cell : cells) d += cell;
        // The smallest k >= 0 with (45 - 5k)% <= d/t <= (55 + 5k)%; the formula gives -1 for exactly
        // one half, which only a matrix of even size can have.
        const long long k = (std::llabs(20 * d - 10 * t) + t - 1) / t - 1;
        // With 441 modules, 265 of them dark, k is (890 + 440) / 441 - 1 = 2 and the balance 20:
        // the share of 60.1% is beyond 60% but within 65%.
        result.balance = 10 * static_cast<int>(std::max(0LL, k));
    }
    return result;
}

QRCode::Matrix toMatrix(const Grid& grid) {
    QRCode::Matrix result(static_cast<std::size_t>(grid.size()));
    for (int y = 0; y < grid.size(); ++y) {
        auto& row = result[static_cast<std::size_t>(y)];
        row.reserve(static_cast<std::size_t>(grid.size()));
        for (int x = 0; x < grid.size(); ++x) row.push_back(grid.dark(x, y));
    }
    return result;
}

}  // namespace

QRCode::QRCode(int version, int mask, Matrix modules)
    : size_(4 * version + 17), modules_(std::move(modules)), version_(version), mask_(mask) {}

std::optional<QRCode> QRCode::fromBytes(ByteView bytes) { return encode(bytes, std::nullopt); }

std::optional<QRCode> QRCode::fromText(std::string_view text) {
    return fromBytes(ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

std::optional<QRCode> QRCode::fromBytesWithMaskForTesting(ByteView bytes, int mask) {
    if (mask < 0 || mask > 7) throw std::invalid_argument("QR mask out of range");
    return encode(bytes, mask);
}

std::optional<QRCode> QRCode::encode(ByteView bytes, std::optional<int> forcedMask) {
    int version = minVersion;
    for (;; ++version) {
        if (version > maxVersion) return std::nullopt;
        // Fifteen bytes need 4 + 8 + 120 = 132 bits, more than the 128 of version 1, so version 2
        // is taken.
        const std::size_t needed = 4 + (version <= 9 ? 8 : 16) + 8 * bytes.size();
        if (static_cast<std::size_t>(dataCodewords(version)) * 8 >= needed) break;
    }

    Grid grid(version);
    grid.drawFunctionPatterns(version);
    grid.placeData(codewords(bytes, version));

    int chosen = 0;
    if (forcedMask) {
        chosen = *forcedMask;
    } else {
        int best = 0;
        for (int mask = 0; mask < 8; ++mask) {
            grid.applyMask(mask);
            // The format bits belong to the scored symbol, so they are written before the penalty
            // is taken.
            grid.drawFormat(mask);
            const int score = penaltyOf(grid.cells(), grid.size()).total();
            // Strictly less, so among equal scores the lowest mask number stays.
            if (mask == 0 || score < best) {
                best = score;
                chosen = mask;
            }
            grid.applyMask(mask);
        }
    }
    grid.applyMask(chosen);
    // The trial loop leaves the format bits of mask 7 behind, and these have to give way to the
    // chosen mask's.
    grid.drawFormat(chosen);
    return QRCode(version, chosen, toMatrix(grid));
}

std::vector<std::string> QRCode::rows() const {
    std::vector<std::string> result;
    result.reserve(modules_.size());
    for (const auto& row : modules_) {
        std::string text;
        text.reserve(row.size());
        for (bool dark : row) text.push_back(dark ? '1' : '0');
        result.push_back(std::move(text));
    }
    return result;
}

QRCode::Penalty QRCode::penalty(const Matrix& modules) {
    const int size = static_cast<int>(modules.size());
    std::vector<std::uint8_t> cells;
    cells.reserve(modules.size() * modules.size());
    for (const auto& row : modules) {
        // penaltyOf addresses the cells as y * size + x, so a row of another length would shift
        // the rows after it.
        if (row.size() != modules.size()) throw std::invalid_argument("QR penalty needs a square matrix");
        for (bool dark : row) cells.push_back(dark ? 1 : 0);
    }
    return penaltyOf(cells, size);
}

}  // namespace velmora
