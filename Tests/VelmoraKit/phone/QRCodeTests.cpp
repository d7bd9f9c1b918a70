// QR symbols against two independent decoders (zbar, ZXing-C++) and an independent encoder
// (qrencode), and the mask penalty against values worked out by hand.
#include "phone/QRCode.hpp"

#include "Support/TestSupport.hpp"
#include "VelmoraKit/phone/QRPeers.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <random>
#include <sstream>

using namespace velmora;
using velmora::test::writePGM;
using velmora::test::zbarDecode;
using velmora::test::zxingDecode;
using Matrix = QRCode::Matrix;
using Penalty = QRCode::Penalty;

namespace {

// Byte-mode capacity at level M of versions 1 to 40, as the standard tabulates it.
constexpr std::array<int, 41> byteCapacity = {
    0,    14,   26,   42,   62,   84,   106,  122,  152,  180,  213,  251,  287,  331,
    362,  412,  450,  504,  560,  624,  666,  711,  779,  857,  911,  997,  1059, 1125,
    1190, 1264, 1370, 1452, 1538, 1628, 1722, 1809, 1911, 1989, 2099, 2213, 2331,
};

Matrix fromRows(const std::vector<std::string>& rows) {
    Matrix m;
    for (const auto& row : rows) {
        std::vector<bool> line;
        for (char c : row) line.push_back(c == '1');
        m.push_back(std::move(line));
    }
    return m;
}

Matrix transposed(const Matrix& m) {
    Matrix t(m.size(), std::vector<bool>(m.size()));
    for (std::size_t y = 0; y < m.size(); ++y)
        for (std::size_t x = 0; x < m.size(); ++x) t[x][y] = m[y][x];
    return t;
}

// Dark where x + y is even: no runs, blocks or finder-like patterns of its own, balanced.
Matrix checkerboard(int size) {
    Matrix m(static_cast<std::size_t>(size), std::vector<bool>(static_cast<std::size_t>(size)));
    for (int y = 0; y < size; ++y)
        for (int x = 0; x < size; ++x) m[static_cast<std::size_t>(y)][static_cast<std::size_t>(x)] = (x + y) % 2 == 0;
    return m;
}

Matrix withRow(Matrix m, std::size_t y, const std::string& row) {
    for (std::size_t x = 0; x < row.size(); ++x) m[y][x] = row[x] == '1';
    return m;
}

Matrix withLight(Matrix m, int x0, int y0, int width, int height) {
    for (int y = y0; y < y0 + height; ++y)
        for (int x = x0; x < x0 + width; ++x) m[static_cast<std::size_t>(y)][static_cast<std::size_t>(x)] = false;
    return m;
}

Matrix inverted(Matrix m) {
    for (auto& row : m) row.flip();
    return m;
}

std::vector<std::string> rowsOf(const Matrix& m) {
    std::vector<std::string> rows;
    for (const auto& row : m) {
        std::string text;
        for (bool dark : row) text.push_back(dark ? '1' : '0');
        rows.push_back(text);
    }
    return rows;
}

std::string describe(const Penalty& p) {
    std::ostringstream s;
    s << "{runs " << p.runs << ", blocks " << p.blocks << ", finderLike " << p.finderLike << ", balance " << p.balance
      << "}";
    return s.str();
}

// Empty when equal, else the count of differing modules and the first one.
std::string difference(const Matrix& ours, const Matrix& theirs) {
    if (ours.size() != theirs.size())
        return "size " + std::to_string(ours.size()) + " vs " + std::to_string(theirs.size());
    int count = 0;
    std::string first;
    for (std::size_t y = 0; y < ours.size(); ++y)
        for (std::size_t x = 0; x < ours.size(); ++x)
            if (ours[y][x] != theirs[y][x] && count++ == 0)
                first = " first at x " + std::to_string(x) + ", y " + std::to_string(y);
    return count == 0 ? "" : std::to_string(count) + " modules differ," + first;
}

// qrencode's symbol for the bytes, in 8-bit mode at level M, without margin.
Matrix qrencodeMatrix(const Bytes& data, const test::TempDir& dir) {
    test::writeFile(dir / "qrencode-input", data);
    auto out = test::runChecked({"qrencode", "-l", "M", "-8", "-m", "0", "-t", "ASCII", "-r",
                                 (dir / "qrencode-input").string(), "-o", "-"})
                   .out;
    std::istringstream lines(out);
    Matrix m;
    for (std::string line; std::getline(lines, line);) {
        std::vector<bool> row;
        for (std::size_t i = 0; i < line.size(); i += 2) row.push_back(line[i] == '#');
        m.push_back(std::move(row));
    }
    return m;
}

// The mask number written in a symbol's format information; checks that both copies agree and
// that they name level M.
std::optional<int> formatMask(const Matrix& m) {
    const int size = static_cast<int>(m.size());
    auto at = [&](int x, int y) { return m[static_cast<std::size_t>(y)][static_cast<std::size_t>(x)] ? 1 : 0; };
    int first = 0, second = 0;
    for (int i = 0; i <= 5; ++i) first |= at(8, i) << i;
    first |= at(8, 7) << 6 | at(8, 8) << 7 | at(7, 8) << 8;
    for (int i = 9; i < 15; ++i) first |= at(14 - i, 8) << i;
    for (int i = 0; i < 8; ++i) second |= at(size - 1 - i, 8) << i;
    for (int i = 8; i < 15; ++i) second |= at(8, size - 15 + i) << i;
    if (first != second) return std::nullopt;
    const int data = (first ^ 0x5412) >> 10;
    if ((data >> 3) != 0b00) return std::nullopt;
    return data & 7;
}

std::string hexOf(const Bytes& b) { return b.empty() ? "" : test::hex(b); }

enum class Kind { binary, utf8, pairingURL };

// Exactly `length` bytes of the kind, different for every length.
Bytes sample(Kind kind, std::size_t length) {
    std::mt19937 rng(static_cast<unsigned>(length) * 7919u + static_cast<unsigned>(kind));
    std::string text;
    switch (kind) {
        case Kind::binary: {
            Bytes b(length);
            for (auto& byte : b) byte = static_cast<std::uint8_t>(rng());
            return b;
        }
        case Kind::utf8: {
            const char* const pieces[] = {"Podpis ",
                                          "\xC3\xA9",
                                          "\xC5\xBE",
                                          "\xE2\x82\xAC",
                                          "\xF0\x9F\x94\x8F",
                                          "\xD0\x96",
                                          "\xE6\x96\x87\xE6\x9B\xB8",
                                          " ",
                                          "\n"};
            while (text.size() < length) {
                std::string piece = pieces[rng() % std::size(pieces)];
                if (text.size() + piece.size() > length) piece = std::string(length - text.size(), 'x');
                text += piece;
            }
            break;
        }
        case Kind::pairingURL: {
            const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
            auto base64url = [&](int n) {
                std::string s;
                for (int i = 0; i < n; ++i) s.push_back(alphabet[rng() % 64]);
                return s;
            };
            text = "orlenda://pair?v=1&k=" + base64url(44) + "&s=" + base64url(22) + "&n=Pracovn%C3%A1%20stanice";
            while (text.size() < length) text += "%20" + base64url(5);
            text.resize(length);
            break;
        }
    }
    return bytesOf(text);
}

const char* kindName(Kind kind) {
    switch (kind) {
        case Kind::binary: return "binary";
        case Kind::utf8: return "UTF-8";
        default: return "pairing URL";
    }
}

}  // namespace

