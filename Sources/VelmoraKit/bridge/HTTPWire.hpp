// The only code that reads and writes the bridge's HTTP text: framing, header and query readers,
// the small XML and JSON readers, and the two response builders. Pure functions; none throws.
#pragma once

#include "core/Bytes.hpp"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora {

// The bytes before the first CR LF CR LF, or nothing when the terminator has not arrived.
std::optional<std::size_t> httpHeadEnd(ByteView received);

// The declared body length of a request head: 0 without Content-Length, nothing when the head cannot
// be framed (Transfer-Encoding, a repeated or malformed Content-Length, a header line without ":").
std::optional<std::int64_t> httpContentLength(std::string_view head);
// True once the head has arrived and either it cannot be framed or its declared body has arrived.
bool httpRequestComplete(ByteView received);
// The trimmed value of the first line (the request line included) that begins, in any letter case,
// with name + ":".
std::optional<std::string> httpHeaderValue(std::string_view head, std::string_view name);
std::map<std::string, std::string> queryParameters(std::string_view target);
std::optional<std::string> xmlElementText(ByteView body, std::string_view element);
std::vector<std::string> xmlElementTexts(ByteView body, std::string_view element);
// The strict base64 under certificate.certificateBase64, decoded.
std::optional<Bytes> certificateFromJSON(const nlohmann::json& object);

Bytes httpResponse(int status, std::string_view body, std::string_view contentType,
                   const std::optional<std::string>& allowedOrigin, const std::vector<std::string>& extraHeaders = {});
Bytes httpCreatedResponse(std::string_view sessionIdentifier, const std::optional<std::string>& allowedOrigin,
                          std::string_view location);

// A request's bytes as text: UTF-8, invalid sequences replaced by U+FFFD.
std::string httpText(ByteView bytes);

}  // namespace velmora
