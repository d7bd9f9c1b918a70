// The agent-protocol server: one request frame in, the reply (or nothing) out. It checks the
// JSON-RPC envelope and the per-request metadata, answers server/discover, ping, tools/list and
// tools/call, and keeps nothing between frames.
#pragma once

#include "VelmoraMCP/MCPDocumentVerifier.hpp"
#include "VelmoraMCP/MCPJSON.hpp"
#include "VelmoraMCP/MCPTransports.hpp"
#include "VelmoraMCP/TrustedRoot.hpp"

#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::mcp {

class MCPServer {
public:
    using Roots = std::map<std::string, std::shared_ptr<const TrustedRoot>>;

    MCPServer(Roots roots, std::shared_ptr<MCPApprovalTransport> broker,
              std::shared_ptr<MCPUnattendedTransport> unattended,
              std::shared_ptr<const MCPDocumentVerifier> verifier = MCPDocumentVerifier::offline());

    // The reply as compact JSON with sorted keys, without a line end; nothing when no reply is due.
    std::optional<Bytes> handle(ByteView frame) const noexcept;
    // The reply object to a message that was already received and parsed within the limits (the
    // legacy adapter's path).
    std::optional<JSON> respond(const JSON& message) const noexcept;
    void disconnect() noexcept;

    const Roots& roots() const noexcept { return roots_; }
    bool hasBroker() const noexcept { return broker_ != nullptr; }

    // 1 to 64 characters from A-Z, a-z, 0-9, "_" and "-".
    static bool validIdentifier(std::string_view text) noexcept;
    // The catalogue, built afresh on each call.
    static JSON tools();
    static bool isTool(std::string_view name);

    static constexpr std::string_view protocolVersion = mcp::protocolVersion;
    static constexpr std::size_t maximumFrameBytes = 65536;
    static constexpr std::int64_t maximumDocumentBytes = 8388608;
    // The error-code member of job results, the same key as in the spool's responses.
    static constexpr std::string_view errorCodeKey = "errorCode";

    // The verdict over all reports of one document (a PDF passes only with a signature over the
    // whole file).
    static std::string status(const std::vector<Validator::Report>& reports, bool pdf);

private:
    JSON dispatch(const std::string& name, const JSON& arguments) const;
    JSON capabilities(const JSON& arguments) const;
    JSON jobTool(const JSON& arguments, bool cancel) const;
    JSON documentTool(const std::string& name, const JSON& arguments) const;
    JSON verification(std::vector<Validator::Report> reports, bool pdf) const;
    JSON verifyXML(const Bytes& xml, const TrustedRoot* detachedRoot) const;
    JSON toolCall(const JSON& id, const JSON& params) const;

    Roots roots_;
    std::shared_ptr<MCPApprovalTransport> broker_;
    std::shared_ptr<MCPUnattendedTransport> unattended_;
    std::shared_ptr<const MCPDocumentVerifier> verifier_;
};

}  // namespace velmora::mcp