// ---- Encoding against the decoders and qrencode ----

class QRCodeVersion : public ::testing::TestWithParam<int> {};

// The smallest and the largest input of each version: both decoders read back the exact bytes,
// and, forced to the mask that qrencode chose, the matrix is qrencode's.
TEST_P(QRCodeVersion, BoundaryInputsDecodeAndMatchQrencode) {
    const int version = GetParam();
    test::TempDir dir;
    const Kind kind = static_cast<Kind>(version % 3);
    const std::size_t lengths[] = {static_cast<std::size_t>(byteCapacity[static_cast<std::size_t>(version - 1)] + 1),
                                   static_cast<std::size_t>(byteCapacity[static_cast<std::size_t>(version)])};
    std::vector<std::filesystem::path> images;
    std::vector<Bytes> inputs;
    for (std::size_t length : lengths) {
        SCOPED_TRACE(std::to_string(length) + " bytes of " + kindName(kind));
        Bytes data = sample(kind, length);
        auto qr = QRCode::fromBytes(data);
        ASSERT_TRUE(qr.has_value());
        EXPECT_EQ(qr->version(), version);
        EXPECT_EQ(qr->size(), 4 * version + 17);
        ASSERT_EQ(qr->modules().size(), static_cast<std::size_t>(qr->size()));

        auto path = dir / ("symbol-" + std::to_string(length) + ".pgm");
        writePGM(path, *qr);
        EXPECT_EQ(hexOf(bytesOf(zbarDecode(path))), hexOf(data)) << "zbar";
        images.push_back(path);
        inputs.push_back(data);

        Matrix theirs = qrencodeMatrix(data, dir);
        ASSERT_EQ(theirs.size(), static_cast<std::size_t>(qr->size())) << "qrencode chose another version";
        auto mask = formatMask(theirs);
        ASSERT_TRUE(mask.has_value()) << "qrencode's format information does not read as level M";
        auto forced = QRCode::fromBytesWithMaskForTesting(data, *mask);
        ASSERT_TRUE(forced.has_value());
        EXPECT_EQ(forced->mask(), *mask);
        EXPECT_EQ(difference(forced->modules(), theirs), "") << "mask " << *mask;
        if (qr->mask() == *mask) {
            EXPECT_EQ(*forced, *qr);
        }
    }
    auto decoded = zxingDecode(images);
    ASSERT_EQ(decoded.size(), inputs.size());
    for (std::size_t i = 0; i < inputs.size(); ++i)
        EXPECT_EQ(decoded[i], hexOf(inputs[i])) << "ZXing, " << lengths[i] << " bytes";
}

