// JSON as the agent server reads and writes it: untrusted text parsed with a nesting limit, replies
// written compact with sorted keys, and the JSON-RPC envelopes and identifier rule that the server
// and its legacy adapter share.
#pragma once

#include "core/Bytes.hpp"

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace velmora::mcp {

using JSON = nlohmann::json;

// Deeper values are refused before anything copies or writes them: both recurse.
constexpr int maximumJSONNesting = 64;

// The value, or nothing when the text is not JSON, nests deeper than the limit, holds a number too
// large to be finite, or fails in any other way.
std::optional<JSON> parseBounded(ByteView text) noexcept;
// Compact text with the keys of every object in ascending byte order; nothing when it cannot be written.
std::optional<std::string> compactSorted(const JSON& value) noexcept;

// Keys of "_meta" objects that the agent protocol reserves: its prefix and a name.
std::string metadataKey(std::string_view name);

constexpr std::string_view protocolVersion = "2026-07-28";
constexpr std::string_view legacyProtocolVersion = "2025-11-25";

// A JSON-RPC identifier the server accepts: a string of at most 128 bytes, or a finite number
// without a fractional part (never a Boolean or null).
bool acceptableRequestIdentifier(const JSON& id) noexcept;
// Only "jsonrpc", "id", "method" and "params" at the top level.
bool onlyEnvelopeKeys(const JSON& message);

// {"jsonrpc": "2.0", "error": {"code", "message"[, "data"]}[, "id"]}: without an identifier the key
// "id" is left out, never written as null.
JSON errorReply(const std::optional<JSON>& id, int code, std::string_view message,
                const std::optional<JSON>& data = std::nullopt);

}  // namespace velmora::mcp
