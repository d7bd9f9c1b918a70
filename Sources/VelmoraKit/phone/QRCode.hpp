// QR code symbols (byte mode, error correction level M) for a front end to draw, for example the
// phone-pairing URL. Only the module matrix is computed here; drawing is the caller's affair.
#pragma once

#include "core/Bytes.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora {

class QRCode {
public:
    // modules[y][x]: row y from the top, column x from the left; true is a dark module.
    using Matrix = std::vector<std::vector<bool>>;

    // Width in modules of the light margin to leave around the symbol; not part of modules or rows.
    static constexpr int quietZone = 4;

    // The smallest version that holds the bytes at level M, with the mask of the lowest penalty;
    // none when they exceed version 40 (more than 2,331 bytes).
    static std::optional<QRCode> fromBytes(ByteView bytes);
    // The symbol for the UTF-8 bytes of the text.
    static std::optional<QRCode> fromText(std::string_view text);

    int size() const noexcept { return size_; }
    const Matrix& modules() const noexcept { return modules_; }
    int version() const noexcept { return version_; }
    int mask() const noexcept { return mask_; }

    // One text per row from the top, "1" for a dark module and "0" for a light one.
    std::vector<std::string> rows() const;

    // The score by which the mask is chosen (lower total is better), with its four terms.
    struct Penalty {
        int runs = 0;        // runs of five or more modules of one colour in a row or column
        int blocks = 0;      // 2 x 2 blocks of one colour, overlapping ones counted separately
        int finderLike = 0;  // patterns 1:1:3:1:1 with four light modules beside them
        int balance = 0;     // distance of the dark share from one half, in steps of five per cent
        int total() const noexcept { return runs + blocks + finderLike + balance; }
        bool operator==(const Penalty&) const = default;
    };
    // For a square matrix of any size; throws std::invalid_argument for one that is not square.
    static Penalty penalty(const Matrix& modules);

    // Tests only: the symbol with the given mask (0...7) in place of the chosen one, to compare it
    // with another encoder's. Throws std::invalid_argument for another mask number.
    static std::optional<QRCode> fromBytesWithMaskForTesting(ByteView bytes, int mask);

    bool operator==(const QRCode&) const = default;

private:
    QRCode(int version, int mask, Matrix modules);
    static std::optional<QRCode> encode(ByteView bytes, std::optional<int> forcedMask);

    int size_;
    Matrix modules_;
    int version_;
    int mask_;
};

}  // namespace velmora
