// The two seams through which the tool dispatcher hands signing work on: the approval spool (a person
// signs through the desktop application) and unattended signing (enabled only at launch).
#pragma once

#include "VelmoraMCP/MCPJSON.hpp"

#include <string>

namespace velmora::mcp {

class MCPApprovalTransport {
public:
    virtual ~MCPApprovalTransport() = default;
    virtual bool available() const = 0;
    // Stages one PDF; the job object the agent receives.
    virtual JSON prepare(ByteView pdf, const std::string& name) = 0;
    // A staged job's state, after asking for its cancellation when `cancel` is true.
    virtual JSON job(const std::string& id, bool cancel) = 0;
    // Asks cancellation of every job this process staged. Never throws.
    virtual void disconnect() noexcept = 0;
};

class MCPUnattendedTransport {
public:
    virtual ~MCPUnattendedTransport() = default;
    virtual JSON sign(ByteView pdf, const std::string& name) = 0;
};

}  // namespace velmora::mcp
