/*
 * Hex text, digests and byte comparison over plain views. The two hex writers differ only in the
 * digit table they pass to a common helper. The lenient hex reader cuts text into pieces and lets
 * a piece parser decide which ones count.
 */
#include "core/Bytes.hpp"

#include <cpcsc.h>

#include <openssl/crypto.h>

namespace velmora {

namespace {

std::string hexWith(ByteView bytes, const char* digits) {
    std::string text;
    text.reserve(bytes.size() * 2);
    for (std::uint8_t b : bytes) {
        text.push_back(digits[b >> 4]);
        text.push_back(digits[b & 0x0F]);
    }
    return text;
}

}  // namespace

std::string hexString(ByteView bytes) { return hexWith(bytes, "0123456789ABCDEF"); }

std::string lowerHexString(ByteView bytes) { return hexWith(bytes, "0123456789abcdef"); }

int hexDigitValue(char c) noexcept {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

namespace {

// Integer parsing of one piece: optional sign, at least one digit, value within 0...255.
bool parsePiece(std::string_view piece, std::uint8_t& value) {
    bool negative = false;
    if (!piece.empty() && (piece[0] == '+' || piece[0] == '-')) {
        negative = piece[0] == '-';
        piece.remove_prefix(1);
    }
    if (piece.empty()) return false;
    int v = 0;
    for (char c : piece) {
        int d = hexDigitValue(c);
        if (d < 0) return false;
        v = v * 16 + d;
    }
    if (negative && v != 0) return false;
    value = static_cast<std::uint8_t>(v);
    return true;
}

}  // namespace

Bytes bytesFromHex(std::string_view text) {
    Bytes out;
    out.reserve(text.size() / 2);
    for (std::size_t pos = 0; pos < text.size(); pos += 2) {
        std::uint8_t value = 0;
        // A refused piece still uses up its two characters: "0AZZ7" gives 0A, skips "ZZ", then
        // reads "7" as 07.
        if (parsePiece(text.substr(pos, 2), value)) out.push_back(value);
    }
    return out;
}

Bytes sha1(ByteView bytes) {
    Bytes out(20, 0);
    c_sha1(bytes.data(), bytes.size(), out.data());
    return out;
}

Bytes sha256(ByteView bytes) {
    Bytes out(32, 0);
    c_sha256(bytes.data(), bytes.size(), out.data());
    return out;
}

Bytes xorBytes(ByteView a, ByteView b) {
    std::size_t n = std::min(a.size(), b.size());
    Bytes out(n, 0);
    for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(a[i] ^ b[i]);
    return out;
}

bool constantTimeEqual(ByteView a, ByteView b) noexcept {
    if (a.size() != b.size()) return false;
    // An empty view may hold a null pointer, so the comparison is settled before any pointer is
    // passed on.
    if (a.empty()) return true;
    // Examines every byte wherever the first difference lies, so timing does not reveal how much
    // matched.
    return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace velmora
