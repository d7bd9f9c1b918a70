// The approval spool: PDFs handed to a desktop approval application through a private directory,
// and what became of them read back from its responses. The server never signs these documents: a
// person does, in the application. docs/agent-spool.md is the contract for those applications.
#pragma once

#include "VelmoraMCP/MCPTransports.hpp"
#include "VelmoraMCP/TrustedRoot.hpp"

#include <cstddef>
#include <memory>
#include <set>
#include <string>
#include <string_view>

namespace velmora::mcp {

class SpoolApprovalTransport final : public MCPApprovalTransport {
public:
    // Opens D, D/requests, D/responses and D/outputs, each a private directory of the real user
    // (mode exactly 0700, no link on the path). Throws MCPFailure pathDenied.
    explicit SpoolApprovalTransport(std::string_view directory);

    bool available() const override { return true; }
    JSON prepare(ByteView pdf, const std::string& name) override;
    JSON job(const std::string& id, bool cancel) override;
    void disconnect() noexcept override;

    // A process stages at most this many jobs in its life, finished ones included.
    static constexpr std::size_t maximumJobs = 16;
    static constexpr std::int64_t maximumResponseBytes = 8192;
    static constexpr std::int64_t maximumCancelRequestBytes = 1024;
    static constexpr std::string_view outputRoot = "broker-output";

    // The prepare request's file content: compact JSON, the PDF in standard base64.
    static std::string prepareRequest(const std::string& jobId, const std::string& name, ByteView pdf);

private:
    std::unique_ptr<TrustedRoot> requests_;
    std::unique_ptr<TrustedRoot> responses_;
    std::set<std::string> jobs_;
    std::set<std::string> cancellationRequests_;
};

}  // namespace velmora::mcp
