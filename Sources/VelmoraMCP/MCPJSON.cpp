/*
 * Guards the way JSON enters and leaves the server. Incoming text passes parseBounded, outgoing
 * values pass compactSorted, and both turn any exception into an empty optional so their noexcept
 * promise holds. The remaining helpers judge or build JSON-RPC envelopes.
 */
#include "VelmoraMCP/MCPJSON.hpp"

#include <cmath>

namespace velmora::mcp {

namespace {

// Thrown by the parser callback to abandon a parse; it never leaves parseBounded.
struct Refused {};

}  // namespace

std::optional<JSON> parseBounded(ByteView text) noexcept {
    // The parser itself keeps its own stack; the callback sees each container before it is opened.
    const JSON::parser_callback_t check = [](int depth, JSON::parse_event_t event, JSON& parsed) {
        // The outermost container arrives with depth 0, so 64 nested arrays pass and the opening
        // of a 65th is refused.
        if ((event == JSON::parse_event_t::object_start || event == JSON::parse_event_t::array_start) &&
            depth >= maximumJSONNesting)
            throw Refused{};
        if (event == JSON::parse_event_t::value && parsed.is_number_float() && !std::isfinite(parsed.get<double>()))
            throw Refused{};
        // Returning false would only drop the value and let parsing go on, which is why refusals
        // throw.
        return true;
    };
    try {
        return JSON::parse(text.begin(), text.end(), check);
    } catch (...) {
        return std::nullopt;
    }
}

std::optional<std::string> compactSorted(const JSON& value) noexcept {
    try {
        // The strict handler throws on invalid UTF-8, so such text yields nothing instead of being
        // altered.
        return value.dump(-1, ' ', false, JSON::error_handler_t::strict);
    } catch (...) {
        return std::nullopt;
    }
}

std::string metadataKey(std::string_view name) { return "io.modelcontextprotocol/" + std::string(name); }

bool acceptableRequestIdentifier(const JSON& id) noexcept {
    if (id.is_string()) return id.get_ref<const std::string&>().size() <= 128;
    if (id.is_number_integer()) return true;
    if (id.is_number_float()) {
        const double value = id.get<double>();
        // A number written as 3.0 or 1e3 is stored as floating point and still passes; 3.5 does
        // not.
        return std::isfinite(value) && std::trunc(value) == value;
    }
    return false;
}

bool onlyEnvelopeKeys(const JSON& message) {
    for (const auto& [key, value] : message.items())
        if (key != "jsonrpc" && key != "id" && key != "method" && key != "params") return false;
    return true;
}

JSON errorReply(const std::optional<JSON>& id, int code, std::string_view message, const std::optional<JSON>& data) {
    JSON error = {{"code", code}, {"message", message}};
    if (data) error["data"] = *data;
    JSON reply = {{"jsonrpc", "2.0"}, {"error", std::move(error)}};
    if (id) reply["id"] = *id;
    return reply;
}

}  // namespace velmora::mcp