INSTANTIATE_TEST_SUITE_P(AllVersions, QRCodeVersion, ::testing::Range(1, 41),
                         [](const auto& info) { return "V" + std::to_string(info.param); });

TEST(QRCode, NoSymbolBeyondVersionFortyAtLevelM) {
    EXPECT_EQ(QRCode::fromBytes(Bytes(2331, 0xA5))->version(), 40);
    EXPECT_FALSE(QRCode::fromBytes(Bytes(2332, 0xA5)).has_value());
    EXPECT_FALSE(QRCode::fromText(std::string(2332, 'a')).has_value());
    EXPECT_FALSE(QRCode::fromBytes(Bytes(1 << 20, 0)).has_value());
    // 2,331 bytes of UTF-8 text: 777 three-byte characters.
    std::string euros;
    for (int i = 0; i < 777; ++i) euros += "\xE2\x82\xAC";
    EXPECT_EQ(QRCode::fromText(euros)->version(), 40);
    EXPECT_FALSE(QRCode::fromText(euros + "x").has_value());
}

TEST(QRCode, EmptyTextIsVersionOne) {
    auto qr = QRCode::fromText("");
    ASSERT_TRUE(qr.has_value());
    EXPECT_EQ(qr->version(), 1);
    EXPECT_EQ(qr->size(), 21);
    test::TempDir dir;
    writePGM(dir / "empty.pgm", *qr);
    EXPECT_EQ(zbarDecode(dir / "empty.pgm"), "");
    EXPECT_EQ(zxingDecode({dir / "empty.pgm"}), std::vector<std::string>{""});
}

TEST(QRCode, PairingURLReadsBackThroughBothDecoders) {
    const std::string url =
        "orlenda://pair?v=1&k=A2x8Hk1sZ0qPwR7tVb3nYc5dE9fGhJ4mKp6LsQ2rTu1w&s=pZ3xK9mQ7vR2tY8wB4nC6d"
        "&n=Pracovn%C3%AD%20stanice%20%E2%80%93%20kancel%C3%A1%C5%99";
    auto qr = QRCode::fromText(url);
    ASSERT_TRUE(qr.has_value());
    EXPECT_EQ(*qr, *QRCode::fromBytes(bytesOf(url)));
    test::TempDir dir;
    writePGM(dir / "pairing.pgm", *qr);
    EXPECT_EQ(zbarDecode(dir / "pairing.pgm"), url);
    EXPECT_EQ(zxingDecode({dir / "pairing.pgm"}), std::vector<std::string>{hexOf(bytesOf(url))});
}

