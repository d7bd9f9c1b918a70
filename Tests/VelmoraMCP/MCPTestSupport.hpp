// Shared by the agent-server tests: the failure a body throws, and frames as text.
#pragma once

#include "VelmoraMCP/MCPFailure.hpp"
#include "VelmoraMCP/MCPJSON.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>

namespace velmora::mcp::test {

// The raw value of the MCPFailure the body throws, "(none)" when it returns, "(other)" for any other error.
inline std::string failureOf(const std::function<void()>& body) {
    try {
        body();
    } catch (const MCPFailure& failure) {
        return std::string(failure.rawValue());
    } catch (...) {
        return "(other)";
    }
    return "(none)";
}

inline Bytes frame(const std::string& text) { return Bytes(text.begin(), text.end()); }
inline std::string text(const std::optional<Bytes>& reply) {
    return reply ? std::string(reply->begin(), reply->end()) : std::string("(no reply)");
}

// The metadata a native request carries.
inline JSON nativeMeta() {
    return {{metadataKey("protocolVersion"), "2026-07-28"}, {metadataKey("clientCapabilities"), JSON::object()}};
}

inline JSON request(const JSON& id, const std::string& method, JSON params = JSON::object()) {
    params["_meta"] = nativeMeta();
    return {{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", std::move(params)}};
}

}  // namespace velmora::mcp::test
