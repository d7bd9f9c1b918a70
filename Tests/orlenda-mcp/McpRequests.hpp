// Request lines for orlenda-mcp as a process (native revision, without the line feed), and the
// structured content of a tool reply.
#pragma once

#include <nlohmann/json.hpp>

#include <string>

namespace orlenda_mcp::test {

inline nlohmann::json meta() {
    return {{"io.modelcontextprotocol/protocolVersion", "2026-07-28"},
            {"io.modelcontextprotocol/clientCapabilities", nlohmann::json::object()}};
}

inline std::string request(const nlohmann::json& id, const std::string& method,
                           nlohmann::json params = nlohmann::json::object()) {
    params["_meta"] = meta();
    return nlohmann::json{{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", std::move(params)}}.dump();
}

inline std::string call(const nlohmann::json& id, const std::string& tool,
                        nlohmann::json arguments = nlohmann::json::object()) {
    return request(id, "tools/call", {{"name", tool}, {"arguments", std::move(arguments)}});
}

inline std::string ping(const nlohmann::json& id) { return request(id, "ping"); }

inline nlohmann::json structured(const std::string& line) {
    return nlohmann::json::parse(line)["result"]["structuredContent"];
}

}  // namespace orlenda_mcp::test