TEST(QRCode, RowsSpellTheModules) {
    for (std::size_t length : {0, 40, 500}) {
        auto qr = QRCode::fromBytes(sample(Kind::binary, length));
        ASSERT_TRUE(qr.has_value());
        auto rows = qr->rows();
        ASSERT_EQ(rows.size(), static_cast<std::size_t>(qr->size()));
        EXPECT_EQ(rows, rowsOf(qr->modules()));
        for (const auto& row : rows) {
            EXPECT_EQ(row.size(), static_cast<std::size_t>(qr->size()));
            EXPECT_EQ(row.find_first_not_of("01"), std::string::npos);
        }
    }
    // Finder pattern, separator and timing of the top-left corner of every symbol.
    auto rows = QRCode::fromText("x")->rows();
    EXPECT_EQ(rows[0].substr(0, 8), "11111110");
    EXPECT_EQ(rows[1].substr(0, 8), "10000010");
    EXPECT_EQ(rows[6].substr(0, 14), "11111110101010");
    EXPECT_EQ(rows[7].substr(0, 8), "00000000");
}

// ---- Mask choice ----

// The chosen mask has the lowest penalty of the eight, the lowest number among equals.
TEST(QRCode, ChosenMaskHasTheLowestPenalty) {
    std::vector<Bytes> inputs;
    for (std::size_t length : {0, 1, 7, 14, 15, 30, 61, 100, 151, 250, 400})
        for (Kind kind : {Kind::binary, Kind::utf8, Kind::pairingURL}) inputs.push_back(sample(kind, length));
    for (const auto& data : inputs) {
        auto qr = QRCode::fromBytes(data);
        ASSERT_TRUE(qr.has_value());
        int best = 0, bestMask = -1;
        for (int mask = 0; mask < 8; ++mask) {
            const int total = QRCode::penalty(QRCode::fromBytesWithMaskForTesting(data, mask)->modules()).total();
            if (bestMask < 0 || total < best) {
                best = total;
                bestMask = mask;
            }
        }
        EXPECT_EQ(qr->mask(), bestMask) << data.size() << " bytes";
    }
}

TEST(QRCode, EqualPenaltiesGoToTheLowerMask) {
    // Found by search: the lowest penalty is shared by masks 1 and 2, and by masks 4 and 5.
    for (const std::string text : {"orlenda://pair?v=1&n=559", "orlenda://pair?v=1&n=859"}) {
        std::array<int, 8> totals{};
        for (int mask = 0; mask < 8; ++mask)
            totals[static_cast<std::size_t>(mask)] =
                QRCode::penalty(QRCode::fromBytesWithMaskForTesting(bytesOf(text), mask)->modules()).total();
        const int lowest = *std::min_element(totals.begin(), totals.end());
        std::vector<int> tied;
        for (int mask = 0; mask < 8; ++mask)
            if (totals[static_cast<std::size_t>(mask)] == lowest) tied.push_back(mask);
        ASSERT_GE(tied.size(), 2u) << text << " no longer has a tie";
        EXPECT_EQ(QRCode::fromText(text)->mask(), tied.front()) << text;
    }
}

TEST(QRCode, ForcedMaskOutOfRangeIsRefused) {
    EXPECT_THROW(QRCode::fromBytesWithMaskForTesting(Bytes{1}, 8), std::invalid_argument);
    EXPECT_THROW(QRCode::fromBytesWithMaskForTesting(Bytes{1}, -1), std::invalid_argument);
}

// ---- Penalty, worked out by hand ----

struct PenaltyCase {
    const char* name;
    Matrix modules;
    Penalty expected;
};

void expectPenalties(const std::vector<PenaltyCase>& cases) {
    for (const auto& c : cases) {
        EXPECT_EQ(describe(QRCode::penalty(c.modules)), describe(c.expected)) << c.name;
        // Rows and columns are scored alike.
        EXPECT_EQ(describe(QRCode::penalty(transposed(c.modules))), describe(c.expected)) << c.name << ", transposed";
    }
}

// Light runs cut into a 9 x 9 checkerboard: no module of the run meets another run, block or
// finder-like pattern, and the balance stays within 45...55 %. The inverted matrices have the same
// runs with the colours swapped.
TEST(QRCodePenalty, Runs) {
    const Matrix run5 = withRow(checkerboard(9), 0, "100000101");  // light x 1...5
    const Matrix run6 = withRow(checkerboard(9), 0, "000000101");  // light x 0...5 from the edge
    const Matrix run7 = withRow(checkerboard(9), 1, "000000010");  // light x 0...6
    expectPenalties({
        {"checkerboard", checkerboard(9), {0, 0, 0, 0}},
        {"run of 5", run5, {3, 0, 0, 0}},
        {"run of 6", run6, {4, 0, 0, 0}},
        {"run of 7", run7, {5, 0, 0, 0}},
        {"dark run of 5", inverted(run5), {3, 0, 0, 0}},
        {"dark run of 6", inverted(run6), {4, 0, 0, 0}},
        {"dark run of 7", inverted(run7), {5, 0, 0, 0}},
        {"row of 4 and 4",
         fromRows({"11110000", "00001111", "11110000", "00001111", "11110000", "00001111", "11110000", "00001111"}),
         // no runs in rows; every column alternates; no blocks across the alternating rows
         {0, 0, 0, 0}},
    });
}

