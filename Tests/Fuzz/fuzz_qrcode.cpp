// QR symbols from arbitrary bytes: a symbol exactly when the bytes fit, of the shape its version
// gives, with its format information in place; and the penalty of arbitrary square matrices.
#include "phone/QRCode.hpp"

#include <cstdint>
#include <cstdlib>

using namespace velmora;

namespace {

void check(bool condition) {
    if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    ByteView bytes(data, size);
    auto qr = QRCode::fromBytes(bytes);
    check(qr.has_value() == (size <= 2331));
    if (qr) {
        check(qr->version() >= 1 && qr->version() <= 40 && qr->mask() >= 0 && qr->mask() <= 7);
        check(qr->size() == 4 * qr->version() + 17);
        const auto rows = qr->rows();
        check(rows.size() == static_cast<std::size_t>(qr->size()) && qr->modules().size() == rows.size());
        for (const auto& row : qr->modules()) check(row.size() == rows.size());
        check(qr->modules()[static_cast<std::size_t>(qr->size() - 8)][8]);  // the dark module
    }

    // The same bytes read as a square matrix, one module per bit.
    std::size_t side = 0;
    while ((side + 1) * (side + 1) <= size * 8 && side < 64) ++side;
    QRCode::Matrix m(side, std::vector<bool>(side));
    for (std::size_t i = 0; i < side * side; ++i) m[i / side][i % side] = ((data[i / 8] >> (i % 8)) & 1) != 0;
    const auto p = QRCode::penalty(m);
    check(p.runs >= 0 && p.blocks >= 0 && p.finderLike >= 0 && p.balance >= 0 && p.balance <= 90);
    check(p.finderLike % 40 == 0 && p.blocks % 3 == 0);
    return 0;
}
