// Byte buffers, hexadecimal text and digests shared by every subsystem.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace velmora {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

// Two upper-case hex digits per byte, no separators; "" for an empty buffer.
std::string hexString(ByteView bytes);
// The same in lower case, the form the phone signer's certificate digests travel in.
std::string lowerHexString(ByteView bytes);

// Parses two characters at a time (the last piece may be one); a piece that does not parse as an
// integer 0...255 in base 16 (optional leading sign) is skipped. Never fails.
Bytes bytesFromHex(std::string_view text);
// The value of one hexadecimal digit (either case), or -1.
int hexDigitValue(char c) noexcept;

// Strict hex: pairs of hex digits (either case) and nothing else, into any byte container (a wiping
// one for secrets); nothing for any other text.
template <class Buffer = Bytes>
std::optional<Buffer> strictHex(std::string_view text) {
    if (text.size() % 2 != 0) return std::nullopt;
    auto nibble = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    Buffer out;
    out.reserve(text.size() / 2);
    for (std::size_t i = 0; i < text.size(); i += 2) {
        const int hi = nibble(text[i]), lo = nibble(text[i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        out.push_back(static_cast<std::uint8_t>(hi << 4 | lo));
    }
    return out;
}

Bytes sha1(ByteView bytes);
Bytes sha256(ByteView bytes);

// a[i] xor b[i] over the shorter length.
Bytes xorBytes(ByteView a, ByteView b);

inline Bytes bytesOf(std::string_view text) { return Bytes(text.begin(), text.end()); }
inline std::string_view textOf(ByteView bytes) { return {reinterpret_cast<const char*>(bytes.data()), bytes.size()}; }
inline void append(Bytes& out, ByteView more) { out.insert(out.end(), more.begin(), more.end()); }

// Constant-time equality for secrets and MACs (lengths are not secret).
[[nodiscard]] bool constantTimeEqual(ByteView a, ByteView b) noexcept;

}  // namespace velmora
