// Helpers the verifier's source files share; not part of its public face.
#pragma once

#include "core/Bytes.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>

namespace velmora::Validator::detail {

// A certificate time read by its tag (UTCTime 0x17 as yyMMddHHmmssZ, any other tag as
// yyyyMMddHHmmssZ) shown as readableDate shows it; nothing when it does not read.
std::optional<std::string> readableCertificateTime(std::uint8_t tag, std::string_view text);
// The same time as seconds since the epoch (UTCTime years 50-99 are 19xx, 00-49 20xx).
std::optional<std::time_t> certificateInstant(std::uint8_t tag, std::string_view text);

// One element's header inside [offset, limit): definite lengths with up to four length bytes.
struct TLV {
    std::uint8_t tag = 0;
    std::size_t offset = 0;
    std::size_t header = 0;
    std::size_t length = 0;
    std::size_t contentStart() const { return offset + header; }
    std::size_t end() const { return offset + header + length; }
};
// The header only: the content may run past the limit.
std::optional<TLV> header(ByteView bytes, std::size_t offset, std::size_t limit);
// A whole element that ends within the limit.
std::optional<TLV> element(ByteView bytes, std::size_t offset, std::size_t limit);

inline bool sameBytes(ByteView a, ByteView b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
}

// First occurrence of the needle in the bytes from the position on.
std::optional<std::size_t> find(ByteView bytes, ByteView needle, std::size_t from = 0);

}  // namespace velmora::Validator::detail