TEST(QRCodePenalty, Blocks) {
    expectPenalties({
        // one light 2 x 2 block; its rows and columns reach runs of 3 only
        {"one block", withLight(checkerboard(9), 3, 3, 2, 2), {0, 3, 0, 0}},
        // a light 2 x 3 block holds two overlapping blocks; its column x = 4 joins the light modules
        // above and below into a run of 5 (y 1...5)
        {"two overlapping blocks", withLight(checkerboard(9), 3, 2, 2, 3), {3, 6, 0, 0}},
        // 5 x 5 of one colour: 10 runs of 5, 16 blocks, balance 0 % or 100 %
        {"all light", Matrix(5, std::vector<bool>(5, false)), {30, 48, 0, 90}},
        {"all dark", Matrix(5, std::vector<bool>(5, true)), {30, 48, 0, 90}},
    });
}

TEST(QRCodePenalty, FinderLikePatterns) {
    expectPenalties({
        // 1:1:3:1:1 from the left edge: the padding of 9 light modules before it and 2 + 9 after it
        // make four light modules on both sides, so the pattern counts twice.
        {"at the line edge", withRow(checkerboard(9), 0, "101110100"), {0, 0, 80, 0}},
        // three real light modules on each side and no padding next to the pattern: none.
        {"three light each side", withRow(checkerboard(15), 0, "100010111010001"), {0, 0, 0, 0}},
        // four real light modules before it, three after it: once.
        {"four light before", withRow(checkerboard(16), 0, "1000010111010001"), {0, 0, 40, 0}},
        // scaled by two (2:2:6:2:2) at both edges: twice; the dark run of 6 adds 4.
        {"scaled", withRow(checkerboard(15), 0, "110011111100110"), {4, 0, 80, 0}},
        // a 1:1:3:1:1 whose centre run is 4: none; whose outer dark runs are 2: none.
        {"centre too long", withRow(checkerboard(15), 0, "000101111010000"), {0, 0, 0, 0}},
        {"sides too long", withRow(checkerboard(15), 0, "000110111011000"), {0, 0, 0, 0}},
    });
}

// The balance term on its own: 10 for every full 5 % the dark share lies beyond 45...55 %.
TEST(QRCodePenalty, BalanceBoundaries) {
    auto firstDark = [](int size, int dark) {
        Matrix m(static_cast<std::size_t>(size), std::vector<bool>(static_cast<std::size_t>(size)));
        for (int i = 0; i < dark; ++i) m[static_cast<std::size_t>(i / size)][static_cast<std::size_t>(i % size)] = true;
        return m;
    };
    const std::pair<int, int> ten[] = {{0, 90}, {39, 20}, {40, 10}, {44, 10}, {45, 0},  {50, 0},
                                       {55, 0}, {56, 10}, {60, 10}, {61, 20}, {100, 90}};
    for (auto [dark, balance] : ten)
        EXPECT_EQ(QRCode::penalty(firstDark(10, dark)).balance, balance) << dark << " of 100 dark";
    // 21 x 21: 198/441 = 44.9 %, 199/441 = 45.1 %, 242/441 = 54.9 %, 243/441 = 55.1 %.
    const std::pair<int, int> version1[] = {{198, 10}, {199, 0}, {220, 0}, {242, 0}, {243, 10}};
    for (auto [dark, balance] : version1)
        EXPECT_EQ(QRCode::penalty(firstDark(21, dark)).balance, balance) << dark << " of 441 dark";
}

TEST(QRCodePenalty, NotSquareIsRefused) {
    EXPECT_THROW(QRCode::penalty(fromRows({"101", "01"})), std::invalid_argument);
    EXPECT_EQ(describe(QRCode::penalty({})), describe({0, 0, 0, 0}));
}
