// Standard base64 (RFC 4648 section 4: "+" and "/", "=" padding, no line breaks), decoded strictly.
#pragma once

#include "core/Bytes.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace velmora {

std::string base64Encode(ByteView bytes);
// Appends the encoding to `out`, with room for `reserveAfter` more characters (one allocation).
void appendBase64(std::string& out, ByteView bytes, std::size_t reserveAfter = 0);

// Nothing unless the text is whole groups of four characters from the alphabet, with "=" only as
// the padding of the last group (one or two). White space, a missing or extra "=", and any other
// character are refused. Unused low bits of the last group are ignored, as common decoders do.
std::optional<Bytes> base64Decode(std::string_view text);

}  // namespace velmora
