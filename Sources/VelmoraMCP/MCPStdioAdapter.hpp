// Between the request worker and the server: answers the older revision's initialize handshake
// itself, then gives that client's requests the metadata the server needs and takes the newer
// result fields out of its replies. Everything else passes through to the server.
#pragma once

#include "VelmoraMCP/MCPServer.hpp"

#include <memory>
#include <optional>

namespace velmora::mcp {

class MCPStdioAdapter {
public:
    explicit MCPStdioAdapter(std::shared_ptr<MCPServer> server) : server_(std::move(server)) {}

    // One frame (one line without its line feed); the reply, or nothing when none is due. Called
    // from one queue only, one frame at a time.
    std::optional<Bytes> handle(ByteView frame) noexcept;
    // At end of input: the server's broker cancels what this process staged.
    void disconnect() noexcept;

    bool legacyInitialized() const noexcept { return legacyInitialized_; }

    static constexpr std::string_view legacyVersion = mcp::legacyProtocolVersion;

private:
    std::optional<Bytes> legacyInitialize(const JSON& request, const JSON& params, ByteView frame);

    std::shared_ptr<MCPServer> server_;
    bool legacyInitialized_ = false;
};

}  // namespace velmora::mcp
